/*
 * Supplies what the searches share: reading a node together with its properties, testing that an
 * id names an active node, and counting work against the query's guard if one is set.
 */
#include "query/algorithm/graph_algorithm.hpp"

#include <utility>

#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::algorithm {

GraphAlgorithm::GraphAlgorithm(std::shared_ptr<storage::DataManager> dataManager)
    : dataManager_(std::move(dataManager)) {}

Node GraphAlgorithm::loadNode(int64_t id) const {
    Node node = dataManager_->getNode(id);
    // Id 0 marks a node that was not found, so it goes back without a property read.
    if (node.getId() != 0) node.setProperties(dataManager_->getNodeProperties(id));
    return node;
}

bool GraphAlgorithm::exists(int64_t id) const {
    const Node node = dataManager_->getNode(id);
    return node.isActive() && node.getId() == id && id != 0;
}

void GraphAlgorithm::checkpoint(uint32_t work) const {
    if (context_ != nullptr) context_->checkGuard(work);
}

}  // namespace graph::query::algorithm
