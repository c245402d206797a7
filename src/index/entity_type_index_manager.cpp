/*
 * Turns entity events into edits of a label index and a property index, and wraps building,
 * dropping, saving and reloading the two. Single-entity events compare the old state with the new
 * one and pass only the differences on, without taking this class's mutex. The batch event first
 * groups its entities by label token and indexed key, then takes the mutex, adds everything in
 * bulk and saves both indexes. Label tokens become names through the data manager before they
 * reach the label index, and token or id 0 counts as none there.
 */
#include "index/entity_type_index_manager.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::indexes {

EntityTypeIndexManager::EntityTypeIndexManager(std::shared_ptr<storage::DataManager> dataManager,
                                               const std::shared_ptr<storage::state::SystemStateManager>& stateManager,
                                               uint32_t labelTreeTag, const std::string& labelStatePrefix,
                                               uint32_t propertyTreeTag, const std::string& propertyStatePrefix)
    : dataManager_(std::move(dataManager)) {
    // Both indexes are built in the body because dataManager_ is declared after them: in the
    // initializer list they would be constructed before it is set. The parameter is already moved
    // from here, so the member is passed.
    labelIndex_ = std::make_shared<LabelIndex>(dataManager_, stateManager, labelTreeTag, labelStatePrefix);
    propertyIndex_ = std::make_shared<PropertyIndex>(dataManager_, stateManager, propertyTreeTag, propertyStatePrefix);
}

bool EntityTypeIndexManager::createLabelIndex(const BuildTask& task) const {
    std::lock_guard lock(mutex_);
    // Remembered so that a failed build switches off only an index this call switched on; one that
    // was enabled before stays enabled.
    const bool wasEnabled = labelIndex_->isEnabled();
    labelIndex_->createIndex();
    bool built = false;
    try {
        built = task();
    } catch (...) {
        if (!wasEnabled) labelIndex_->disable();
        throw;
    }
    if (!built && !wasEnabled) labelIndex_->disable();
    return built;
}

bool EntityTypeIndexManager::createPropertyIndex(const std::string& key, const BuildTask& task) const {
    std::lock_guard lock(mutex_);
    // This early return also protects the failure paths below: clearKey can then only hit a key
    // registered by this call, not one that was already in use. A false result therefore means
    // either "already registered" or "build failed".
    if (propertyIndex_->hasIndexedKey(key)) return false;
    propertyIndex_->createIndex(key);
    bool built = false;
    try {
        built = task();
    } catch (...) {
        propertyIndex_->clearKey(key);
        throw;
    }
    if (!built) propertyIndex_->clearKey(key);
    return built;
}

bool EntityTypeIndexManager::dropIndex(const std::string& kind, const std::string& property) const {
    std::lock_guard lock(mutex_);
    // The property argument is ignored for this kind. True says the kind was recognised, not that
    // an index existed.
    if (kind == "label") {
        labelIndex_->drop();
        return true;
    }
    if (kind == "property") {
        propertyIndex_->dropKey(property);
        return true;
    }
    return false;
}

void EntityTypeIndexManager::persistState() const {
    // onEntitiesAdded calls this while already holding the mutex, which is why the mutex has to be
    // recursive.
    std::lock_guard lock(mutex_);
    labelIndex_->flush();
    propertyIndex_->flush();
}

void EntityTypeIndexManager::reloadState() const {
    std::lock_guard lock(mutex_);
    labelIndex_->initialize();
    propertyIndex_->initialize();
}

void EntityTypeIndexManager::publishCommitted() const {
    std::lock_guard lock(mutex_);
    labelIndex_->publishCommitted();
    propertyIndex_->publishCommitted();
}

// --- Property step -------------------------------------------------------------------

