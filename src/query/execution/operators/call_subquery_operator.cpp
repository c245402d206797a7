/*
 * Runs a nested plan once for each row of its child and queues the resulting rows for output. next
 * pulls a child batch, runFor executes the subquery for each of its rows and fills pending, and
 * next then hands pending out in pieces, with position marking the first row not yet handed out.
 * Without a child, a single empty record stands in as the input.
 */
#include "query/execution/operators/call_subquery_operator.hpp"

#include <utility>

#include "query/execution/operators/record_injector_operator.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

CallSubqueryOperator::CallSubqueryOperator(std::unique_ptr<PhysicalOperator> child,
                                           std::unique_ptr<PhysicalOperator> subquery,
                                           std::vector<std::string> importedVariables,
                                           std::vector<std::string> returnedVariables,
                                           RecordInjectorOperator* injector, bool inTransactions, int64_t batchSize)
    : child(std::move(child)),
      subquery(std::move(subquery)),
      importedVariables(std::move(importedVariables)),
      returnedVariables(std::move(returnedVariables)),
      injector(injector),
      inTransactions(inTransactions),
      batchSize(batchSize) {}

// The subquery is not opened here, because runFor opens and closes it around each input row.
void CallSubqueryOperator::open() {
    if (child) child->open();
    pending.clear();
    position = 0;
    executed = false;
}

void CallSubqueryOperator::close() {
    if (child) child->close();
    pending.clear();
    position = 0;
}

// Appends to pending and never clears it, so the results of a whole child batch pile up in input
// order.
void CallSubqueryOperator::runFor(const Record& input) {
    if (injector != nullptr) {
        Record imported;
        for (const std::string& name : importedVariables) {
            // A name is tried as a node, then as an edge, then as a plain value; one that input
            // does not bind is left out of the imported record.
            if (Record::SharedNode node = input.shareNode(name)) {
                imported.setNode(name, std::move(node));
            } else if (Record::SharedEdge edge = input.shareEdge(name)) {
                imported.setEdge(name, std::move(edge));
            } else if (const PropertyValue* value = input.findValue(name)) {
                imported.setValue(name, *value);
            }
        }
        // Set before the subquery opens, so each run starts from its own input row.
        injector->setRecord(std::move(imported));
    }
    const bool unit = returnedVariables.empty();
    subquery->open();
    while (RecordBatch batch = subquery->next()) {
        // Counted for unit subqueries too, whose rows are thrown away but still cost work.
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
        if (unit) continue;
        for (const Record& row : *batch) {
            Record joined = input;
            joined.merge(row);
            pending.push_back(std::move(joined));
        }
    }
    subquery->close();
    // A unit subquery changes nothing of the row: it passes on once, whatever the body yielded.
    if (unit) pending.push_back(input);
}

RecordBatch CallSubqueryOperator::next() {
    std::vector<Record> output;
    for (;;) {
        // Pending rows go out before more input is read. If 400 input rows yield 3 rows each, 1200
        // are pending: one call returns 1000 and the next starts with the other 200.
        while (position < pending.size() && output.size() < kBatchSize) {
            output.push_back(std::move(pending[position++]));
        }
        if (output.size() >= kBatchSize) return output;

        RecordBatch batch;
        if (child) {
            batch = child->next();
        } else if (!executed) {
            executed = true;
            // One record with no bindings, so a leading CALL runs its body once; executed stops a
            // second round until open resets it.
            batch.emplace(1);
        }
        if (!batch) {
            if (output.empty()) return std::nullopt;
            return output;
        }
        // Reached only once every pending row has been moved out, so nothing is lost.
        pending.clear();
        position = 0;
        if (!subquery) continue;
        for (const Record& input : *batch) runFor(input);
    }
}

std::vector<std::string> CallSubqueryOperator::getOutputVariables() const {
    std::vector<std::string> names;
    if (child) names = child->getOutputVariables();
    names.insert(names.end(), returnedVariables.begin(), returnedVariables.end());
    return names;
}

std::string CallSubqueryOperator::toString() const {
    std::string text = "CallSubquery";
    if (!inTransactions) return text;
    text += "(IN TRANSACTIONS";
    if (batchSize > 0) text += " OF " + std::to_string(batchSize) + " ROWS";
    return text + ")";
}

std::vector<PhysicalOperator*> CallSubqueryOperator::getChildren() const {
    std::vector<PhysicalOperator*> children;
    if (child) children.push_back(child.get());
    if (subquery) children.push_back(subquery.get());
    return children;
}

}  // namespace graph::query::execution::operators
