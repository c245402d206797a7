/*
 * Finds paths of minHops to maxHops edges from a source node by depth-first search, one input row
 * at a time. The stack holds the current path, a frame per node; next expands the top frame, emits
 * its path if the length fits, then pushes one neighbor or pops. A path therefore goes out before
 * its extensions. An edge is used once per path, while a node may recur. The stack survives
 * between calls, so a full batch can return in mid-search and the next call resumes there.
 */
#include "query/execution/operators/var_length_traversal_operator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/edge.hpp"
#include "query/execution/operators/traversal_operator.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {


bool isGeneratedName(const std::string& name) { return name.rfind("__anon_", 0) == 0; }

}  // namespace

VarLengthTraversalOperator::VarLengthTraversalOperator(std::shared_ptr<storage::DataManager> dataManager,
                                                       std::unique_ptr<PhysicalOperator> child,
                                                       std::string sourceVariable, std::string targetVariable,
                                                       std::string edgeType, int32_t minHops, int32_t maxHops,
                                                       std::string direction, std::string edgeVariable,
                                                       std::optional<std::vector<std::string>> targetKeys,
                                                       std::optional<std::vector<std::string>> edgeKeys)
    : dataManager(std::move(dataManager)),
      child(std::move(child)),
      sourceVariable(std::move(sourceVariable)),
      targetVariable(std::move(targetVariable)),
      edgeType(std::move(edgeType)),
      minHops(minHops),
      maxHops(maxHops),
      direction(std::move(direction)),
      edgeVariable(std::move(edgeVariable)),
      targetKeys(std::move(targetKeys)),
      edgeKeys(std::move(edgeKeys)) {
    // Without a name of its own, the relationship list carries only the type marker and id of each
    // edge, and no edge properties are read. The test goes through this because the parameter has
    // been moved from.
    edgeProperties = !this->edgeVariable.empty() && !isGeneratedName(this->edgeVariable);
}

void VarLengthTraversalOperator::open() {
    if (child) child->open();
    if (edgeType.empty()) {
        edgeTypeId = 0;
    } else {
        const int64_t token = typeLookup_.resolve(*dataManager, edgeType);
        // 0 turns the type filter off, so a name that resolves to nothing needs another number: -1
        // keeps the filter on.
        edgeTypeId = token == 0 ? -1 : token;
    }
    stack.clear();
    inputBatch.reset();
    inputIndex = 0;
    inputExhausted = false;
}

void VarLengthTraversalOperator::setDistinctEdges(std::vector<std::string> names) {
    distinctEdges = std::move(names);
}

// An undirected walk over edge 9 from a to b cannot return over 9, but may reach a again over
// another edge.
bool VarLengthTraversalOperator::onPath(int64_t edgeId) const {
    // Paths are at most maxHops long: a scan beats a hash set here.
    for (const DFSFrame& frame : stack) {
        if (frame.viaEdge == edgeId) return true;
    }
    return false;
}

void VarLengthTraversalOperator::expand(DFSFrame& frame) {
    frame.expanded = true;
    frame.nextNeighbor = 0;
    // A frame at the depth limit never descends: its edges are not needed.
    if (frame.depth >= maxHops) return;
    for (const Edge& edge : dataManager->findEdgesByNode(frame.nodeId, direction)) {
        if (edgeTypeId != 0 && edge.getTypeId() != edgeTypeId) continue;
        // The end that is not this node: an edge from 3 to 5 gives 5 when seen from 3, and 3 when
        // seen from 5. A self-loop gives the node itself.
        const int64_t other =
            edge.getSourceNodeId() != frame.nodeId ? edge.getSourceNodeId() : edge.getTargetNodeId();
        frame.neighbors.push_back({edge.getId(), other});
    }
    if (queryContext != nullptr) queryContext->checkGuard(guardWork(frame.neighbors.size()));
}

PropertyValue VarLengthTraversalOperator::relationshipsOfPath() {
    PropertyValue::List relationships;
    relationships.reserve(stack.size());
    // Frame 0 is the start node, reached by no edge, so a path of zero hops gives an empty list.
    for (size_t i = 1; i < stack.size(); ++i) {
        DFSFrame& frame = stack[i];
        // The map is kept in its frame, so paths that share their first edges build it once.
        if (!frame.relationship.holds<PropertyValue::Map>()) {
            PropertyValue::Map map;
            if (edgeProperties && edgeKeys) {
                // An empty key list means no property is wanted and saves the read; no key list at
                // all means all properties.
                if (!edgeKeys->empty()) {
                    map = dataManager->getEdgeProperties(dataManager->getEdge(frame.viaEdge), *edgeKeys);
                }
            } else if (edgeProperties) {
                map = dataManager->getEdgeProperties(frame.viaEdge);
            }
            // Written last: an edge property of the same name must not replace them.
            map["_type"] = PropertyValue("relationship");
            map["_id"] = PropertyValue(frame.viaEdge);
            frame.relationship = PropertyValue(std::move(map));
        }
        relationships.push_back(frame.relationship);
    }
    return PropertyValue(std::move(relationships));
}

// Must be called with the frame on top of the stack, since relationshipsOfPath takes the whole
// stack as the path.
void VarLengthTraversalOperator::emit(DFSFrame& frame, std::vector<Record>& output) {
    // Only the row is withheld; the search still goes through this node to longer paths.
    if (boundTargetId != 0 && frame.nodeId != boundTargetId) return;
    // Just the start frame comes here without its node; next fills in the others.
    if (!frame.nodeLoaded) {
        frame.node = dataManager->getNode(frame.nodeId);
        frame.nodeLoaded = true;
    }
    if (!frame.node.isActive()) return;
    // A frame emits once: its node moves into the row.
    Node node = std::move(frame.node);
    // Read this late so that nodes merely passed through cost no property read.
    node.setProperties(targetKeys ? dataManager->getNodeProperties(node, *targetKeys)
                                  : dataManager->getNodeProperties(node));
    Record extended = currentRecord;
    extended.setNode(targetVariable, std::move(node));
    if (!edgeVariable.empty()) extended.setValue(edgeVariable, relationshipsOfPath());
    output.push_back(std::move(extended));
}

