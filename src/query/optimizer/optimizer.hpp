#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "query/optimizer/optimizer_rule.hpp"
#include "query/optimizer/statistics.hpp"

namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::optimizer {

class StatisticsCollector;

// The rewrite rules of one query planner, in application order, and the
// optional statistics source. The pass driver of the front end runs the
// rules; the optimizer itself holds no per-plan state and no lock, so plans
// of several threads share the one rule set.
class Optimizer {
public:
    // Stores the index manager and registers the default rules.
    explicit Optimizer(std::shared_ptr<indexes::IndexManager> indexManager);
    ~Optimizer();
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    // Appends the seven rules in their order; does not clear the list first.
    void registerDefaultRules();

    // What every rule is handed: the source's statistics, gathered once on
    // first use and never refreshed, or all zero without a source.
    Statistics getStatistics();

    std::shared_ptr<indexes::IndexManager> indexManager;
    std::unique_ptr<StatisticsCollector> statisticsCollector;
    std::vector<std::unique_ptr<OptimizerRule>> rules;

private:
    std::once_flag statisticsOnce_;  // guards the source's cachedStatistics
};

}  // namespace graph::query::optimizer
