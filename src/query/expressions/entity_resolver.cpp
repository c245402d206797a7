/*
 * Turns entity references held in values into the entities as they are stored now, and binds them
 * in records. The lookups for nodes and edges share one pattern: fetch by id, accept the result if
 * it has that id and is active, attach its properties, and otherwise fall back on what the caller
 * already had. The refreshing and binding functions build on these lookups, while path elements
 * repeat the pattern because they start from a map instead of a reference.
 */
#include "query/expressions/entity_resolver.hpp"

#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "query/execution/record.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::expressions {

// Each successful lookup returns a new object, a snapshot that later writes to the store do not
// change.
std::shared_ptr<const Node> currentNode(const EntityReference& reference, storage::DataManager* dataManager) {
    if (!reference.isNode()) return nullptr;
    if (dataManager != nullptr) {
        Node stored = dataManager->getNode(reference.getId());
        // The fetch returns a Node by value, with no null to signal a miss, so the id and the
        // active flag tell whether the entity is still live.
        if (stored.getId() == reference.getId() && stored.isActive()) {
            // Properties are fetched separately and must be attached now, since the shared object
            // is const once made.
            stored.setProperties(dataManager->getNodeProperties(stored));
            return std::make_shared<const Node>(std::move(stored));
        }
    }
    return reference.node();
}

std::shared_ptr<const Edge> currentEdge(const EntityReference& reference, storage::DataManager* dataManager) {
    if (!reference.isEdge()) return nullptr;
    if (dataManager != nullptr) {
        Edge stored = dataManager->getEdge(reference.getId());
        if (stored.getId() == reference.getId() && stored.isActive()) {
            stored.setProperties(dataManager->getEdgeProperties(stored));
            return std::make_shared<const Edge>(std::move(stored));
        }
    }
    return reference.edge();
}

// A reference that is not a node is treated as an edge. When neither the store nor the reference
// yields an entity, the result is an empty map.
PropertyMap currentProperties(const EntityReference& reference, storage::DataManager* dataManager) {
    if (reference.isNode()) {
        const auto node = currentNode(reference, dataManager);
        return node ? node->getProperties() : PropertyMap();
    }
    const auto edge = currentEdge(reference, dataManager);
    return edge ? edge->getProperties() : PropertyMap();
}

void refreshReferences(PropertyValue& value, storage::DataManager* dataManager) {
    // Spares values without references the copying of whole lists and maps below.
    if (!value.containsEntity()) return;
    if (value.isEntity()) {
        const auto& reference = value.get<EntityReference>();
        // The new value is complete before the assignment replaces the old one, which the local
        // reference still points into.
        value = reference.isNode() ? PropertyValue(EntityReference(currentNode(reference, dataManager)))
                                   : PropertyValue(EntityReference(currentEdge(reference, dataManager)));
        return;
    }
    // Rebuilt rather than changed in place: the accessors give const views.
    if (value.holds<PropertyValue::List>()) {
        PropertyValue::List list = value.get<PropertyValue::List>();
        // Recursion reaches nested containers: in [1, [node]] the 1 returns at once, while the
        // inner list is rebuilt with the current node.
        for (PropertyValue& element : list) refreshReferences(element, dataManager);
        value = PropertyValue(std::move(list));
    } else if (value.holds<PropertyValue::Map>()) {
        PropertyValue::Map map = value.get<PropertyValue::Map>();
        for (auto& entry : map) refreshReferences(entry.second, dataManager);
        value = PropertyValue(std::move(map));
    }
}

PropertyValue pathElementEntity(const PropertyValue& element, storage::DataManager* dataManager) {
    if (dataManager == nullptr || !element.holds<PropertyValue::Map>()) return element;
    const auto& map = element.get<PropertyValue::Map>();
    const auto type = map.find("_type");
    const auto id = map.find("_id");
    // Both keys must be present and the id an integer before get is called on it.
    if (type == map.end() || id == map.end() || !id->second.holds<int64_t>()) return element;
    const int64_t wanted = id->second.get<int64_t>();
    if (type->second == PropertyValue("node")) {
        Node stored = dataManager->getNode(wanted);
        // There is no reference to fall back on here, so a map for node 7 comes back unchanged
        // once node 7 is gone.
        if (stored.getId() != wanted || !stored.isActive()) return element;
        stored.setProperties(dataManager->getNodeProperties(stored));
        return PropertyValue(EntityReference(std::make_shared<const Node>(std::move(stored))));
    }
    if (type->second == PropertyValue("relationship")) {
        Edge stored = dataManager->getEdge(wanted);
        if (stored.getId() != wanted || !stored.isActive()) return element;
        stored.setProperties(dataManager->getEdgeProperties(stored));
        return PropertyValue(EntityReference(std::make_shared<const Edge>(std::move(stored))));
    }
    return element;
}

namespace {

// True when value was an entity and is now bound as one.
bool bindEntity(execution::Record& record, const std::string& name, const PropertyValue& value,
                storage::DataManager* dataManager) {
    // Returning false leaves record and value untouched, so the caller can still store the value.
    if (!value.isEntity()) return false;
    const auto& reference = value.get<EntityReference>();
    if (reference.isNode()) {
        record.setNode(name, currentNode(reference, dataManager));
    } else {
        record.setEdge(name, currentEdge(reference, dataManager));
    }
    return true;
}

}  // namespace

void bindValue(execution::Record& record, const std::string& name, PropertyValue&& value,
               storage::DataManager* dataManager) {
    // Moving is possible at this point because bindEntity takes the value by const reference and
    // has not consumed it.
    if (!bindEntity(record, name, value, dataManager)) record.setValue(name, std::move(value));
}

void bindValue(execution::Record& record, const std::string& name, const PropertyValue& value,
               storage::DataManager* dataManager) {
    if (!bindEntity(record, name, value, dataManager)) record.setValue(name, value);
}

}  // namespace graph::query::expressions
