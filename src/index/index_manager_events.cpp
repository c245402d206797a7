/*
 * Answers id lookups from the label, property and composite indexes and keeps those indexes and
 * the vector indexes in step with node and edge events. A lookup bumps one counter, asks the node
 * or edge manager's index, and bumps a second counter when ids come back. A node event goes to the
 * node manager first, then to the composite entries, then to the vector indexes under each of the
 * node's labels; an edge event ends at the edge manager. Composite entries are found again by
 * rebuilding their values from the node, so removals need the node as it was when indexed.
 */
#include <algorithm>
#include <map>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/entity_type_index_manager.hpp"
#include "index/index_manager.hpp"
#include "index/index_write_scope.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/logger.hpp"
#include "vector/vector_index_manager.hpp"

namespace graph::query::indexes {

// --- Lookups -------------------------------------------------------------------------------

std::vector<int64_t> IndexManager::counted(std::vector<int64_t> ids) const {
    // A hit is a lookup that returned at least one id: an answer of three ids adds one hit, not
    // three, and an empty answer moves the lookup count alone.
    if (!ids.empty()) hitCount.add();
    return ids;
}

std::vector<int64_t> IndexManager::findNodeIdsByLabel(const std::string& label) const {
    log::Log::debug("IndexManager::findNodeIdsByLabel - label: {}", label);
    lookupCount.add();
    return counted(nodeIndexManager->getLabelIndex()->findNodes(label));
}

std::vector<int64_t> IndexManager::findNodeIdsByProperty(const std::string& key, const PropertyValue& value) const {
    log::Log::debug("IndexManager::findNodeIdsByProperty - key: {}", key);
    lookupCount.add();
    return counted(nodeIndexManager->getPropertyIndex()->findExactMatch(key, value));
}

// Fills the caller's vector instead of returning one, so it cannot pass through counted() and has
// to count its hit itself.
void IndexManager::findNodeIdsByProperty(const std::string& key, const PropertyValue& value,
                                         std::vector<int64_t>& ids) const {
    log::Log::debug("IndexManager::findNodeIdsByProperty - key: {}", key);
    lookupCount.add();
    nodeIndexManager->getPropertyIndex()->findExactMatch(key, value, ids);
    if (!ids.empty()) hitCount.add();
}

std::vector<int64_t> IndexManager::findNodeIdsByPropertyRange(const std::string& key, const PropertyValue& lower,
                                                              const PropertyValue& upper) const {
    log::Log::debug("IndexManager::findNodeIdsByPropertyRange - key: {}", key);
    lookupCount.add();
    return counted(nodeIndexManager->getPropertyIndex()->findRange(key, lower, upper));
}

// The values pair with the keys by position, and the keys belong in the order of the index
// definition, because entries are stored with their values in that order.
std::vector<int64_t> IndexManager::findNodeIdsByCompositeIndex(const std::vector<std::string>& keys,
                                                               const std::vector<PropertyValue>& values) const {
    log::Log::debug("IndexManager::findNodeIdsByCompositeIndex");
    lookupCount.add();
    return counted(nodeIndexManager->getPropertyIndex()->findCompositeExact(keys, values));
}

// The edge manager's label index is keyed by edge type, so findNodes here returns edge ids.
std::vector<int64_t> IndexManager::findEdgeIdsByType(const std::string& type) const {
    log::Log::debug("IndexManager::findEdgeIdsByType - type: {}", type);
    lookupCount.add();
    return counted(edgeIndexManager->getLabelIndex()->findNodes(type));
}

std::vector<int64_t> IndexManager::findEdgeIdsByProperty(const std::string& key, const PropertyValue& value) const {
    log::Log::debug("IndexManager::findEdgeIdsByProperty - key: {}", key);
    lookupCount.add();
    return counted(edgeIndexManager->getPropertyIndex()->findExactMatch(key, value));
}

// --- Composite maintenance ---------------------------------------------------------------

namespace {

// The values of the keys in order; false when one is missing or null.
bool compositeValues(const PropertyMap& properties, const std::vector<std::string>& keys,
                     std::vector<PropertyValue>& values) {
    // Callers reuse one vector over several definitions or nodes, so the values of the previous
    // round must go first. After a false return it may hold a partial list: for keys a, b, c with
    // b null it holds the value of a alone, and must not be used.
    values.clear();
    values.reserve(keys.size());
    for (const std::string& key : keys) {
        const auto it = properties.find(key);
        // A node lacking one key has no entry at all in that composite index. Adding and removing
        // share this test, so a removal looks only for entries that an addition would have made.
        if (it == properties.end() || it->second.isNull()) return false;
        values.push_back(it->second);
    }
    return true;
}

} // namespace

// The definitions come from the property index, which holds exactly the
// composite indexes that have trees.
void IndexManager::updateCompositeIndexForNode(const Node& node) const {
    if (node.getProperties().empty()) return;
    const auto property = nodeIndexManager->getPropertyIndex();
    std::vector<PropertyValue> values;
    // Labels play no part here: a node holding every key of a definition is entered whatever
    // labels it carries.
    for (const auto& [name, keys] : property->getCompositeDefinitions()) {
        if (compositeValues(node.getProperties(), keys, values)) property->addCompositeEntry(node.getId(), keys, values);
    }
}

// Rebuilds the entries from the properties of the node passed in. After a change that must be the
// old state, since the new values would point at different entries and leave the old ones behind.
void IndexManager::removeCompositeIndexForNode(const Node& node) const {
    if (node.getProperties().empty()) return;
    const auto property = nodeIndexManager->getPropertyIndex();
    std::vector<PropertyValue> values;
    for (const auto& [name, keys] : property->getCompositeDefinitions()) {
        if (compositeValues(node.getProperties(), keys, values)) {
            property->removeCompositeEntry(node.getId(), keys, values);
        }
    }
}

// A vector index is defined over one label; a node feeds it under any of
// its labels.
std::vector<std::string> IndexManager::labelNames(const Node& node) const {
    std::vector<std::string> names;
    for (const int64_t token : node.getLabelIds()) {
        // A zero token stands for no label and is skipped, so no name is resolved for it.
        if (token != 0) names.push_back(dataManager->resolveTokenName(token));
    }
    return names;
}

// --- Entity events -------------------------------------------------------------------------
// Each runs inside the observer manager's notification, which holds its
// mutex; IndexWriteScope keeps automatic flushes away for the whole event.

void IndexManager::onNodeAdded(const Node& node) {
    IndexWriteScope scope;
    nodeIndexManager->onEntityAdded(node);
    updateCompositeIndexForNode(node);
    for (const std::string& label : labelNames(node)) vectorIndexManager->updateIndex(node, label, node.getProperties());
}

void IndexManager::onNodesAdded(const std::vector<Node>& nodes) {
    IndexWriteScope scope;
    nodeIndexManager->onEntitiesAdded(nodes);
    if (nodes.empty()) return;
    // One batch per composite index: a pass over its leaves instead of one
    // descent per node.
    const auto property = nodeIndexManager->getPropertyIndex();
    // Nodes without all the keys drop out of the batch: for an index on a and b, three nodes of
    // which one has no b give two entries.
    for (const auto& [name, keys] : property->getCompositeDefinitions()) {
        std::vector<std::pair<int64_t, std::vector<PropertyValue>>> entries;
        std::vector<PropertyValue> values;
        for (const Node& node : nodes) {
            if (!node.getProperties().empty() && compositeValues(node.getProperties(), keys, values)) {
                entries.emplace_back(node.getId(), values);
            }
        }
        property->addCompositeBatch(keys, entries);
    }
    // Vector indexes take list values only: other nodes are not copied.
    std::map<std::string, std::vector<std::pair<Node, PropertyMap>>> byLabel;
    for (const Node& node : nodes) {
        // Having no label is the cheaper test and comes first; only labelled nodes have their
        // properties searched for a list.
        if (node.getLabelCount() == 0 ||
            std::ranges::none_of(node.getProperties(),
                                 [](const auto& entry) { return entry.second.getType() == PropertyType::LIST; })) {
            continue;
        }
        // A node with two labels is copied into both groups, because each label's vector indexes
        // get their own batch.
        for (const std::string& name : labelNames(node)) byLabel[name].emplace_back(node, node.getProperties());
    }
    for (const auto& [name, list] : byLabel) vectorIndexManager->updateIndexBatch(list, name);
}

void IndexManager::onNodeUpdated(const Node& oldNode, const Node& newNode) {
    IndexWriteScope scope;
    // The node manager is told of every update, including those that the comparison below finds
    // irrelevant to composite and vector entries.
    nodeIndexManager->onEntityUpdated(oldNode, newNode);
    // Edge linking rewrites a node's chain heads only: same labels and map
    // leave every composite and vector entry as it is.
    if (std::ranges::equal(oldNode.labelIdSpan(), newNode.labelIdSpan()) &&
        oldNode.getProperties() == newNode.getProperties()) {
        return;
    }
    // Old entries must go before new ones are added. When only the labels changed, both states
    // give the same composite values, and removing last would delete the entry just written.
    removeCompositeIndexForNode(oldNode);
    updateCompositeIndexForNode(newNode);
    const std::vector<std::string> labels = labelNames(newNode);
    // Only labels the node has lost are removed by name; those it keeps are refreshed below. Going
    // from labels A and B to B and C removes A, then updates B and C.
    for (const std::string& label : labelNames(oldNode)) {
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
            vectorIndexManager->removeIndex(newNode.getId(), label);
        }
    }
    // Kept labels are updated too, since the properties may have changed while the labels did not.
    for (const std::string& label : labels) vectorIndexManager->updateIndex(newNode, label, newNode.getProperties());
}

// The node must still carry its labels and properties as last indexed: they are what leads to its
// composite and vector entries.
void IndexManager::onNodeDeleted(const Node& node) {
    IndexWriteScope scope;
    nodeIndexManager->onEntityDeleted(node);
    removeCompositeIndexForNode(node);
    for (const std::string& label : labelNames(node)) vectorIndexManager->removeIndex(node.getId(), label);
}

// Composite indexes are refused for edges and vector indexes are fed by nodes alone, so this and
// the other edge events need only the write scope and the edge manager.
void IndexManager::onEdgeAdded(const Edge& edge) {
    IndexWriteScope scope;
    edgeIndexManager->onEntityAdded(edge);
}

void IndexManager::onEdgesAdded(const std::vector<Edge>& edges) {
    IndexWriteScope scope;
    edgeIndexManager->onEntitiesAdded(edges);
}

void IndexManager::onEdgeUpdated(const Edge& oldEdge, const Edge& newEdge) {
    IndexWriteScope scope;
    edgeIndexManager->onEntityUpdated(oldEdge, newEdge);
}

void IndexManager::onEdgeDeleted(const Edge& edge) {
    IndexWriteScope scope;
    edgeIndexManager->onEntityDeleted(edge);
}

} // namespace graph::query::indexes
