/*
 * Drives a nested loop in which the inner side is a lookup reopened for each driver row. next()
 * walks the current driver batch by index, gives the scan the row's key, drains the lookup and
 * joins each accepted match to the row. The driver batch and its index outlive a call, so the next
 * one resumes at the following driver row.
 */
#include "query/execution/operators/index_lookup_join_operator.hpp"

#include <utility>

#include "query/execution/operators/node_scan_operator.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

IndexLookupJoinOperator::IndexLookupJoinOperator(std::unique_ptr<PhysicalOperator> driver,
                                                 std::unique_ptr<PhysicalOperator> lookup, NodeScanOperator* scan,
                                                 std::shared_ptr<expressions::Expression> key,
                                                 storage::DataManager* dataManager)
    : driver(std::move(driver)),
      lookup(std::move(lookup)),
      scan(scan),
      key(std::move(key)),
      dataManager(dataManager) {}

// Opens the driver only; the lookup is opened and closed in next(), once per driver row.
void IndexLookupJoinOperator::open() {
    driver->open();
    driverBatch.reset();
    driverIndex = 0;
    driverDone = false;
}

RecordBatch IndexLookupJoinOperator::next() {
    std::vector<Record> output;
    const std::string& variable = scan->getConfig().variable;
    // Tested between driver rows, never inside a lookup, so a batch can overshoot: one row short
    // of the limit, a driver row with 50 matches takes it 49 over.
    while (output.size() < kBatchSize) {
        if (!driverBatch || driverIndex >= driverBatch->size()) {
            if (driverDone) break;
            driverBatch = driver->next();
            driverIndex = 0;
            if (!driverBatch) {
                driverDone = true;
                break;
            }
            continue;
        }
        const Record& row = (*driverBatch)[driverIndex++];
        if (queryContext != nullptr) queryContext->checkGuard();
        const PropertyMap* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
        // The key must be set before lookup->open(), so that the run about to start searches for
        // this row's value and not the previous row's.
        scan->setLookupValue(expressions::ExpressionEvaluationHelper::evaluate(key.get(), row, dataManager, parameters));
        // Null when the driver row does not bind the scan's name, and then each match is kept.
        const Node* bound = row.findNode(variable);
        lookup->open();
        while (RecordBatch found = lookup->next()) {
            for (const Record& match : *found) {
                // If the row binds node 7 and the lookup finds 7 and 9, only 7 is joined.
                if (bound != nullptr && bound->getId() != match.findNode(variable)->getId()) continue;
                output.push_back(row.joined(match));
            }
        }
        lookup->close();
    }
    // Rows gathered before the driver ended go out first; the next call finds driverDone set,
    // pulls nothing and ends.
    if (output.empty() && driverDone) return std::nullopt;
    return output;
}

void IndexLookupJoinOperator::close() {
    driver->close();
    driverBatch.reset();
}

std::vector<std::string> IndexLookupJoinOperator::getOutputVariables() const {
    std::vector<std::string> names = driver->getOutputVariables();
    for (std::string& name : lookup->getOutputVariables()) names.push_back(std::move(name));
    return names;
}

std::string IndexLookupJoinOperator::toString() const {
    return "IndexLookupJoin(" + scan->getConfig().variable + " by " + key->toString() + ")";
}

std::vector<PhysicalOperator*> IndexLookupJoinOperator::getChildren() const { return {driver.get(), lookup.get()}; }

}  // namespace graph::query::execution::operators
