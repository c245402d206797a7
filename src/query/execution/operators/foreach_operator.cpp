/*
 * Runs the body for its side effects, once per list element, while the input rows travel on to the
 * consumer. next() takes a batch from the child, or makes one row itself, evaluates the list for
 * each row, and passes each element through runBody(), which feeds the body by way of the
 * injector. After a row's list is done, the row's own nodes and edges are refreshed from the data
 * manager.
 */
#include "query/execution/operators/foreach_operator.hpp"

#include <utility>

#include "query/execution/operators/record_injector_operator.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

ForeachOperator::ForeachOperator(std::unique_ptr<PhysicalOperator> child, std::string variable,
                                 std::shared_ptr<expressions::Expression> listExpression,
                                 std::unique_ptr<PhysicalOperator> body, RecordInjectorOperator* injector,
                                 std::shared_ptr<storage::DataManager> dataManager)
    : child(std::move(child)),
      variable(std::move(variable)),
      listExpression(std::move(listExpression)),
      body(std::move(body)),
      injector(injector),
      dataManager(std::move(dataManager)) {}

// The body is not opened here: runBody() opens and closes it anew for each element.
void ForeachOperator::open() {
    if (child) child->open();
    executed = false;
}

void ForeachOperator::close() {
    if (child) child->close();
}

void ForeachOperator::runBody(const Record& record) {
    // The record is placed in the leaf before the body opens, so the run starts from this
    // element's row. The loop below must reach the end of the body, since its updates happen as it
    // is pulled.
    injector->setRecord(record);
    body->open();
    while (body->next()) {
    }
    body->close();
}

RecordBatch ForeachOperator::next() {
    RecordBatch batch;
    if (child) {
        batch = child->next();
        if (!batch) return std::nullopt;
    } else {
        if (executed) return std::nullopt;
        executed = true;
        // One default-constructed record, so the loop below runs once with nothing bound.
        batch.emplace(1);
    }

    const expressions::ParameterMap* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    for (Record& record : *batch) {
        const PropertyValue list =
            expressions::ExpressionEvaluationHelper::evaluate(listExpression.get(), record, dataManager.get(), parameters);
        // Null or any other value that is not a list runs the body zero times; the row still
        // passes on.
        if (!list.holds<PropertyValue::List>()) continue;
        bool ran = false;
        for (const PropertyValue& element : list.get<PropertyValue::List>()) {
            // Checked per element, so one very long list in a single row can still be stopped.
            if (queryContext != nullptr) queryContext->checkGuard();
            if (!body || injector == nullptr) continue;
            // A fresh copy for each element: a list of three gives three copies of the same row,
            // and neither the element's binding nor the body's changes reach the next one.
            Record bound = record;
            // FOREACH (m IN nodes | SET m.x = 1) writes through m.
            expressions::bindValue(bound, variable, element, dataManager.get());
            runBody(bound);
            ran = true;
        }
        // The body wrote through its own copies; the row passed on must show
        // what it wrote (FOREACH (... | SET n.x = 1) RETURN n.x).
        if (ran && dataManager) {
            // Names are collected first because refreshBinding is handed the record itself, and
            // changing its maps during the iteration could invalidate the iterators.
            std::vector<std::string> names;
            for (const auto& entry : record.getNodes()) names.push_back(entry.first);
            for (const auto& entry : record.getEdges()) names.push_back(entry.first);
            for (const auto& name : names) write_support::refreshBinding(*dataManager, record, name);
        }
    }
    return batch;
}

std::vector<std::string> ForeachOperator::getOutputVariables() const {
    if (!child) return {};
    return child->getOutputVariables();
}

std::string ForeachOperator::toString() const { return "ForeachOperator(" + variable + ")"; }

std::vector<PhysicalOperator*> ForeachOperator::getChildren() const {
    std::vector<PhysicalOperator*> children;
    if (child) children.push_back(child.get());
    if (body) children.push_back(body.get());
    return children;
}

}  // namespace graph::query::execution::operators
