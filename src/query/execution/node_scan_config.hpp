#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution {

// Where a node scan takes its candidate ids from. Any other value scans
// like FullScan.
enum class NodeScanKind : int32_t {
    FullScan = 0,       // every id from 1 to the node allocator's maximum
    LabelScan = 1,      // the label index, first label only
    IndexScan = 2,      // the property index, one key and one value
    RangeScan = 3,      // the property index, one key between two bounds
    CompositeScan = 4,  // the composite index, several keys and values
    IdLookup = 5,       // the node ids of the lookup values
};

// The description of one node scan, filled in by the plan converter. The
// scan itself checks only that a node is active and carries every label;
// conditions an index lookup does not cover (exclusive bounds among them:
// the range lookup includes both) are filters above the scan.
struct NodeScanConfig {
    NodeScanKind kind = NodeScanKind::FullScan;
    std::string variable;
    std::vector<std::string> labels;
    std::string propertyKey;
    PropertyValue propertyValue;
    PropertyValue lowerBound;
    PropertyValue upperBound;
    bool lowerInclusive = true;
    bool upperInclusive = true;
    std::vector<std::string> compositeKeys;
    std::vector<PropertyValue> compositeValues;
    // Absent: every property. Present: only these keys go into the rows
    // (possibly none), for a plan proven to read nothing else of the node.
    std::optional<std::vector<std::string>> loadKeys;

    // A lookup whose values are known only when the scan opens: an
    // IndexScan of propertyKey or an IdLookup for the value of
    // lookupExpression (read with the query's parameters), or for each
    // element of it when lookupList. A lookup the scan cannot answer (a
    // value no index holds, a null in a list, a list that is not one) reads
    // fallbackKind instead: the conditions above the scan decide the rows,
    // the lookup only spares the candidates they would refuse.
    std::shared_ptr<expressions::Expression> lookupExpression;
    bool lookupList = false;
    // A RangeScan of propertyKey for the strings that begin with the value
    // of lookupExpression (STARTS WITH). A value that is no string, or one
    // that the text of a number, boolean, list, map or temporal value could
    // also begin with (STARTS WITH reads those as their texts), reads
    // fallbackKind.
    bool lookupPrefix = false;
    // For an IdLookup: the values are relationship ids, and the nodes are
    // their ends a hop from this scan can leave by (its direction's start).
    enum class EdgeEnds : int32_t { None = 0, Source = 1, Target = 2, Both = 3 };
    EdgeEnds lookupEdgeEnds = EdgeEnds::None;
    NodeScanKind fallbackKind = NodeScanKind::FullScan;

    // "IndexScan(Person:Employee, name=Ann)", "IndexScan(L, id IN $ids)",
    // "IdLookup(id = $x)", "RangeScan(L, key range)",
    // "RangeScan(L, key STARTS WITH $p)",
    // "CompositeScan(L, [k1,k2])", "LabelScan(L)", or "FullScan".
    std::string toString() const;
};

}  // namespace graph::query::execution
