/*
 * Turns each input row into one row per list element, keeping its place between calls in
 * inputIndex and elementIndex so that a list may spread over several batches. next walks the
 * child's batches and has computeList point list at the elements for the current row; without a
 * child it hands over to nextWithoutChild, which does this once for an empty record. list points
 * either at currentList or into the query's parameters and owns nothing, so open and close drop
 * it.
 */
#include "query/execution/operators/unwind_operator.hpp"

#include <utility>

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

UnwindOperator::UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                               std::shared_ptr<expressions::Expression> listExpression,
                               std::shared_ptr<storage::DataManager> dataManager)
    : child(std::move(child)),
      alias(std::move(alias)),
      listExpression(std::move(listExpression)),
      dataManager(std::move(dataManager)) {}

// listExpression stays null here, and that is what selects the literal values later.
UnwindOperator::UnwindOperator(std::unique_ptr<PhysicalOperator> child, std::string alias,
                               std::vector<PropertyValue> literalValues)
    : child(std::move(child)), alias(std::move(alias)), literalValues(std::move(literalValues)) {}

void UnwindOperator::open() {
    if (child) child->open();
    inputBatch.reset();
    currentList.clear();
    list = nullptr;
    inputIndex = 0;
    elementIndex = 0;
    listPending = true;
}

void UnwindOperator::close() {
    if (child) child->close();
    inputBatch.reset();
    currentList = {};
    list = nullptr;
}

PropertyValue UnwindOperator::evaluateList(const Record& record) const {
    const expressions::ParameterMap* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluate(listExpression.get(), record, dataManager.get(),
                                                             parameters);
}

// Saves copying a long list parameter for each row. A missing parameter, or one that is not a
// list, gives null, and the callers then go through evaluateList.
const PropertyValue::List* UnwindOperator::parameterList() const {
    const auto* parameter = dynamic_cast<const expressions::ParameterExpression*>(listExpression.get());
    if (parameter == nullptr || queryContext == nullptr) return nullptr;
    const expressions::ParameterMap* parameters = queryContext->parametersOrNull();
    if (parameters == nullptr) return nullptr;
    const auto it = parameters->find(parameter->getParameterName());
    if (it == parameters->end() || !it->second.holds<PropertyValue::List>()) return nullptr;
    return &it->second.get<PropertyValue::List>();
}

void UnwindOperator::computeList(const Record& record) {
    listPending = false;
    if (listExpression) {
        // A list parameter is read where it lies; the context outlives the run.
        if ((list = parameterList()) != nullptr) return;
        PropertyValue value = evaluateList(record);
        if (value.holds<PropertyValue::List>()) {
            currentList = value.get<PropertyValue::List>();
        } else {
            currentList.assign(1, std::move(value));
        }
    } else if (currentList.empty()) {
        // Copied for the first row only: nothing else changes currentList in this mode, so later
        // rows find it filled.
        currentList = literalValues;
    }
    list = &currentList;
}

RecordBatch UnwindOperator::nextWithoutChild() {
    if (list == nullptr) {
        // close forgets the list but not elementIndex, so a run that gave rows stays over until
        // open sets the index back to 0.
        if (elementIndex != 0) return std::nullopt;
        if (listExpression) {
            list = parameterList();
            if (list == nullptr) {
                PropertyValue value = evaluateList(Record());
                // Another kind of value leaves currentList empty, as open left it, and the size
                // check below ends the run.
                if (value.holds<PropertyValue::List>()) currentList = value.get<PropertyValue::List>();
            }
        } else {
            currentList = literalValues;
        }
        if (list == nullptr) list = &currentList;
    }
    const PropertyValue::List& elements = *list;
    if (elementIndex >= elements.size()) return std::nullopt;
    std::vector<Record> output;
    output.reserve(kBatchSize);
    while (elementIndex < elements.size() && output.size() < kBatchSize) {
        Record record;
        expressions::bindValue(record, alias, elements[elementIndex++], dataManager.get());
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
                // Rows gathered so far go out first. The next call then asks the child again, so
                // the child must keep answering nullopt after its end.
                if (output.empty()) return std::nullopt;
                return output;
            }
            inputIndex = 0;
            elementIndex = 0;
            listPending = true;
            // Back to the top, since the new batch may have no rows.
            continue;
        }
        const Record& record = (*inputBatch)[inputIndex];
        // True once per row: a call that resumes inside a list finds listPending false and
        // elementIndex above 0, so the expression is not evaluated again.
        if (listPending || elementIndex == 0) {
            // Rows whose lists are empty produce nothing for a while.
            if (queryContext != nullptr) queryContext->checkGuard();
            computeList(record);
        }
        const PropertyValue::List& elements = *list;
        while (elementIndex < elements.size()) {
            // With batches of 1000, a list of 2500 elements in the first row returns here with
            // elementIndex at 1000 and again at 2000; the last 500 share a batch with the rows
            // that follow.
            if (output.size() >= kBatchSize) return output;
            // A copy, as the input row is needed again for the next element.
            Record extended = record;
            // An element that is a node or relationship is bound as one.
            expressions::bindValue(extended, alias, elements[elementIndex], dataManager.get());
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
