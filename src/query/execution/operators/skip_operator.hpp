#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// SKIP n: drops the first n records of the stream, across batches.
class SkipOperator : public PhysicalOperator {
public:
    SkipOperator(std::unique_ptr<PhysicalOperator> child, int64_t count);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override { return child_->getOutputVariables(); }
    std::string toString() const override { return "Skip(" + std::to_string(count_) + ")"; }
    std::vector<PhysicalOperator*> getChildren() const override { return {child_.get()}; }

private:
    std::unique_ptr<PhysicalOperator> child_;
    int64_t count_;
    int64_t skipped_ = 0;  // in this run, across batches
};

}  // namespace graph::query::execution::operators
