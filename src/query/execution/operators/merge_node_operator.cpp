/*
 * Finds or creates one node per record and binds it under the pattern's variable. next() passes
 * the child's records one by one to processMerge, or one empty record when there is no child.
 * processMerge builds the match properties, asks candidates() for ids that might fit, tests each
 * of them in full, and stores a new node if none passes. applyUpdates then runs the ON MATCH or ON
 * CREATE items against the bound node. open() comes first, since it fills the label tokens that
 * both the test and the new node use.
 */
#include "query/execution/operators/merge_node_operator.hpp"

#include <stdexcept>

#include "core/node.hpp"
#include "index/index_manager.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr const char* kClause = "MERGE";
}

MergeNodeOperator::MergeNodeOperator(
    std::shared_ptr<storage::DataManager> dataManager_, std::shared_ptr<indexes::IndexManager> indexManager_,
    std::string variable_, std::vector<std::string> labels_, PropertyMap properties_,
    std::vector<SetItem> onCreate_, std::vector<SetItem> onMatch_,
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions_)
    : dataManager(std::move(dataManager_)),
      indexManager(std::move(indexManager_)),
      variable(std::move(variable_)),
      labels(std::move(labels_)),
      properties(std::move(properties_)),
      onCreate(std::move(onCreate_)),
      onMatch(std::move(onMatch_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

void MergeNodeOperator::open() {
    executed = false;
    if (child) child->open();
    // Cleared first, so that opening again does not add the same tokens twice. The tokens keep the
    // order of labels.
    labelTokenIds.clear();
    for (const auto& label : labels) labelTokenIds.push_back(dataManager->getOrCreateTokenId(label));
}

void MergeNodeOperator::close() {
    if (child) child->close();
}

std::vector<std::string> MergeNodeOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    out.push_back(variable);
    return out;
}

std::string MergeNodeOperator::toString() const {
    std::string out = "MergeNode(" + variable + ":";
    // Labels A and B of variable n give "MergeNode(n:A:B)".
    for (size_t i = 0; i < labels.size(); ++i) out += (i ? ":" : "") + labels[i];
    return out + ")";
}

std::vector<PhysicalOperator*> MergeNodeOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

// Takes ownership and drops any earlier child. It belongs before open(), which opens the child it
// finds.
void MergeNodeOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

RecordBatch MergeNodeOperator::next() {
    if (child) {
        RecordBatch batch = child->next();
        if (!batch) return std::nullopt;
        // Each record is finished, its write included, before the next one searches, so the order
        // of the input decides which record creates a node and which may match it.
        for (Record& record : *batch) {
            if (queryContext) queryContext->checkGuard();
            processMerge(record);
        }
        return batch;
    }
    if (executed) return std::nullopt;
    Record record;
    processMerge(record);
    // Set after the work: if processMerge throws, the operator does not count as executed.
    executed = true;
    return std::vector<Record>{std::move(record)};
}

// Narrows the search without deciding it: processMerge tests state, labels and properties of every
// id it tries. The result may therefore hold too many ids, but an id left out here can lead to a
// duplicate node.
std::vector<int64_t> MergeNodeOperator::candidates(const PropertyMap& match) const {
    if (indexManager) {
        for (const auto& [key, value] : match) {
            // A value the index cannot hold (null, list, map, NaN, temporal)
            // is never found there; asking would create a duplicate.
            if (!indexes::IndexManager::canAnswerPropertyLookup(value)) continue;
            if (indexManager->hasPropertyIndex("node", key)) return indexManager->findNodeIdsByProperty(key, value);
        }
        if (!labels.empty() && indexManager->hasLabelIndex("node")) {
            // Just the first label is looked up. For labels A and B this returns the nodes of A,
            // and processMerge drops those without B.
            return indexManager->findNodeIdsByLabel(labels.front());
        }
    }
    std::vector<int64_t> ids;
    const int64_t maxId = dataManager->getIdAllocator(EntityType::Node)->getCurrentMaxId();
    // Ids start at 1, so a lower maximum means there is nothing to scan. A maximum of 3 gives 1,
    // 2, 3, whether or not those nodes are still active.
    if (maxId < 1) return ids;
    ids.reserve(static_cast<size_t>(maxId));
    for (int64_t id = 1; id <= maxId; ++id) ids.push_back(id);
    return ids;
}

void MergeNodeOperator::processMerge(Record& record) {
    const auto binding = write_support::bindingOf(record, variable, kClause);
    // A variable that already holds a node is kept as it is: no search, no new node and no SET
    // items.
    if (binding == write_support::Binding::Node) return;
    if (binding == write_support::Binding::Null) {
        throw std::runtime_error("MERGE cannot use variable '" + variable + "': it is null, not a node.");
    }
    // A fresh copy per record, because computed values depend on the record's bindings. They
    // replace constants under the same key.
    PropertyMap match(properties.begin(), properties.end());
    for (const auto& [key, expression] : propertyExpressions) {
        match.insert_or_assign(key, write_support::evaluate(*this, expression.get(), record, dataManager.get()));
    }
    for (const auto& [key, value] : match) {
        // A null is never stored, so it could only ever create duplicates.
        if (value.isNull()) {
            throw std::runtime_error("MERGE cannot match property '" + key + "' of '" + variable + "' against null.");
        }
    }

    for (int64_t id : candidates(match)) {
        if (queryContext) queryContext->checkGuard();
        Node node = dataManager->getNode(id);
        if (!node.isActive()) continue;
        bool labelled = true;
        // Every label must be present, but a token of 0 demands nothing.
        for (int64_t token : labelTokenIds) labelled = labelled && (token == 0 || node.hasLabelId(token));
        if (!labelled) continue;
        PropertyMap stored = dataManager->getNodeProperties(id);
        bool equal = true;
        // Each match key must be stored with an equal value, while extra stored keys are ignored:
        // {id: 7, name: "x"} fits a match on {id: 7}. An empty match fits any node with the
        // labels.
        for (const auto& [key, value] : match) {
            const auto it = stored.find(key);
            if (it == stored.end() || !(it->second == value)) {
                equal = false;
                break;
            }
        }
        if (!equal) continue;
        // The node is bound with its properties before applyUpdates, whose items refer to it
        // through the record.
        node.setProperties(std::move(stored));
        record.setNode(variable, node);
        applyUpdates(id, onMatch, record);
        return;
    }

    // The node starts with id 0. Labels and properties are set before addNodes so that they are
    // part of that write, and getId() is read after it.
    std::vector<Node> created(1, Node(0, 0));
    Node& node = created.front();
    write_support::addLabels(node, labelTokenIds, variable, kClause);
    const PropertyMap stored = write_support::withoutNulls(match);
    // Stored with its properties in one write, so validators see them.
    node.setProperties(stored);
    dataManager->addNodes(created);
    node.setProperties(stored);
    record.setNode(variable, node);
    applyUpdates(node.getId(), onCreate, record);
}

void MergeNodeOperator::applyUpdates(int64_t nodeId, const std::vector<SetItem>& items, Record& record) {
    (void)nodeId;  // the node is bound under variable; items name it by that
    for (const SetItem& item : items) write_support::applySetItem(*this, *dataManager, record, item, kClause);
}

}  // namespace graph::query::execution::operators
