/*
 * Picks one of two index manager calls by whether a name was given, on the first next() after
 * open(); a successful drop becomes one row, and a false answer just ends the stream.
 */
#include "query/execution/operators/drop_index_operator.hpp"

#include "index/index_manager.hpp"
#include "query/execution/operators/schema_rows.hpp"

namespace graph::query::execution::operators {

DropIndexOperator::DropIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager_, std::string name_,
                                     std::string label_, std::string key_)
    : indexManager(std::move(indexManager_)), name(std::move(name_)), label(std::move(label_)), key(std::move(key_)) {}

std::string DropIndexOperator::toString() const {
    return name.empty() ? "DropIndex(label=" + label + ", key=" + key + ")" : "DropIndex(name=" + name + ")";
}

RecordBatch DropIndexOperator::next() {
    if (done) return std::nullopt;
    const bool dropped =
        name.empty() ? indexManager->dropIndexByDefinition(label, key) : indexManager->dropIndexByName(name);
    // Set only once the manager has returned: had the call thrown, a later next() would try the
    // drop again.
    done = true;
    if (!dropped) return std::nullopt;
    return schema_rows::result("Index dropped");
}

}  // namespace graph::query::execution::operators
