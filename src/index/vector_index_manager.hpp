#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
class Node;
}
namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}

namespace graph::query::indexes {

// Stand-in for the vector index subsystem: it accepts the index manager's
// calls and keeps nothing yet. The real manager replaces this class with the
// same interface.
class VectorIndexManager {
public:
    VectorIndexManager(std::shared_ptr<storage::DataManager> dataManager,
                       std::shared_ptr<storage::state::SystemStateManager> stateManager);
    virtual ~VectorIndexManager() = default;

    virtual void createIndex(const std::string& name, int32_t dimension, const std::string& metric);
    virtual void updateIndex(const Node& node, const std::string& label, const PropertyMap& properties);
    virtual void updateIndexBatch(const std::vector<std::pair<Node, PropertyMap>>& nodes, const std::string& label);
    virtual void removeIndex(int64_t nodeId, const std::string& label);

private:
    std::shared_ptr<storage::DataManager> dataManager_;
    std::shared_ptr<storage::state::SystemStateManager> stateManager_;
};

} // namespace graph::query::indexes
