#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// UNWIND list AS alias: one row per element of the list of each input row,
// in batches of at most 1000. The list is an expression evaluated once per
// input row (a non-list value, null included, unwinds as a list of itself)
// or literal values fixed at planning. Without a child a single empty row is
// unwound, and a non-list value gives no row.
class UnwindOperator : public PhysicalOperator {
public:
    // The data manager lets the expression read what it needs from storage
    // (label names, for one); it may be null.
    UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                   std::shared_ptr<expressions::Expression> listExpression,
                   std::shared_ptr<storage::DataManager> dataManager = nullptr);
    UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                   std::vector<PropertyValue> literalValues);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    PropertyValue evaluateList(const Record& record) const;
    // The list a list parameter holds, when the expression is one; else null.
    const PropertyValue::List* parameterList() const;
    void computeList(const Record& record);
    RecordBatch nextWithoutChild();

    std::unique_ptr<PhysicalOperator> child;
    std::string alias;
    std::vector<PropertyValue> literalValues;
    std::shared_ptr<expressions::Expression> listExpression;
    std::shared_ptr<storage::DataManager> dataManager;
    RecordBatch inputBatch;
    std::vector<PropertyValue> currentList;
    // The list being unwound: currentList, or a parameter's list.
    const PropertyValue::List* list = nullptr;
    uint64_t inputIndex = 0;
    uint64_t elementIndex = 0;
    bool listPending = true;
};

}  // namespace graph::query::execution::operators
