#include "query/execution/operators/unwind_operator.hpp"

#include <utility>

#include "query/execution/record.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "storage/data_manager.hpp"

namespace graph::query::execution::operators {

UnwindOperator::UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                               std::shared_ptr<expressions::Expression> listExpression,
                               std::shared_ptr<storage::DataManager> dataManager)
    : child(std::move(child)),
      alias(std::move(alias)),
      listExpression(std::move(listExpression)),
      dataManager(std::move(dataManager)) {}

UnwindOperator::UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                               std::vector<PropertyValue> literalValues)
    : child(std::move(child)), alias(std::move(alias)), literalValues(std::move(literalValues)) {}

void UnwindOperator::open() {
    if (child) child->open();
    inputBatch.reset();
    currentList.clear();
    inputIndex = 0;
    elementIndex = 0;
    listPending = true;
}

void UnwindOperator::close() {
    if (child) child->close();
}

PropertyValue UnwindOperator::evaluateList(const Record& record) const {
    const expressions::ParameterMap* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluate(listExpression.get(), record, dataManager.get(),
                                                             parameters);
}

void UnwindOperator::computeList(const Record& record) {
    if (listExpression) {
        PropertyValue value = evaluateList(record);
        if (value.holds<PropertyValue::List>()) {
            currentList = value.get<PropertyValue::List>();
        } else {
            currentList.assign(1, std::move(value));
        }
    } else if (currentList.empty()) {
        currentList = literalValues;
    }
    listPending = false;
}

RecordBatch UnwindOperator::nextWithoutChild() {
    if (currentList.empty()) {
        if (elementIndex != 0) return std::nullopt;
        if (listExpression) {
            PropertyValue value = evaluateList(Record());
            if (value.holds<PropertyValue::List>()) currentList = value.get<PropertyValue::List>();
        } else {
            currentList = literalValues;
        }
    }
    if (elementIndex >= currentList.size()) return std::nullopt;
    std::vector<Record> output;
    output.reserve(kBatchSize);
    while (elementIndex < currentList.size() && output.size() < kBatchSize) {
        Record record;
        expressions::bindValue(record, alias, currentList[elementIndex++], dataManager.get());
        output.push_back(std::move(record));
    }
    return output;
}

RecordBatch UnwindOperator::next() {
    if (!child) return nextWithoutChild();
    std::vector<Record> output;
    output.reserve(kBatchSize);
    for (;;) {
        if (output.size() >= kBatchSize) return output;
        if (!inputBatch || inputIndex >= inputBatch->size()) {
            inputBatch = child->next();
            if (!inputBatch) {
                if (output.empty()) return std::nullopt;
                return output;
            }
            inputIndex = 0;
            elementIndex = 0;
            listPending = true;
            continue;
        }
        const Record& record = (*inputBatch)[inputIndex];
        if (listPending || elementIndex == 0) computeList(record);
        while (elementIndex < currentList.size()) {
            if (output.size() >= kBatchSize) return output;
            Record extended = record;
            // An element that is a node or relationship is bound as one.
            expressions::bindValue(extended, alias, currentList[elementIndex], dataManager.get());
            output.push_back(std::move(extended));
            ++elementIndex;
        }
        ++inputIndex;
        elementIndex = 0;
        listPending = true;
    }
}

std::vector<std::string> UnwindOperator::getOutputVariables() const {
    std::vector<std::string> names;
    if (child) names = child->getOutputVariables();
    names.push_back(alias);
    return names;
}

std::string UnwindOperator::toString() const {
    if (listExpression) return "Unwind(" + alias + ", expr=" + listExpression->toString() + ")";
    return "Unwind(" + alias + ", size=" + std::to_string(literalValues.size()) + ")";
}

std::vector<PhysicalOperator*> UnwindOperator::getChildren() const {
    if (!child) return {};
    return {child.get()};
}

}  // namespace graph::query::execution::operators