void EntityTypeIndexManager::updatePropertyIndexes(int64_t id, const PropertyMap& oldProperties,
                                                   const PropertyMap& newProperties) const {
    // Two empty maps (a chain write of a record read without its map)
    // change no entry.
    if (propertyIndex_->isEmpty() || (oldProperties.empty() && newProperties.empty())) return;
    // The loop runs over the indexed keys, not over the entity's properties, so a property without
    // an index costs nothing here.
    const std::vector<std::string> keys = propertyIndex_->getIndexedKeys();
    if (keys.empty()) return;
    std::vector<PropertyIndex::Triple> pending;
    pending.reserve(keys.size());
    for (const std::string& key : keys) {
        const auto newIt = newProperties.find(key);
        const auto oldIt = oldProperties.find(key);
        const bool inNew = newIt != newProperties.end();
        const bool inOld = oldIt != oldProperties.end();
        // An entry is removed by its value as well as its key, so callers must pass the old map as
        // it was indexed; a wrong old value would not name the existing entry.
        if (inOld && !inNew) {
            propertyIndex_->removeProperty(id, key, oldIt->second);
        } else if (inOld && inNew) {
            // With "age" indexed, a change from 30 to 31 removes the entry for 30 at once and
            // queues 31; an unchanged 30 touches nothing.
            if (oldIt->second == newIt->second) continue;
            propertyIndex_->removeProperty(id, key, oldIt->second);
            pending.emplace_back(id, key, newIt->second);
        } else if (inNew) {
            pending.emplace_back(id, key, newIt->second);
        }
    }
    // Additions wait until the loop has made all removals, then go in as one batch.
    if (!pending.empty()) propertyIndex_->addPropertiesBatch(pending);
}

// --- Label steps ------------------------------------------------------------------------

void EntityTypeIndexManager::updateLabelIndex(const Edge& edge, const std::string& oldTypeName, bool deletion) const {
    if (!labelIndex_->isEnabled() || edge.getId() == 0) return;
    // Type id 0 means no type and gives an empty name, which the steps below skip.
    const std::string current = edge.getTypeId() == 0 ? std::string() : dataManager_->resolveTokenName(edge.getTypeId());
    if (deletion) {
        if (!current.empty()) labelIndex_->removeNode(edge.getId(), current);
        return;
    }
    // An empty old name makes this a plain add. From "A" to "B" the edge leaves "A" and joins "B";
    // with equal names neither line acts.
    if (!oldTypeName.empty() && oldTypeName != current) labelIndex_->removeNode(edge.getId(), oldTypeName);
    if (!current.empty() && current != oldTypeName) labelIndex_->addNode(edge.getId(), current);
}

namespace {

// A linear scan, run for each nonzero label on both sides of an update, so the cost grows with the
// product of the two label counts.
bool contains(std::span<const int64_t> list, int64_t token) {
    return std::find(list.begin(), list.end(), token) != list.end();
}

} // namespace

template <>
void EntityTypeIndexManager::onEntityAdded<Node>(const Node& node) const {
    if (labelIndex_->isEnabled() && node.getId() != 0) {
        for (const int64_t token : node.getLabelIds()) {
            if (token != 0) labelIndex_->addNode(node.getId(), dataManager_->resolveTokenName(token));
        }
    }
    // An empty old map turns the comparison into pure additions.
    updatePropertyIndexes(node.getId(), {}, node.getProperties());
}

template <>
void EntityTypeIndexManager::onEntityUpdated<Node>(const Node& oldNode, const Node& newNode) const {
    const std::span<const int64_t> before = oldNode.labelIdSpan();
    const std::span<const int64_t> after = newNode.labelIdSpan();
    // Equal labels add and remove nothing (the common case: a chain write).
    if (labelIndex_->isEnabled() && newNode.getId() != 0 && !std::ranges::equal(before, after)) {
        // Labels {1, 2} becoming {2, 3} remove 1 and add 3; the entry for 2 is left alone.
        for (const int64_t token : before) {
            if (token != 0 && !contains(after, token)) {
                labelIndex_->removeNode(newNode.getId(), dataManager_->resolveTokenName(token));
            }
        }
        for (const int64_t token : after) {
            if (token != 0 && !contains(before, token)) {
                labelIndex_->addNode(newNode.getId(), dataManager_->resolveTokenName(token));
            }
        }
    }
    // Runs outside the label check, since properties can change while the labels stay equal.
    updatePropertyIndexes(newNode.getId(), oldNode.getProperties(), newNode.getProperties());
}

template <>
void EntityTypeIndexManager::onEntityDeleted<Node>(const Node& node) const {
    if (labelIndex_->isEnabled() && node.getId() != 0) {
        for (const int64_t token : node.getLabelIds()) {
            if (token != 0) labelIndex_->removeNode(node.getId(), dataManager_->resolveTokenName(token));
        }
    }
    // An empty new map turns every indexed property into a removal, so the node passed in must
    // still carry the properties it had.
    updatePropertyIndexes(node.getId(), node.getProperties(), {});
}

