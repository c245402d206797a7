#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace graph::test {

// Failures met on a test's other threads, the first ten kept for the test's
// own thread to report once they have joined.
class ThreadFaults {
public:
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (faults_.size() < 10) faults_.push_back(text);
    }
    bool any() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !faults_.empty();
    }
    void report() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& text : faults_) ADD_FAILURE() << text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> faults_;
};

}  // namespace graph::test
