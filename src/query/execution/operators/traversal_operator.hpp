#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/token_lookup.hpp"
#include "storage/graph/relationship_traversal.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// One hop of a pattern such as (a)-[r:KNOWS]->(b): each input row is
// extended once per matching edge of its source node, binding the edge and
// the node at its other end with their properties. One output batch per
// input batch, rows in input order and, per row, in edge-chain order.
//
// A target or edge name the input row already binds is a condition, not a
// new binding: only edges reaching that node, or that very edge, extend the
// row, which is how (a)-->(b)-->(a) closes its cycle. The empty name of an
// anonymous element is never such a condition.
//
// Under both directions a loop edge is one relationship: it extends the row
// once, though both of its node's chains hold it.
//
// Edges bound under the names given to setDistinctEdges never extend a
// row: relationships of one pattern are pairwise distinct.
//
// With target or edge keys given, only those keys of the node's or edge's
// map are read (none for an empty list), for a plan proven to read nothing
// else of it; absent, the whole map.
class TraversalOperator : public PhysicalOperator {
public:
    // direction: "out", "in", anything else both chains.
    TraversalOperator(std::shared_ptr<storage::DataManager> dataManager, std::unique_ptr<PhysicalOperator> child,
                      std::string sourceVariable, std::string edgeVariable, std::string targetVariable,
                      std::string edgeType, std::string direction,
                      std::optional<std::vector<std::string>> targetKeys = std::nullopt,
                      std::optional<std::vector<std::string>> edgeKeys = std::nullopt);

    void setDistinctEdges(std::vector<std::string> names);
    // For a plan proven to read nothing of the far node but its id: the
    // node is bound by id alone (no labels, no properties) without reading
    // its record. A relationship in a chain always has both ends live.
    void setTargetUnread() { targetUnread = true; }
    // The relationships row binds under names, as an edge or as the list a
    // range of hops binds, into ids (emptied first).
    static void boundEdgeIds(const Record& row, const std::vector<std::string>& names, std::vector<int64_t>& ids);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string sourceVariable;
    std::string edgeVariable;
    std::string targetVariable;
    std::string edgeType;
    std::string direction;
    std::optional<std::vector<std::string>> targetKeys;
    std::optional<std::vector<std::string>> edgeKeys;
    bool targetUnread = false;
    // 0 any type, -1 a name without a token (matches nothing); set by open.
    int64_t edgeTypeId = 0;
    TokenLookup typeLookup_;
    // The chain of the row being extended; kept to reuse its storage.
    std::vector<Edge> edges;
    // The batch's source ids, the walks of a group of them read ahead side
    // by side, and far ends asked into the cache; kept to reuse their storage.
    std::vector<int64_t> sources;
    std::vector<traversal::RelationshipTraversal::ChainWalk> walks;
    std::vector<int64_t> far;
    // Rows walked side by side, and the edges their walks read ahead at most
    // before each row finishes its own: enough reads in flight, few enough
    // that what was read ahead is still in the processor's cache when used.
    static constexpr size_t kWalkGroup = 32;
    static constexpr size_t kReadAhead = 1024;
    // Far nodes asked into the cache ahead of the edge being extended.
    static constexpr size_t kFarAhead = 16;
    traversal::RelationshipTraversal::ChainDirection chainDirection() const;
    static int64_t farEnd(const Edge& edge, int64_t sourceId) {
        return edge.getSourceNodeId() != sourceId ? edge.getSourceNodeId() : edge.getTargetNodeId();
    }
    std::vector<std::string> distinctEdges;
    // Per row: ids the hop may not take, and loops already taken.
    std::vector<int64_t> excludedEdges;
    std::vector<int64_t> loopsTaken;
};

}  // namespace graph::query::execution::operators
