#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/token_lookup.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// A relationship pattern with a hop range, such as -[r:T*1..3]->, from a node
// each input row binds. Walks depth first, never over one edge twice on a
// path (nodes may repeat, so cycles and loops are found), and emits one row
// per path whose length lies in the range: the input row with the target
// bound to the path's end node and, when edgeVariable is given, the path's
// relationships bound to it as a list value. A target the input row already
// binds is a condition: only paths ending at that node are emitted (never the
// empty name of an anonymous node).
//
// Each relationship of that list is a map: "_type" "relationship", "_id" the
// edge id and, for a name the user wrote, the edge's properties (a generated
// "__anon_" name only carries the ids, for the named path to read).
//
// With target keys given, only those keys of the end node's map are read
// (none for an empty list); with edge keys given, the relationship maps
// carry only those keys besides their ids. Absent, the whole maps.
//
// Resumable: a call stops once its batch holds 1000 rows, and the next call
// goes on from where the walk stood.
class VarLengthTraversalOperator : public PhysicalOperator {
public:
    struct DFSFrame {
        struct Hop {
            int64_t edgeId = 0;
            int64_t nodeId = 0;  // the edge's other end
        };
        int64_t nodeId = 0;
        int32_t depth = 0;
        int64_t viaEdge = 0;  // the edge that led here; 0 for the start node
        std::vector<Hop> neighbors;
        uint64_t nextNeighbor = 0;
        bool expanded = false;
        bool emitted = false;
        Node node;  // read when the frame was entered
        bool nodeLoaded = false;
        PropertyValue relationship;  // the map of viaEdge, built on first use
    };

    // With a query context whose maxVarLengthDepth is positive, a path that
    // would grow past that many hops fails the query, naming the setting,
    // unless maxHops stops it first.
    VarLengthTraversalOperator(std::shared_ptr<storage::DataManager> dataManager,
                               std::unique_ptr<PhysicalOperator> child, std::string sourceVariable,
                               std::string targetVariable, std::string edgeType, int32_t minHops, int32_t maxHops,
                               std::string direction, std::string edgeVariable = "",
                               std::optional<std::vector<std::string>> targetKeys = std::nullopt,
                               std::optional<std::vector<std::string>> edgeKeys = std::nullopt);

    // Relationships of the same pattern bound below: no path takes them.
    void setDistinctEdges(std::vector<std::string> names);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    // The child's, then targetVariable, then edgeVariable when given.
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    bool onPath(int64_t edgeId) const;
    void expand(DFSFrame& frame);
    void emit(DFSFrame& frame, std::vector<Record>& output);
    PropertyValue relationshipsOfPath();
    void pushStart(int64_t nodeId);
    int32_t depthLimit() const;  // 0: none
    [[noreturn]] void throwDepthLimit() const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string sourceVariable;
    std::string targetVariable;
    std::string edgeType;
    int32_t minHops;
    int32_t maxHops;
    std::string direction;
    std::string edgeVariable;  // empty: the relationships are not bound
    bool edgeProperties = false;  // edgeVariable is a name the user wrote
    std::optional<std::vector<std::string>> targetKeys;
    std::optional<std::vector<std::string>> edgeKeys;
    int64_t edgeTypeId = 0;
    TokenLookup typeLookup_;
    std::deque<DFSFrame> stack;
    RecordBatch inputBatch;
    uint64_t inputIndex = 0;
    Record currentRecord;
    int64_t boundTargetId = 0;  // the node currentRecord binds to targetVariable, or 0
    std::vector<std::string> distinctEdges;
    std::vector<int64_t> excludedEdges;  // what currentRecord binds under distinctEdges
    bool inputExhausted = false;
};

}  // namespace graph::query::execution::operators
