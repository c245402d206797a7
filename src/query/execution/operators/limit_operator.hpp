#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// LIMIT n: passes on at most n records, then ends. An input that writes
// (drainsInput) is still pulled to its end, rows dropped, so that every row's
// writes happen whatever the limit; any other input is not pulled again.
class LimitOperator : public PhysicalOperator {
public:
    LimitOperator(std::unique_ptr<PhysicalOperator> child, int64_t count, bool drainsInput = false);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override { return child_->getOutputVariables(); }
    std::string toString() const override { return "Limit(" + std::to_string(count_) + ")"; }
    std::vector<PhysicalOperator*> getChildren() const override { return {child_.get()}; }

private:
    std::unique_ptr<PhysicalOperator> child_;
    int64_t count_;
    bool drainsInput_;
    int64_t produced_ = 0;  // in this run, across batches
    bool inputEnded_ = false;
};

}  // namespace graph::query::execution::operators