template <>
void EntityTypeIndexManager::onEntityAdded<Edge>(const Edge& edge) const {
    updateLabelIndex(edge, std::string(), false);
    updatePropertyIndexes(edge.getId(), {}, edge.getProperties());
}

template <>
void EntityTypeIndexManager::onEntityUpdated<Edge>(const Edge& oldEdge, const Edge& newEdge) const {
    // The same type resolves to the same name, which removes and adds
    // nothing: only a changed type needs the names.
    if (labelIndex_->isEnabled() && oldEdge.getTypeId() != newEdge.getTypeId()) {
        // An edge that had no type gets an empty old name, so the call below only adds.
        const std::string oldName =
            oldEdge.getTypeId() == 0 ? std::string() : dataManager_->resolveTokenName(oldEdge.getTypeId());
        updateLabelIndex(newEdge, oldName, false);
    }
    updatePropertyIndexes(newEdge.getId(), oldEdge.getProperties(), newEdge.getProperties());
}

template <>
void EntityTypeIndexManager::onEntityDeleted<Edge>(const Edge& edge) const {
    // With the deletion flag set the old name is not read; the edge is removed under its own
    // current type.
    updateLabelIndex(edge, std::string(), true);
    updatePropertyIndexes(edge.getId(), edge.getProperties(), {});
}

namespace {

// A node is listed under each of its nonzero labels, so labels {4, 7} put its id in two groups.
// The edge overload adds at most one entry.
void collectTokens(const Node& node, std::map<int64_t, std::vector<int64_t>>& grouping) {
    for (const int64_t token : node.getLabelIds()) {
        if (token != 0) grouping[token].push_back(node.getId());
    }
}

void collectTokens(const Edge& edge, std::map<int64_t, std::vector<int64_t>>& grouping) {
    if (edge.getTypeId() != 0) grouping[edge.getTypeId()].push_back(edge.getId());
}

} // namespace

template <class T>
void EntityTypeIndexManager::onEntitiesAdded(const std::vector<T>& entities) const {
    if (entities.empty()) return;
    std::map<int64_t, std::vector<int64_t>> grouping;
    std::vector<PropertyIndex::Triple> pending;
    // Three properties per entity is only a starting capacity; the vector grows beyond it if
    // needed.
    pending.reserve(entities.size() * 3);
    for (const T& entity : entities) {
        // Skipping id 0 here keeps such an entity out of both the label groups and the property
        // batch.
        if (entity.getId() == 0) continue;
        collectTokens(entity, grouping);
        for (const auto& [key, value] : entity.getProperties()) {
            if (propertyIndex_->hasIndexedKey(key)) pending.emplace_back(entity.getId(), key, value);
        }
    }
    // Grouping is done before locking, so the mutex covers only the index changes and the save.
    std::lock_guard lock(mutex_);
    if (!grouping.empty() && labelIndex_->isEnabled()) {
        LabelIndex::IdsByName byName;
        for (auto& [token, ids] : grouping) {
            std::string name = dataManager_->resolveTokenName(token);
            // Each token is resolved once per batch, not once per entity, and its id list is moved
            // rather than copied. A token without a name is left out.
            if (!name.empty()) byName[std::move(name)] = std::move(ids);
        }
        if (!byName.empty()) labelIndex_->addNodesBatch(byName);
    }
    // Asked again under the lock, because dropIndex may have removed keys since the triples were
    // collected.
    if (!pending.empty() && !propertyIndex_->isEmpty()) propertyIndex_->addPropertiesBatch(pending);
    // One save for the whole batch, made even when nothing was added; the single-entity events do
    // not save.
    persistState();
}

// The template's body is visible only in this source file, so other callers link against these two
// instantiations. A further entity type needs its own line here and a collectTokens overload.
template void EntityTypeIndexManager::onEntitiesAdded<Node>(const std::vector<Node>&) const;
template void EntityTypeIndexManager::onEntitiesAdded<Edge>(const std::vector<Edge>&) const;

} // namespace graph::query::indexes
