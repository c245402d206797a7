/*
 * Prices the ways to find the nodes of each scan in a plan and stores the cheapest as a number in
 * the scan. The walk goes down from the root and changes only scan fields, so the root comes back
 * as it was given. The prices rest on the equality filters and ranges already held by the scan, so
 * conditions must have been pushed into scans before this rule runs.
 */
#include "query/optimizer/rules/enhanced_index_selection_rule.hpp"

#include <cmath>

#include "index/index_manager.hpp"
#include "query/logical/match_operators.hpp"
#include "query/optimizer/statistics.hpp"

namespace graph::query::optimizer::rules {

using logical::LogicalOperator;
using logical::LogicalOpType;

EnhancedIndexSelectionRule::EnhancedIndexSelectionRule(std::shared_ptr<indexes::IndexManager> indexManager)
    : indexManager(std::move(indexManager)) {}

std::unique_ptr<LogicalOperator> EnhancedIndexSelectionRule::apply(std::unique_ptr<LogicalOperator> root,
                                                                   const Statistics& stats) {
    rewrite(root.get(), stats);
    return root;
}

void EnhancedIndexSelectionRule::rewrite(LogicalOperator* op, const Statistics& stats) const {
    if (op == nullptr) return;
    if (op->getType() == LogicalOpType::NodeScan) {
        selectBestScan(static_cast<logical::LogicalNodeScan*>(op), stats);
        return;
    }
    for (LogicalOperator* child : op->getChildren()) rewrite(child, stats);
}

void EnhancedIndexSelectionRule::selectBestScan(logical::LogicalNodeScan* scan, const Statistics& stats) const {
    if (!indexManager) return;
    // Only the first label is priced, even when the scan has several.
    const std::string label = scan->labels.empty() ? std::string() : scan->labels.front();
    const auto labelEntry = stats.labelStats.find(label);
    const bool hasLabelStats = labelEntry != stats.labelStats.end();
    // Without statistics for the label the count falls back to all nodes. The label index then
    // costs as much as a full scan, and the strict comparison below leaves kind 0 in place.
    const double count = static_cast<double>(hasLabelStats ? labelEntry->second.nodeCount : stats.totalNodes);

    double best = static_cast<double>(stats.totalNodes);
    int32_t kind = 0;

    if (!label.empty() && indexManager->hasLabelIndex("node") && count < best) {
        kind = 1;
        best = count;
    }
    for (const auto& [key, value] : scan->propertyFilters) {
        if (!indexManager->hasPropertyIndex("node", key)) continue;
        // Default guess of one match in ten. With a count of 1000 this costs 1000 * 0.1 * 0.2 =
        // 20.
        double cost = count * 0.1 * 0.2;
        if (hasLabelStats) {
            const auto property = labelEntry->second.propertyStats.find(key);
            if (property != labelEntry->second.propertyStats.end()) {
                const int64_t d = property->second.distinctCount;
                // Assumes evenly spread values: 50 distinct values among 1000 nodes cost 1000 *
                // 0.02 * 0.2 = 4. A distinct count of 0 gives selectivity 1, which also avoids a
                // division by zero.
                const double selectivity = d > 0 ? 1.0 / static_cast<double>(d) : 1.0;
                cost = count * selectivity * 0.2;
            }
        }
        if (cost < best) {
            kind = 2;
            best = cost;
        }
    }
    if (scan->propertyFilters.size() >= 2) {
        std::vector<std::string> keys;
        std::vector<PropertyValue> values;
        for (const auto& [key, value] : scan->propertyFilters) {
            keys.push_back(key);
            values.push_back(value);
        }
        // The description is stored whenever the index exists, even if another kind wins below.
        // Keys and values stay paired by position.
        if (indexManager->hasCompositeIndex("node", keys)) scan->compositeIndex.emplace(std::move(keys), std::move(values));
    }
    for (const auto& range : scan->rangePredicates) {
        if (!indexManager->hasPropertyIndex("node", range.key)) continue;
        // A range is guessed to match three in ten, 60 for a count of 1000, whether it has one
        // bound or two.
        const double cost = count * 0.3 * 0.2;
        if (cost < best) {
            kind = 3;
            best = cost;
        }
    }
    // Checked again because the scan may have carried a description before this call.
    if (scan->compositeIndex && scan->compositeIndex->first.size() >= 2 &&
        indexManager->hasCompositeIndex("node", scan->compositeIndex->first)) {
        // Each key divides the estimate by ten: two keys over 1000 nodes cost 1000 * 0.01 * 0.2 =
        // 2. As the last candidate it need not update best.
        const double cost = count * std::pow(0.1, static_cast<double>(scan->compositeIndex->first.size())) * 0.2;
        if (cost < best) kind = 4;
    }
    // 0 reads all nodes, 1 uses the label index, 2 a property index for equality, 3 a property
    // index for a range and 4 the composite index. On equal cost the kind tried first stays.
    scan->preferredScanKind = kind;
}

}  // namespace graph::query::optimizer::rules
