#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/execution/record.hpp"

namespace graph::concurrent {
class ThreadPool;
}
namespace graph::query {
struct QueryContext;
}

namespace graph::query::execution {

// One pull's worth of records. Only a disengaged batch ends a stream; an
// engaged one may hold no records, and the consumer then pulls again.
using RecordBatch = std::optional<std::vector<Record>>;

// Producers that fill batches from a buffer or by expansion stop here.
inline constexpr size_t kBatchSize = 1000;

// Empties a buffer of one run at close: one of a few elements keeps its
// room for the next run of a kept tree, a larger one gives it back, so an
// idle tree stays small.
template <class T>
void releaseRunBuffer(std::vector<T>& buffer) {
    constexpr size_t kKeptElements = 64;
    if (buffer.capacity() > kKeptElements) {
        std::vector<T>().swap(buffer);
    } else {
        buffer.clear();
    }
}

// A node of a physical plan. The tree is owned by its root; a tree is driven
// by one thread: open, next until the end, close. open after close starts the
// stream again. A failed tree is destroyed without close, so destructors
// release everything.
class PhysicalOperator {
public:
    virtual ~PhysicalOperator() = default;

    virtual void open() = 0;
    virtual RecordBatch next() = 0;
    virtual void close() = 0;
    virtual std::vector<std::string> getOutputVariables() const = 0;
    // One line describing this operator alone, never its inputs.
    virtual std::string toString() const = 0;
    // Every input this operator pulls from: the pool and the context reach
    // the subtrees only through this list.
    virtual std::vector<PhysicalOperator*> getChildren() const { return {}; }
    // Operators that build or change entities take a new input here; the
    // rest drop the given operator.
    virtual void setChild(std::unique_ptr<PhysicalOperator> child) { (void)child; }
    // True where open after close gives exactly what a new operator of the
    // same conversion would, whatever the earlier run read or how it ended,
    // and close leaves no rows or ids behind: a kept tree may run again.
    virtual bool restartable() const { return false; }

    // Hands back a batch this operator gave out once its reader is done with
    // it: an operator that builds batches may reuse the vector and its
    // records' binding lists (cleared, so no value of the batch survives)
    // for a later batch, of this run or the next run of a kept tree. An
    // operator that passes batches through hands it on to its input. The
    // default drops it.
    virtual void recycle(std::vector<Record>&& spent) { (void)spent; }

    // Set by the engine before execution, only read afterwards; both stay
    // null until then. Null context: no parameters, no guard.
    concurrent::ThreadPool* threadPool = nullptr;
    const QueryContext* queryContext = nullptr;

protected:
    PhysicalOperator() = default;
};

}  // namespace graph::query::execution
