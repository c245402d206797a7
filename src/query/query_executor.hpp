#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/query_result.hpp"

namespace graph::query::execution {
class PhysicalOperator;
}
namespace graph::storage {
class DataManager;
}

namespace graph::query {

// The front end's names for unnamed pattern elements begin with this; they
// are never result columns.
bool isAnonymousVariable(const std::string& name);

// Runs a physical tree to its end on the calling thread: open, next until the
// end, close. The guard is tested once per batch through the root's context.
// Nothing is caught: on an exception the tree is destroyed without close and
// the partial result is dropped.
class QueryExecutor {
public:
    // A null root gives an empty result. Nodes and relationships inside
    // list and map cells are read as they are at the end, through the data
    // manager when one is given. Without buildRows the tree still runs to its
    // end, but no row is built: a statement whose rows are no result.
    static QueryResult execute(std::unique_ptr<execution::PhysicalOperator> root,
                               storage::DataManager* dataManager = nullptr, bool buildRows = true);
    // The same over a tree the caller keeps: closed after a clean end, left
    // as the failure left it (to be destroyed) after an exception.
    static QueryResult run(execution::PhysicalOperator& root, storage::DataManager* dataManager = nullptr,
                           bool buildRows = true);
    // The same with the root's named output variables read beforehand.
    static QueryResult run(execution::PhysicalOperator& root, const std::vector<std::string>& columns,
                           storage::DataManager* dataManager, bool buildRows);
    // The same into a result the caller keeps: its rows are replaced, and the
    // storage of its row and column lists is used again.
    static void run(execution::PhysicalOperator& root, const std::vector<std::string>& columns,
                    storage::DataManager* dataManager, bool buildRows, QueryResult& into);
};

}  // namespace graph::query
