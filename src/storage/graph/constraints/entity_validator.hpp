#pragma once

#include <vector>

#include "core/property_value.hpp"

namespace graph {
class Node;
class Edge;
}  // namespace graph

namespace graph::storage::constraints {

// Asked before a node or edge is written; rejects the write by throwing,
// and the exception reaches the writer's caller unchanged with nothing of
// the entity stored. Unoverridden checks accept everything.
class IEntityValidator {
public:
    virtual ~IEntityValidator() = default;

    virtual void validateNodeInsert(const Node& /*node*/, const PropertyMap& /*properties*/) {}
    // The node as stored, its current properties and those it is to have.
    virtual void validateNodeUpdate(const Node& /*node*/, const PropertyMap& /*oldProperties*/,
                                    const PropertyMap& /*newProperties*/) {}
    // Never called by the storage layer.
    virtual void validateNodeDelete(const Node& /*node*/) {}

    virtual void validateEdgeInsert(const Edge& /*edge*/, const PropertyMap& /*properties*/) {}
    virtual void validateEdgeUpdate(const Edge& /*edge*/, const PropertyMap& /*oldProperties*/,
                                    const PropertyMap& /*newProperties*/) {}
    // Never called by the storage layer.
    virtual void validateEdgeDelete(const Edge& /*edge*/) {}

    // A batch about to be stored at once, after each of its entities passed
    // its own insert check. None is stored yet, so a validator that
    // compares entities compares them with each other here.
    virtual void validateNodesInsert(const std::vector<Node>& /*nodes*/) {}
    virtual void validateEdgesInsert(const std::vector<Edge>& /*edges*/) {}
    // A record update that gives a stored node labels it did not carry;
    // properties are the node's stored ones, which its new labels' rules
    // must now hold.
    virtual void validateNodeLabelsGained(const Node& /*before*/, const Node& /*after*/,
                                          const PropertyMap& /*properties*/) {}
    // A record update that gives a stored edge another type; properties are
    // the edge's stored ones, which the new type's rules must now hold.
    virtual void validateEdgeTypeChanged(const Edge& /*before*/, const Edge& /*after*/,
                                         const PropertyMap& /*properties*/) {}
};

}  // namespace graph::storage::constraints
