/*
 * Runs CREATE INDEX as a plan step that calls the index manager once and turns its yes or no into
 * a result message; done, reset by open(), ends the rows after that.
 */
#include "query/execution/operators/create_index_operator.hpp"

#include "index/index_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

CreateIndexOperator::CreateIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager_, std::string name_,
                                         std::string label_, std::vector<std::string> properties_)
    : indexManager(std::move(indexManager_)),
      name(std::move(name_)),
      label(std::move(label_)),
      properties(std::move(properties_)) {}

std::string CreateIndexOperator::toString() const {
    return "CreateIndex(label=" + label + ", props=" + schema_rows::joined(properties, ",") + ")";
}

RecordBatch CreateIndexOperator::next() {
    if (done) return std::nullopt;
    const bool created = properties.size() == 1
                             ? indexManager->createIndex(name, "node", label, properties.front())
                             : indexManager->createCompositeIndex(name, "node", label, properties);
    // Set only after the manager has answered, so if the call throws, done stays false and another
    // next() would try the statement again.
    done = true;
    return schema_rows::result(created ? "Index created" : "Failed or Exists");
}

}  // namespace graph::query::execution::operators
