#pragma once

#include <cstdint>
#include <memory>

#include "core/entity_type.hpp"

namespace graph {

class Node;
class Edge;

// A node or relationship held inside a query value (a list element, a map
// entry, a collected row). It is identified by its kind and id alone:
// equality and ordering look at nothing else. It also keeps the entity as
// the statement held it when the reference was made, for readers without a
// data manager and for an entity deleted since; readers with one read the
// entity again by id. It exists only while a statement runs: the value codec
// refuses it, so no property, index key or state entry ever holds one.
class EntityReference {
public:
    // Takes the entity shared; a null pointer is a logic error.
    explicit EntityReference(std::shared_ptr<const Node> node);
    explicit EntityReference(std::shared_ptr<const Edge> edge);

    // EntityType::Node or EntityType::Edge.
    EntityType getKind() const { return kind_; }
    bool isNode() const { return kind_ == EntityType::Node; }
    bool isEdge() const { return kind_ == EntityType::Edge; }
    int64_t getId() const { return id_; }

    // The entity as held; null for the other kind.
    std::shared_ptr<const Node> node() const {
        return isNode() ? std::static_pointer_cast<const Node>(entity_) : nullptr;
    }
    std::shared_ptr<const Edge> edge() const {
        return isEdge() ? std::static_pointer_cast<const Edge>(entity_) : nullptr;
    }

    bool operator==(const EntityReference& other) const { return kind_ == other.kind_ && id_ == other.id_; }
    // Nodes before relationships, then by id.
    bool operator<(const EntityReference& other) const {
        return kind_ != other.kind_ ? kind_ < other.kind_ : id_ < other.id_;
    }

private:
    // One untyped pointer, read back by kind: it keeps the reference no
    // larger than a string, so values do not grow for it.
    EntityType kind_;
    int64_t id_;
    std::shared_ptr<const void> entity_;
};

} // namespace graph
