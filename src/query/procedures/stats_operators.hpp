#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::execution::operators {

// dbms.showStats: nine rows (category, metric, value) of the page cache, the
// index lookups and the plan cache, each read live when its row is made;
// a rate over no events is 0.0.
class ShowStatsOperator : public PhysicalOperator {
public:
    ShowStatsOperator(std::shared_ptr<storage::DataManager> dataManager,
                      std::shared_ptr<indexes::IndexManager> indexManager, uint64_t planCacheHits,
                      uint64_t planCacheMisses);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"category", "metric", "value"}; }
    std::string toString() const override { return "ShowStats()"; }

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    uint64_t planCacheHits;
    uint64_t planCacheMisses;
    bool done = false;
};

// dbms.resetStats: zeroes the page-cache and index counters (the plan cache
// keeps its own) and answers "Statistics reset".
class ResetStatsOperator : public PhysicalOperator {
public:
    ResetStatsOperator(std::shared_ptr<storage::DataManager> dataManager,
                       std::shared_ptr<indexes::IndexManager> indexManager);

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override { return "ResetStats()"; }

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    bool done = false;
};

}  // namespace graph::query::execution::operators
