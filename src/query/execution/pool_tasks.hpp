#pragma once

#include <utility>

#include "storage/graph/data_manager.hpp"
#include "util/thread_pool.hpp"

namespace graph::query::execution {

// True when an operator should split its work over the pool at all.
inline bool poolIsParallel(const concurrent::ThreadPool* pool) {
    return pool != nullptr && pool->getThreadCount() > 1;
}

// The pool's parallel-for, with every index run in the calling thread's
// transaction view (read-only mode and snapshot): a task reading through the
// data manager then sees what the query's transaction sees, not the pending
// changes. Each worker gets its own settings back afterwards.
template <class F>
void parallelForInCallerView(concurrent::ThreadPool& pool, unsigned long begin, unsigned long end, F&& f) {
    const storage::DataManager::ThreadView view = storage::DataManager::currentThreadView();
    pool.parallelFor(begin, end, [&f, view](unsigned long i) {
        storage::DataManager::ScopedThreadView scope(view);
        f(i);
    });
}

}  // namespace graph::query::execution
