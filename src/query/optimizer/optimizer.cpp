/*
 * Builds the ordered rule list of a planner and hands out the statistics those rules estimate
 * with. The constructor fills the list once, and the statistics are gathered on first request and
 * then copied to each caller.
 */
#include "query/optimizer/optimizer.hpp"

#include "query/optimizer/rules/enhanced_index_selection_rule.hpp"
#include "query/optimizer/rules/filter_pushdown_rule.hpp"
#include "query/optimizer/rules/join_reorder_rule.hpp"
#include "query/optimizer/rules/limit_pushdown_rule.hpp"
#include "query/optimizer/rules/predicate_simplification_rule.hpp"
#include "query/optimizer/rules/projection_pushdown_rule.hpp"
#include "query/optimizer/rules/sort_elimination_rule.hpp"
#include "query/optimizer/statistics_collector.hpp"

namespace graph::query::optimizer {

// The member must be set before the rules are registered, because the index selection rule takes a
// copy of it.
Optimizer::Optimizer(std::shared_ptr<indexes::IndexManager> indexManager) : indexManager(std::move(indexManager)) {
    registerDefaultRules();
}

// Defined here because the header only forward-declares StatisticsCollector, and unique_ptr needs
// the complete type to destroy it.
Optimizer::~Optimizer() = default;

void Optimizer::registerDefaultRules() {
    rules.push_back(std::make_unique<rules::PredicateSimplificationRule>());
    rules.push_back(std::make_unique<rules::FilterPushdownRule>());
    rules.push_back(std::make_unique<rules::ProjectionPushdownRule>());
    // Must follow the filter pushdown, which fills the scan's propertyFilters and rangePredicates
    // that this rule prices.
    rules.push_back(std::make_unique<rules::EnhancedIndexSelectionRule>(indexManager));
    rules.push_back(std::make_unique<rules::JoinReorderRule>());
    rules.push_back(std::make_unique<rules::SortEliminationRule>());
    rules.push_back(std::make_unique<rules::LimitPushdownRule>());
}

Statistics Optimizer::getStatistics() {
    if (!statisticsCollector) return {};
    StatisticsCollector& source = *statisticsCollector;
    // Concurrent first callers wait for one collection. If collect throws, the flag stays unset
    // and the next call tries again.
    std::call_once(statisticsOnce_, [&source] {
        if (!source.cachedStatistics) source.cachedStatistics = source.collect();
    });
    return *source.cachedStatistics;
}

}  // namespace graph::query::optimizer
