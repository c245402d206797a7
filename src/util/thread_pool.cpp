/*
 * Runs queued tasks on worker threads that share one deque, one mutex and one stop flag. enqueue
 * appends a task and wakes one worker; workerLoop takes tasks from the front, in order of arrival,
 * and runs them with the mutex released. Shutdown raises the flag under the mutex, wakes the
 * workers and joins them.
 */
#include "util/thread_pool.hpp"

#include <stdexcept>

#include "util/logger.hpp"

namespace graph::concurrent {

namespace {

unsigned long decideThreadCount(unsigned long requested) {
    if (requested != 0) return requested;
    const unsigned long hardware = std::thread::hardware_concurrency();
    return hardware != 0 ? hardware : 2;
}

} // namespace

ThreadPool::ThreadPool(unsigned long requestedThreads) : threadCount_(decideThreadCount(requestedThreads)) {
    if (threadCount_ == 1) return;
    workers_.reserve(threadCount_);
    try {
        for (unsigned long i = 0; i < threadCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // Joinable threads must not be destroyed: stop and join the ones
        // already started before reporting the failure.
        {
            // The flag changes under the mutex so that a worker that has just tested the wait
            // condition cannot go to sleep and miss the wake-up below.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wakeUp_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wakeUp_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) throw std::runtime_error("Cannot submit to stopped ThreadPool");
        tasks_.push_back(std::move(task));
    }
    wakeUp_.notify_one();
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wakeUp_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            // The flag alone does not end a worker: it goes on until the queue is empty, so
            // futures of tasks queued before shutdown are still fulfilled.
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // submit and parallelFor keep their exceptions in futures; a raw task
        // that throws is reported here instead of ending the process.
        try {
            task();
        } catch (const std::exception& e) {
            graph::log::Log::error("A worker pool task failed: {}", e.what());
        } catch (...) {
            graph::log::Log::error("A worker pool task failed with an unknown exception.");
        }
    }
}

void ThreadPool::waitForAll(std::vector<std::future<void>>& futures, std::exception_ptr handOverError) {
    std::exception_ptr firstFailure;
    for (std::future<void>& future : futures) {
        try {
            future.get();
        } catch (...) {
            // Only the first failure is kept, and the loop goes on, because later tasks may still
            // be using objects of the caller.
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
    if (handOverError) std::rethrow_exception(handOverError);
}

} // namespace graph::concurrent
