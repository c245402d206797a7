/*
 * Lists index definitions from the index manager as one batch of string rows, then ends the
 * stream.
 */
#include "query/execution/operators/show_indexes_operator.hpp"

#include "index/index_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

ShowIndexesOperator::ShowIndexesOperator(std::shared_ptr<indexes::IndexManager> indexManager_)
    : indexManager(std::move(indexManager_)) {}

std::string ShowIndexesOperator::toString() const { return "ShowIndexes()"; }

RecordBatch ShowIndexesOperator::next() {
    if (done) return std::nullopt;
    done = true;
    std::vector<Record> rows;
    // The manager's fields arrive with entity before kind; the row puts kind first to match the
    // "type" and "entity" columns.
    for (const auto& [name, entity, kind, label, properties] : indexManager->listIndexesDetailed()) {
        rows.push_back(schema_rows::row(getOutputVariables(),
                                        {name, kind, entity == "node" ? "NODE" : "EDGE", label, properties}));
    }
    if (rows.empty()) return std::nullopt;
    return rows;
}

}  // namespace graph::query::execution::operators
