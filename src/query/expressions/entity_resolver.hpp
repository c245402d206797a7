#pragma once

#include <memory>
#include <string>

#include "core/property_value.hpp"

namespace graph {
class Node;
class Edge;
}  // namespace graph
namespace graph::storage {
class DataManager;
}
namespace graph::query::execution {
class Record;
}

namespace graph::query::expressions {

// Node and relationship references inside values are read as the entity is
// now: through the data manager when there is one and it still holds the
// entity live, otherwise as the reference holds it (so an entity deleted
// earlier in the statement reads as its binding did).

// The current node or relationship; null for a reference of the other kind.
std::shared_ptr<const Node> currentNode(const EntityReference& reference, storage::DataManager* dataManager);
std::shared_ptr<const Edge> currentEdge(const EntityReference& reference, storage::DataManager* dataManager);

// The entity's property map as it is now.
PropertyMap currentProperties(const EntityReference& reference, storage::DataManager* dataManager);

// Every reference inside value, at any depth, replaced by one holding the
// current entity; values without references are left untouched.
void refreshReferences(PropertyValue& value, storage::DataManager* dataManager);

// A path element (a map with "_type" "node" or "relationship" and an
// integer "_id") as a reference to that entity as it is now; the element
// itself when there is no data manager, the map is no such element, or the
// entity is no longer stored.
PropertyValue pathElementEntity(const PropertyValue& element, storage::DataManager* dataManager);

// Binds value under name: a node or relationship reference as the current
// entity, so that it is again a node or relationship for patterns, writes
// and functions; any other value as a value.
void bindValue(execution::Record& record, const std::string& name, PropertyValue&& value,
               storage::DataManager* dataManager);
// The same for a value that stays its owner's: copied once, into the record.
void bindValue(execution::Record& record, const std::string& name, const PropertyValue& value,
               storage::DataManager* dataManager);

}  // namespace graph::query::expressions
