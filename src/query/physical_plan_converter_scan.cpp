#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/index_manager.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/execution/record.hpp"
#include "query/logical/match_operators.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/physical_plan_predicates.hpp"
#include "storage/data_manager.hpp"

namespace graph::query {

namespace {

using execution::NodeScanConfig;
using execution::NodeScanKind;
using execution::PhysicalOperator;
using execution::operators::FilterOperator;

RecordPredicate propertyEqualityPredicate(std::string variable, std::string key, PropertyValue wanted) {
    return [variable = std::move(variable), key = std::move(key),
            wanted = std::move(wanted)](const execution::Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const auto& properties = node->getProperties();
        const auto it = properties.find(key);
        return it != properties.end() && propertyValueMatches(it->second, wanted);
    };
}

RecordPredicate propertyRangePredicate(std::string variable, logical::RangePredicate range) {
    return [variable = std::move(variable), range = std::move(range)](const execution::Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        const auto& properties = node->getProperties();
        const auto it = properties.find(range.key);
        return it != properties.end() &&
               propertyValueInRange(it->second, range.lower, range.lowerInclusive, range.upper, range.upperInclusive);
    };
}

bool hasExclusiveBound(const logical::RangePredicate& range) {
    return (!range.lower.isNull() && !range.lowerInclusive) || (!range.upper.isNull() && !range.upperInclusive);
}

}  // namespace

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertNodeScan(LogicalPtr op) const {
    const auto* scan = static_cast<const logical::LogicalNodeScan*>(op);
    const auto& filters = scan->propertyFilters;
    const auto* first = filters.empty() ? nullptr : &filters.front();

    // Decided again from the indexes of this moment: the kind the optimizer
    // stored may predate an index created or dropped since.
    // A value the index cannot hold (a list, a map) would find nothing.
    const bool propertyIndexed = first != nullptr && !first->first.empty() &&
                                 indexManager_->hasPropertyIndex("node", first->first) &&
                                 indexes::IndexManager::canAnswerPropertyLookup(first->second);
    const bool labelIndexed = !scan->labels.empty() && indexManager_->hasLabelIndex("node");
    const bool compositeIndexed = scan->compositeIndex && scan->compositeIndex->first.size() > 1 &&
                                  indexManager_->hasCompositeIndex("node", scan->compositeIndex->first);

    NodeScanConfig config;
    config.variable = scan->variable;
    config.labels = scan->labels;
    if (compositeIndexed) {
        config.kind = NodeScanKind::CompositeScan;
        config.compositeKeys = scan->compositeIndex->first;
        config.compositeValues = scan->compositeIndex->second;
    } else if (propertyIndexed) {
        config.kind = NodeScanKind::IndexScan;
        config.propertyKey = first->first;
        config.propertyValue = first->second;
    } else {
        const logical::RangePredicate* indexedRange = nullptr;
        for (const auto& range : scan->rangePredicates) {
            if (indexManager_->hasPropertyIndex("node", range.key)) {
                indexedRange = &range;
                break;
            }
        }
        if (indexedRange != nullptr) {
            config.kind = NodeScanKind::RangeScan;
            config.propertyKey = indexedRange->key;
            config.lowerBound = indexedRange->lower;
            config.upperBound = indexedRange->upper;
            config.lowerInclusive = indexedRange->lowerInclusive;
            config.upperInclusive = indexedRange->upperInclusive;
        } else if (labelIndexed) {
            config.kind = NodeScanKind::LabelScan;
        }
    }
    const NodeScanKind kind = config.kind;
    const std::string scannedKey = config.propertyKey;
    const std::vector<std::string> compositeKeys = config.compositeKeys;

    OperatorPtr top =
        std::make_unique<execution::operators::NodeScanOperator>(dataManager_, indexManager_, std::move(config));
    const std::string& variable = scan->variable;

    if (scan->labels.size() > 1) {
        // Resolved, never created: a read must not write tokens, and a label
        // never stored (id 0) matches no node.
        std::vector<int64_t> ids;
        ids.reserve(scan->labels.size());
        for (const auto& label : scan->labels) ids.push_back(dataManager_->resolveTokenId(label));
        top = std::make_unique<FilterOperator>(std::move(top), multiLabelPredicate(variable, std::move(ids)),
                                               "MultiLabel(" + variable + ")");
    }

    for (size_t i = 0; i < filters.size(); ++i) {
        const auto& [key, value] = filters[i];
        if (kind == NodeScanKind::IndexScan && i == 0) continue;
        if (kind == NodeScanKind::CompositeScan &&
            std::find(compositeKeys.begin(), compositeKeys.end(), key) != compositeKeys.end()) {
            continue;
        }
        top = std::make_unique<FilterOperator>(std::move(top), propertyEqualityPredicate(variable, key, value),
                                               variable + "." + key + " == " + value.toString() + " (Residual)");
    }

    for (const auto& range : scan->rangePredicates) {
        // The range lookup includes both bounds: an exclusive one still
        // needs the filter.
        if (kind == NodeScanKind::RangeScan && range.key == scannedKey && !hasExclusiveBound(range)) continue;
        top = std::make_unique<FilterOperator>(std::move(top), propertyRangePredicate(variable, range),
                                               variable + "." + range.key + " range (Residual)");
    }
    return top;
}

}  // namespace graph::query
