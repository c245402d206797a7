/*
 * Runs CREATE VECTOR INDEX by a single call to the index manager, turning a false answer into an
 * exception; done makes each later next() return the end until open() resets it.
 */
#include "query/execution/operators/create_vector_index_operator.hpp"

#include <stdexcept>

#include "index/index_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

CreateVectorIndexOperator::CreateVectorIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager_,
                                                     std::string name_, std::string label_, std::string property_,
                                                     int32_t dimension_, std::string metric_)
    : indexManager(std::move(indexManager_)),
      name(std::move(name_)),
      label(std::move(label_)),
      property(std::move(property_)),
      dimension(dimension_),
      metric(std::move(metric_)) {}

std::string CreateVectorIndexOperator::toString() const {
    return "CreateVectorIndex(name=" + name + ", label=" + label + ", prop=" + property +
           ", dim=" + std::to_string(dimension) + ")";
}

RecordBatch CreateVectorIndexOperator::next() {
    if (done) return std::nullopt;
    // Set before the call, so a next() after the exception returns the end instead of trying
    // again.
    done = true;
    if (!indexManager->createVectorIndex(name, label, property, dimension, metric)) {
        throw std::runtime_error("Vector index '" + name + "' already exists.");
    }
    // An empty batch, not nullopt: the statement succeeded without rows, and the end comes with
    // the next call.
    return std::vector<Record>{};
}

}  // namespace graph::query::execution::operators
