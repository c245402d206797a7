/*
 * Holds shared ownership of the two managers it is given, while the four index calls have empty
 * bodies, so they can be made in any order, with any arguments, and neither change nor read any
 * state.
 */
#include "index/vector_index_manager.hpp"

#include "core/node.hpp"

namespace graph::query::indexes {

VectorIndexManager::VectorIndexManager(std::shared_ptr<storage::DataManager> dataManager,
                                       std::shared_ptr<storage::state::SystemStateManager> stateManager)
    : dataManager_(std::move(dataManager)), stateManager_(std::move(stateManager)) {}

void VectorIndexManager::createIndex(const std::string&, int32_t, const std::string&) {}
void VectorIndexManager::updateIndex(const Node&, const std::string&, const PropertyMap&) {}
void VectorIndexManager::updateIndexBatch(const std::vector<std::pair<Node, PropertyMap>>&, const std::string&) {}
void VectorIndexManager::removeIndex(int64_t, const std::string&) {}

} // namespace graph::query::indexes
