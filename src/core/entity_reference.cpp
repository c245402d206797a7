/*
 * Builds a reference from a shared node or edge, refusing null and taking the id from the entity
 * before keeping it.
 */
#include "core/entity_reference.hpp"

#include <stdexcept>
#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"

namespace graph {

EntityReference::EntityReference(std::shared_ptr<const Node> node) : kind_(EntityType::Node), id_(0) {
    if (!node) throw std::logic_error("EntityReference: no node given.");
    // Must come before the move below, which leaves node empty.
    id_ = node->getId();
    entity_ = std::move(node);
}

EntityReference::EntityReference(std::shared_ptr<const Edge> edge) : kind_(EntityType::Edge), id_(0) {
    if (!edge) throw std::logic_error("EntityReference: no edge given.");
    id_ = edge->getId();
    entity_ = std::move(edge);
}

} // namespace graph
