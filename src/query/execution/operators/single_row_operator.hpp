/*
 * Declares a source with no child and no columns, which gives operators above it one row to work
 * on. open() clears the flag that next() sets, so each run yields the record again.
 */
#pragma once

#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// A source of exactly one empty record per run.
class SingleRowOperator : public PhysicalOperator {
public:
    SingleRowOperator() = default;

    void open() override { done_ = false; }
    RecordBatch next() override;
    void close() override {}
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override { return "SingleRow"; }

private:
    bool done_ = false;
};

}  // namespace graph::query::execution::operators
