#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace graph::concurrent {

// The engine's one pool of worker threads. A pool of one thread starts no
// worker: submit and parallelFor then run on the calling thread, so callers
// that queue tasks directly with enqueue test getThreadCount() >= 2 first.
//
// Work running on a worker must not wait for further work of the same pool:
// with every worker waiting, nobody would be left to run what they wait for.
class ThreadPool {
public:
    // 0 asks for the hardware's concurrency (2 when it is unknown).
    explicit ThreadPool(unsigned long requestedThreads);
    // Stops the pool; workers run every task already queued before they end.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned long getThreadCount() const { return threadCount_; }

    // Queues a task for a worker; never runs it itself, so on a pool without
    // workers the task is never run. Throws std::runtime_error once the pool
    // is stopping.
    void enqueue(std::function<void()> task);

    // Runs f on a worker (on the caller when the pool has fewer than two
    // threads); its result or exception arrives through the future.
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

    // Calls f(i) once for every i in [start, end), in contiguous chunks of
    // ascending indices, at most one chunk per thread. Returns only after
    // every chunk has finished, also when one failed: the first failure in
    // chunk order is rethrown then, since the chunks use f until they end.
    template <class F>
    void parallelFor(unsigned long start, unsigned long end, F&& f);

    // Waits for every future, then rethrows the first failure among them in
    // order, or else handOverError (a failure while handing the tasks over,
    // which must not be thrown while tasks already queued still run).
    static void waitForAll(std::vector<std::future<void>>& futures, std::exception_ptr handOverError);

private:
    void workerLoop();

    const unsigned long threadCount_;                 // never 0
    std::vector<std::thread> workers_;                // empty when threadCount_ is 1
    std::deque<std::function<void()>> tasks_;         // guarded by mutex_
    std::mutex mutex_;                                // guards tasks_ and stop_
    std::condition_variable wakeUp_;                  // a new task, or shutdown
    bool stop_ = false;                               // guarded by mutex_
};

template <class F>
auto ThreadPool::submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (threadCount_ < 2) {
        std::promise<R> promise;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                promise.set_value();
            } else {
                promise.set_value(f());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        return promise.get_future();
    }
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
}

template <class F>
void ThreadPool::parallelFor(unsigned long start, unsigned long end, F&& f) {
    if (start >= end) return;
    const unsigned long n = end - start;
    if (threadCount_ < 2 || n == 1) {
        for (unsigned long i = start; i < end; ++i) f(i);
        return;
    }
    const unsigned long chunks = threadCount_ < n ? threadCount_ : n;
    const unsigned long base = n / chunks;
    const unsigned long remainder = n % chunks;

    std::vector<std::future<void>> futures;
    futures.reserve(chunks);
    std::exception_ptr handOverError;
    try {
        unsigned long first = start;
        for (unsigned long k = 0; k < chunks; ++k) {
            const unsigned long last = first + base + (k < remainder ? 1 : 0);
            futures.push_back(submit([&f, first, last] {
                for (unsigned long i = first; i < last; ++i) f(i);
            }));
            first = last;
        }
    } catch (...) {
        // The chunks already handed over still use f: wait for them first.
        handOverError = std::current_exception();
    }
    waitForAll(futures, handOverError);
}

} // namespace graph::concurrent
