// The data manager's property operations: read-only check, validation, the
// property manager's change and one observer event around each change.

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/serializer.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"

namespace graph::storage {

namespace {

// Turns an unset manager pointer into a logic_error instead of a null dereference. The reference
// it hands back shares no ownership, so it is good only while the data manager keeps that pointer.
template <class Manager>
Manager& required(const std::shared_ptr<Manager>& manager) {
    if (!manager) throw std::logic_error("The data manager is not initialized: call initialize first.");
    return *manager;
}

// Raises the flag for its scope and puts back what it was, also when the
// change fails.
class FlagScope {
public:
    // previous_ is taken from the flag before the constructor body raises it. Scopes can therefore
    // nest: an inner one finds true and puts back true, and only the outermost returns the flag to
    // false.
    explicit FlagScope(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = previous_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    const bool previous_;
};

// Called before the change with the entity carrying its old map, then the old map and the map the
// change would lead to. It returns nothing, so throwing is its only way to stop the change.
template <class T>
using Validate = std::function<void(const T&, const PropertyMap&, const PropertyMap&)>;
template <class T>
using Notify = std::function<void(const T&, const T&)>;

}  // namespace

// Nothing is written until validate has returned. With stored {a:1, b:2} and properties {b:3,
// c:4}, validate sees {a:1, b:3, c:4} as the new map, while the manager is handed just {b:3, c:4}
// and merges them itself.
template <class T, class M>
void DataManager::addEntityPropertiesImpl(int64_t id, const PropertyMap& properties, M& manager,
                                          const Validate<T>& validate, const Notify<T>& notify) const {
    checkWritable();
    // Comes before the first read, so a throw here leaves entity and observers untouched.
    utils::requireStorable(properties);
    T before = manager.get(id);
    const PropertyMap oldMap = manager.getProperties(id);
    // Gives the old state its complete map, which both validate and the later event rely on.
    before.setProperties(oldMap);
    PropertyMap newMap = oldMap;
    for (const auto& [key, value] : properties) newMap[key] = value;
    validate(before, oldMap, newMap);
    {
        // The entity rewrite inside the change notifies nobody: this
        // operation sends the one event, with the complete maps.
        FlagScope quiet(observerManager_.propertyUpdateInProgress);
        // The flag drops again at the end of this block, before notify runs. If the change throws,
        // the flag is still put back and no event is sent from here.
        manager.addProperties(id, properties);
    }
    // Read again because the change may have rewritten the entity, so the copy in before can't
    // stand for the new state. The map also comes from the manager, not from newMap, so the event
    // shows what was really stored.
    T after = manager.get(id);
    after.setProperties(manager.getProperties(id));
    notify(before, after);
}

// Same order as addEntityPropertiesImpl, without the storable check since no value comes in. A key
// that isn't there is no special case: erase does nothing, validate gets two equal maps, and the
// removal and the event still go ahead.
template <class T, class M>
void DataManager::removeEntityPropertyImpl(int64_t id, const std::string& key, M& manager,
                                           const Validate<T>& validate, const Notify<T>& notify) const {
    checkWritable();
    T before = manager.get(id);
    const PropertyMap oldMap = manager.getProperties(id);
    before.setProperties(oldMap);
    PropertyMap newMap = oldMap;
    newMap.erase(key);
    validate(before, oldMap, newMap);
    {
        FlagScope quiet(observerManager_.propertyUpdateInProgress);
        manager.removeProperty(id, key);
    }
    T after = manager.get(id);
    after.setProperties(manager.getProperties(id));
    notify(before, after);
}

// required runs while the arguments are built, so an uninitialized data manager is reported before
// the read-only check inside the shared routine. Node must be named explicitly, because a lambda
// gives the compiler nothing to deduce T from; the manager's type is deduced.
void DataManager::addNodeProperties(int64_t nodeId, const PropertyMap& properties) const {
    addEntityPropertiesImpl<Node>(
        nodeId, properties, required(nodeManager_),
        [this](const Node& node, const PropertyMap& oldMap, const PropertyMap& newMap) {
            observerManager_.validateNodeUpdate(node, oldMap, newMap);
        },
        [this](const Node& before, const Node& after) { observerManager_.notifyNodeUpdated(before, after); });
}

void DataManager::addEdgeProperties(int64_t edgeId, const PropertyMap& properties) const {
    addEntityPropertiesImpl<Edge>(
        edgeId, properties, required(edgeManager_),
        [this](const Edge& edge, const PropertyMap& oldMap, const PropertyMap& newMap) {
            observerManager_.validateEdgeUpdate(edge, oldMap, newMap);
        },
        [this](const Edge& before, const Edge& after) { observerManager_.notifyEdgeUpdated(before, after); });
}

void DataManager::removeNodeProperty(int64_t nodeId, const std::string& key) const {
    removeEntityPropertyImpl<Node>(
        nodeId, key, required(nodeManager_),
        [this](const Node& node, const PropertyMap& oldMap, const PropertyMap& newMap) {
            observerManager_.validateNodeUpdate(node, oldMap, newMap);
        },
        [this](const Node& before, const Node& after) { observerManager_.notifyNodeUpdated(before, after); });
}

void DataManager::removeEdgeProperty(int64_t edgeId, const std::string& key) const {
    removeEntityPropertyImpl<Edge>(
        edgeId, key, required(edgeManager_),
        [this](const Edge& edge, const PropertyMap& oldMap, const PropertyMap& newMap) {
            observerManager_.validateEdgeUpdate(edge, oldMap, newMap);
        },
        [this](const Edge& before, const Edge& after) { observerManager_.notifyEdgeUpdated(before, after); });
}

// Lookup by id throws without its manager, whereas the overload taking a Node answers with an
// empty map when there is no property manager.
PropertyMap DataManager::getNodeProperties(int64_t nodeId) const { return required(nodeManager_).getProperties(nodeId); }

PropertyMap DataManager::getEdgeProperties(int64_t edgeId) const { return required(edgeManager_).getProperties(edgeId); }

PropertyMap DataManager::getNodeProperties(const Node& node) const {
    const std::shared_ptr<PropertyManager>& properties = getPropertyManager();
    return properties ? properties->getEntityPropertiesOf(node) : PropertyMap{};
}

PropertyMap DataManager::getEdgeProperties(const Edge& edge) const {
    const std::shared_ptr<PropertyManager>& properties = getPropertyManager();
    return properties ? properties->getEntityPropertiesOf(edge) : PropertyMap{};
}

namespace {

// The wanted keys of what getEntityPropertiesOf assembles: carried entries
// overlaid with those of the stored map.
template <class T>
PropertyMap selectedPropertiesOf(const DataManager& dataManager, const T& entity,
                                 const std::vector<std::string>& keys) {
    // An empty key list selects nothing; it does not mean all properties.
    if (keys.empty() || entity.getId() == 0 || !entity.isActive()) return {};
    const PropertyMap& carried = entity.getProperties();
    const int64_t storedId = entity.getPropertyEntityId();
    if (carried.empty()) {
        // The stored entries alone, handed back without a copy.
        if (storedId == 0) return {};
        if (entity.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY)
            return dataManager.getPropertyRecordEntries(storedId, keys);
        if (entity.getPropertyStorageType() == PropertyStorageType::BLOB)
            return dataManager.getBlobPropertyEntries(storedId, keys);
        // A stored id with any other storage type yields no entries.
        return {};
    }
    // Keys that aren't carried are left out rather than given a null value, and a key listed twice
    // is added once because emplace keeps the first.
    PropertyMap selected;
    for (const std::string& key : keys) {
        const auto it = carried.find(key);
        if (it != carried.end()) selected.emplace(key, it->second);
    }
    if (storedId == 0) return selected;
    PropertyMap stored;
    if (entity.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
        stored = dataManager.getPropertyRecordEntries(storedId, keys);
    } else if (entity.getPropertyStorageType() == PropertyStorageType::BLOB) {
        stored = dataManager.getBlobPropertyEntries(storedId, keys);
    }
    // Entries are carried but none was asked for, so there is nothing to overlay.
    if (selected.empty()) return stored;
    // The stored value wins. For keys {a, b, c}, carried {a:1, b:2, z:9} and stored {b:5, c:6},
    // selected starts as {a:1, b:2}; b is then overwritten and c added, giving {a:1, b:5, c:6}.
    for (auto& [key, value] : stored) {
        const auto it = selected.find(key);
        if (it != selected.end()) {
            it->second = std::move(value);
        } else {
            selected.emplace(key, std::move(value));
        }
    }
    return selected;
}

}  // namespace

PropertyMap DataManager::getNodeProperties(const Node& node, const std::vector<std::string>& keys) const {
    return selectedPropertiesOf(*this, node, keys);
}

PropertyMap DataManager::getEdgeProperties(const Edge& edge, const std::vector<std::string>& keys) const {
    return selectedPropertiesOf(*this, edge, keys);
}

// Loads the property record through loadEntityDirect, but blobs still go through the property
// manager, so only a node with blob storage needs that manager to be set.
PropertyMap DataManager::getNodePropertiesDirect(const Node& node) const {
    if (node.getId() == 0 || !node.isActive()) return {};
    PropertyMap result = node.getProperties();
    const int64_t storedId = node.getPropertyEntityId();
    if (storedId == 0) return result;
    if (node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
        const Property record = loadEntityDirect<Property>(storedId);
        // Id 0 marks a record that did not read back; the carried entries are then the whole
        // answer.
        if (record.getId() != 0) {
            for (const auto& [key, value] : record.getProperties()) result[key] = value;
        }
    } else if (node.getPropertyStorageType() == PropertyStorageType::BLOB) {
        for (auto& [key, value] : required(propertyManager_).getPropertiesFromBlob(storedId)) {
            result[key] = std::move(value);
        }
    }
    return result;
}

// records is keyed by property record id, not by node id: a node whose property entity id is 40 is
// looked up under 40. A record absent from the map is not loaded here, so the caller has to supply
// it or gets the carried entries alone.
PropertyMap DataManager::getNodePropertiesFromMap(const Node& node,
                                                  const std::unordered_map<int64_t, Property>& records) const {
    if (node.getId() == 0 || !node.isActive()) return {};
    PropertyMap result = node.getProperties();
    const int64_t storedId = node.getPropertyEntityId();
    if (storedId == 0) return result;
    if (node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
        const auto it = records.find(storedId);
        if (it != records.end() && it->second.getId() != 0) {
            for (const auto& [key, value] : it->second.getProperties()) result[key] = value;
        }
    } else if (node.getPropertyStorageType() == PropertyStorageType::BLOB) {
        for (auto& [key, value] : required(propertyManager_).getPropertiesFromBlob(storedId)) {
            result[key] = std::move(value);
        }
    }
    return result;
}

// Forwards to the property manager only; the validation and the event belong to
// removeEntityPropertyImpl. T appears in no parameter, so callers must name it.
template <class T>
void DataManager::removeEntityProperty(int64_t id, const std::string& key) const {
    required(propertyManager_).removeEntityProperty<T>(id, key);
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A further entity type needs its own line.
template void DataManager::removeEntityProperty<Node>(int64_t, const std::string&) const;
template void DataManager::removeEntityProperty<Edge>(int64_t, const std::string&) const;

// Validate and Notify are mere aliases of std::function types, so these signatures match a
// declaration that spells the types out.
template void DataManager::addEntityPropertiesImpl<Node, NodeManager>(int64_t, const PropertyMap&, NodeManager&,
                                                                      const Validate<Node>&,
                                                                      const Notify<Node>&) const;
template void DataManager::addEntityPropertiesImpl<Edge, EdgeManager>(int64_t, const PropertyMap&, EdgeManager&,
                                                                      const Validate<Edge>&,
                                                                      const Notify<Edge>&) const;
template void DataManager::removeEntityPropertyImpl<Node, NodeManager>(int64_t, const std::string&, NodeManager&,
                                                                       const Validate<Node>&,
                                                                       const Notify<Node>&) const;
template void DataManager::removeEntityPropertyImpl<Edge, EdgeManager>(int64_t, const std::string&, EdgeManager&,
                                                                       const Validate<Edge>&,
                                                                       const Notify<Edge>&) const;

}  // namespace graph::storage
