#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/shared_binding_index.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// OPTIONAL MATCH after earlier clauses: each input row comes out once per
// pattern row that belongs to it (merged in, the pattern's bindings winning),
// or once null-extended over requiredVars when none does. Rows of one input
// row are never split across batches; a batch is returned at the first row
// boundary with 1000 rows or more, and never empty.
//
// The optional plan is built without the input's bindings, so its rows are
// drained once per run and hashed by the node and edge ids they share with
// an input row: a pattern row belongs when every name both bind as a node
// (or as an edge) holds the same id, and the condition, when given, holds on
// the two rows joined.
class OptionalMatchOperator : public PhysicalOperator {
public:
    // Throws std::invalid_argument for a null input or optional plan.
    OptionalMatchOperator(std::unique_ptr<PhysicalOperator> input, std::unique_ptr<PhysicalOperator> optionalPlan,
                          std::vector<std::string> requiredVars,
                          std::shared_ptr<expressions::Expression> condition = nullptr,
                          storage::DataManager* dataManager = nullptr);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    // The pattern rows that belong to row, in the optional plan's order.
    std::vector<Record> tryMatchPattern(const Record& row);
    // row with every name of requiredVars it binds neither as a node nor as
    // an edge set to null.
    Record createNullExtendedRecord(const Record& row) const;

private:
    void resetRun();
    // Positions in patternRows of the rows that belong to row.
    SharedBindingIndex::Rows matchingRows(const Record& row);
    bool holds(const Record& joined) const;

    std::unique_ptr<PhysicalOperator> input;
    std::unique_ptr<PhysicalOperator> optionalPlan;
    std::vector<std::string> requiredVars;
    std::shared_ptr<expressions::Expression> condition;
    storage::DataManager* dataManager = nullptr;
    std::vector<Record> inputBatch;
    uint64_t inputIndex = 0;
    bool exhausted = false;
    // The optional plan's rows of this run, drained on first use.
    std::vector<Record> patternRows;
    bool patternDrained = false;
    SharedBindingIndex patternIndex;
};

}  // namespace graph::query::execution::operators
