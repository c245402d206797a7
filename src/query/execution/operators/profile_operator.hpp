#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// PROFILE: runs the plan with the process-wide tracer on, passes its
// batches on, then adds one batch of trace rows ("phase", "total_time_ms",
// "calls"). The columns are the plan's followed by those three, so both
// kinds of row keep their values; each row leaves the other kind's columns
// unbound. Tracing goes off when the plan ends, at close and, for a plan
// that failed, when the operator is destroyed.
class ProfileOperator : public PhysicalOperator {
public:
    explicit ProfileOperator(std::unique_ptr<PhysicalOperator> child);
    ~ProfileOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override { return "Profile"; }
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    std::unique_ptr<PhysicalOperator> child;
    uint32_t stage = 0;  // 0 streaming, 2 finished
    bool tracing = false;  // this operator turned the tracer on
};

}  // namespace graph::query::execution::operators
