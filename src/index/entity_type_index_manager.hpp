#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
class Node;
class Edge;
}
namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}

namespace graph::query::indexes {

class LabelIndex;
class PropertyIndex;

// The label (or edge-type) index and the property index of one entity kind,
// kept in step with that kind's entity events.
//
// Lock order: the index manager's mutex, the observer manager's mutex, this
// mutex, the indexes' own locks, the trees' locks.
class EntityTypeIndexManager {
public:
    using BuildTask = std::function<bool()>;

    EntityTypeIndexManager(std::shared_ptr<storage::DataManager> dataManager,
                           const std::shared_ptr<storage::state::SystemStateManager>& stateManager,
                           uint32_t labelTreeTag, const std::string& labelStatePrefix, uint32_t propertyTreeTag,
                           const std::string& propertyStatePrefix);

    // References: a lookup reaches its index without bumping a count that
    // every lookup on every thread would share.
    const std::shared_ptr<LabelIndex>& getLabelIndex() const { return labelIndex_; }
    const std::shared_ptr<PropertyIndex>& getPropertyIndex() const { return propertyIndex_; }

    // Enable, then run the back-fill. When the task fails (false or an
    // exception) the index is left as it was before the call.
    bool createLabelIndex(const BuildTask& task) const;
    // False at once for a key already registered. When the task fails the
    // key is unregistered again.
    bool createPropertyIndex(const std::string& key, const BuildTask& task) const;
    // "label" drops the label index, "property" the key; other kinds false.
    bool dropIndex(const std::string& kind, const std::string& property) const;
    void persistState() const;
    // Reloads both indexes from the state store.
    void reloadState() const;
    // Roots for readers of a snapshot.
    void publishCommitted() const;

    template <class T>
    void onEntityAdded(const T& entity) const;
    template <class T>
    void onEntityUpdated(const T& oldEntity, const T& newEntity) const;
    template <class T>
    void onEntityDeleted(const T& entity) const;
    template <class T>
    void onEntitiesAdded(const std::vector<T>& entities) const;

    void updatePropertyIndexes(int64_t id, const PropertyMap& oldProperties, const PropertyMap& newProperties) const;
    void updateLabelIndex(const Edge& edge, const std::string& oldTypeName, bool deletion) const;

private:
    std::shared_ptr<LabelIndex> labelIndex_;
    std::shared_ptr<PropertyIndex> propertyIndex_;
    // Serialises the schema operations, the saves and the batch event.
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<storage::DataManager> dataManager_;
};

template <>
void EntityTypeIndexManager::onEntityAdded<Node>(const Node& node) const;
template <>
void EntityTypeIndexManager::onEntityUpdated<Node>(const Node& oldNode, const Node& newNode) const;
template <>
void EntityTypeIndexManager::onEntityDeleted<Node>(const Node& node) const;
template <>
void EntityTypeIndexManager::onEntityAdded<Edge>(const Edge& edge) const;
template <>
void EntityTypeIndexManager::onEntityUpdated<Edge>(const Edge& oldEdge, const Edge& newEdge) const;
template <>
void EntityTypeIndexManager::onEntityDeleted<Edge>(const Edge& edge) const;

} // namespace graph::query::indexes