int32_t VarLengthTraversalOperator::depthLimit() const {
    return queryContext != nullptr && queryContext->maxVarLengthDepth > 0 ? queryContext->maxVarLengthDepth : 0;
}

// Reached only when an unused edge to an active node leads past the limit: with a limit of 5, a
// path of 5 hops that cannot go on is no error.
void VarLengthTraversalOperator::throwDepthLimit() const {
    const std::string limit = std::to_string(depthLimit());
    throw std::runtime_error("The variable-length pattern from " + sourceVariable + " reaches paths longer than " +
                             limit + " hops, the limit set by \"query.max_var_length_depth\"; write an upper "
                             "bound of at most " + limit + " or raise the setting.");
}

void VarLengthTraversalOperator::pushStart(int64_t nodeId) {
    DFSFrame start;
    start.nodeId = nodeId;
    stack.push_back(std::move(start));
}

RecordBatch VarLengthTraversalOperator::next() {
    std::vector<Record> output;
    output.reserve(kBatchSize);
    for (;;) {
        while (!stack.empty()) {
            // Checked before the top frame is touched, so nothing is lost or repeated when the
            // next call resumes.
            if (output.size() >= kBatchSize) return output;
            if (queryContext != nullptr) queryContext->checkGuard();
            // A deque keeps references to its elements across push_back.
            DFSFrame& top = stack.back();
            if (!top.expanded) expand(top);
            // From a, along edges a to b and b to c with 1 to 2 hops, a is skipped, b goes out at
            // depth 1 and c at depth 2. The emitted flag is needed because a frame comes back to
            // the top when the one above it is popped.
            if (!top.emitted && top.depth >= minHops && top.depth <= maxHops) {
                top.emitted = true;
                emit(top, output);
            }
            bool descended = false;
            while (top.depth < maxHops && top.nextNeighbor < top.neighbors.size()) {
                // The index moves on even when the hop is refused, so a frame that comes back to
                // the top continues with the next one.
                const DFSFrame::Hop hop = top.neighbors[top.nextNeighbor++];
                if (onPath(hop.edgeId)) continue;
                if (std::find(excludedEdges.begin(), excludedEdges.end(), hop.edgeId) != excludedEdges.end()) continue;
                Node node = dataManager->getNode(hop.nodeId);
                if (!node.isActive()) continue;
                // A longer path exists: stopping here would answer short.
                if (depthLimit() != 0 && top.depth >= depthLimit()) throwDepthLimit();
                DFSFrame frame;
                frame.nodeId = hop.nodeId;
                frame.depth = top.depth + 1;
                frame.viaEdge = hop.edgeId;
                frame.node = std::move(node);
                frame.nodeLoaded = true;
                stack.push_back(std::move(frame));
                descended = true;
                break;
            }
            // Taking the frame off also frees its edge for other paths.
            if (!descended) stack.pop_back();
        }
        if (output.size() >= kBatchSize) return output;

        if (inputBatch && inputIndex < inputBatch->size()) {
            // The batch is ours and its row is not read again.
            currentRecord = std::move((*inputBatch)[inputIndex++]);
            const Node* source = currentRecord.findNode(sourceVariable);
            if (source == nullptr) continue;
            // A target the row binds already is where the paths must end.
            // An anonymous target ("") is never a condition: the row's "" is
            // the previous anonymous node, often this hop's own source.
            const Node* boundTarget = targetVariable.empty() ? nullptr : currentRecord.findNode(targetVariable);
            boundTargetId = boundTarget != nullptr ? boundTarget->getId() : 0;
            // The excluded edges and the bound target belong to one input row, so both are set
            // before its start frame goes on the stack.
            TraversalOperator::boundEdgeIds(currentRecord, distinctEdges, excludedEdges);
            pushStart(source->getId());
            continue;
        }
        // Rows may still have to go out after the input ends; the flag keeps later calls from
        // asking the child again.
        if (inputExhausted) break;
        inputBatch = child->next();
        inputIndex = 0;
        if (!inputBatch) {
            inputExhausted = true;
            break;
        }
    }
    if (output.empty()) return std::nullopt;
    return output;
}

void VarLengthTraversalOperator::close() {
    if (child) child->close();
    // inputExhausted is left as it is, for open to reset.
    stack = {};
    inputBatch.reset();
    currentRecord.clear();
    boundTargetId = 0;
    excludedEdges.clear();
}

std::vector<std::string> VarLengthTraversalOperator::getOutputVariables() const {
    std::vector<std::string> names = child->getOutputVariables();
    names.push_back(targetVariable);
    if (!edgeVariable.empty()) names.push_back(edgeVariable);
    return names;
}

std::string VarLengthTraversalOperator::toString() const {
    // Direction and edge type do not show: the arrow is printed the same way for all directions.
    return "VarLengthTraversal(" + sourceVariable + " -[*" + std::to_string(minHops) + ".." +
           std::to_string(maxHops) + "]-> " + targetVariable + ")";
}

std::vector<PhysicalOperator*> VarLengthTraversalOperator::getChildren() const {
    if (!child) return {};
    return {child.get()};
}

}  // namespace graph::query::execution::operators
