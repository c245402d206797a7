/*
 * Renders a node scan's description as a short text: the scan kind picks the form, and a lookup
 * expression, when present, takes the place of the fixed value or range.
 */
#include "query/execution/node_scan_config.hpp"

#include "query/expressions/expression.hpp"

namespace graph::query::execution {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string NodeScanConfig::toString() const {
    const std::string labelText = joined(labels, ":");
    // The list flag wins when both flags are set. The operators bring their own spaces, so the
    // text can directly follow a key, as in "name STARTS WITH $p".
    const std::string lookupText =
        lookupExpression
            ? (lookupList ? " IN " : (lookupPrefix ? " STARTS WITH " : " = ")) + lookupExpression->toString()
            : std::string();
    switch (kind) {
        case NodeScanKind::IndexScan:
            if (lookupExpression) return "IndexScan(" + labelText + ", " + propertyKey + lookupText + ")";
            return "IndexScan(" + labelText + ", " + propertyKey + "=" + propertyValue.toString() + ")";
        case NodeScanKind::IdLookup:
            // Without labels the separator goes too, giving "IdLookup(id = $x)"; with label L and
            // an edge end set it reads "IdLookup(L, ends of relationship id = $x)".
            return "IdLookup(" + (labelText.empty() ? std::string() : labelText + ", ") +
                   (lookupEdgeEnds == EdgeEnds::None ? "id" : "ends of relationship id") + lookupText + ")";
        case NodeScanKind::RangeScan:
            if (lookupExpression) return "RangeScan(" + labelText + ", " + propertyKey + lookupText + ")";
            return "RangeScan(" + labelText + ", " + propertyKey + " range)";
        case NodeScanKind::CompositeScan:
            return "CompositeScan(" + labelText + ", [" + joined(compositeKeys, ",") + "])";
        case NodeScanKind::LabelScan:
            return "LabelScan(" + labelText + ")";
        default:
            return "FullScan";
    }
}

}  // namespace graph::query::execution
