#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::query::execution::operators {

// EXPLAIN: one row per logical operator, in pre-order ("operator": the kind
// indented two spaces per level, "details": its text), copied at
// construction; the plan is not run. A note, where given and not empty,
// follows an operator's text in brackets: how the plan as converted finds
// its nodes.
class ExplainOperator : public PhysicalOperator {
public:
    explicit ExplainOperator(const logical::LogicalOperator* plan,
                             const std::function<std::string(const logical::LogicalOperator*)>& note = {});

    void open() override { emitted = 0; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"operator", "details"}; }
    std::string toString() const override { return "Explain"; }

private:
    std::vector<std::pair<std::string, std::string>> rows;
    uint64_t emitted = 0;
};

}  // namespace graph::query::execution::operators
