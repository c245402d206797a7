/*
 * Reports and clears the engine's running counters as query operators that answer in a single
 * batch. Both follow the same pull sequence: open() re-arms the operator, the first next() does
 * all the work and returns the rows, and the following next() returns nullopt to end the stream.
 * The page pool and index counters are reached through shared managers, while the plan cache
 * figures are plain numbers handed in at construction.
 */
#include "query/procedures/stats_operators.hpp"

#include <utility>

#include "index/index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/pager/page_buffer_pool.hpp"

namespace graph::query::execution::operators {

namespace {

// The casts come before the division because integer division would turn 90 of 120 into 0 instead
// of 0.75.
double rate(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

ShowStatsOperator::ShowStatsOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                     std::shared_ptr<indexes::IndexManager> indexManager_, uint64_t planCacheHits_,
                                     uint64_t planCacheMisses_)
    : dataManager(std::move(dataManager_)),
      indexManager(std::move(indexManager_)),
      planCacheHits(planCacheHits_),
      planCacheMisses(planCacheMisses_) {}

RecordBatch ShowStatsOperator::next() {
    if (done) return std::nullopt;
    const storage::PageBufferPool& pool = dataManager->getPageBufferPool();
    std::vector<Record> rows;
    auto add = [&](const char* category, const char* metric, PropertyValue value) {
        Record row;
        row.setValue("category", PropertyValue(category));
        row.setValue("metric", PropertyValue(metric));
        row.setValue("value", std::move(value));
        rows.push_back(std::move(row));
    };
    auto count = [](uint64_t value) { return PropertyValue(static_cast<int64_t>(value)); };
    add("cache", "page_pool_hits", count(pool.getHits()));
    add("cache", "page_pool_misses", count(pool.getMisses()));
    // The counters are read afresh for the rate, so while other work is running it may cover
    // events that the two rows above do not.
    const uint64_t poolHits = pool.getHits();
    add("cache", "page_pool_hit_rate", PropertyValue(rate(poolHits, poolHits + pool.getMisses())));
    add("index", "lookups", count(indexManager->getLookupCount()));
    add("index", "hits", count(indexManager->getHitCount()));
    const uint64_t indexHits = indexManager->getHitCount();
    add("index", "hit_rate", PropertyValue(rate(indexHits, indexManager->getLookupCount())));
    add("plan_cache", "hits", count(planCacheHits));
    add("plan_cache", "misses", count(planCacheMisses));
    add("plan_cache", "hit_rate", PropertyValue(rate(planCacheHits, planCacheHits + planCacheMisses)));
    // Set last, so a call that throws while reading leaves the operator armed for another try.
    done = true;
    return rows;
}

ResetStatsOperator::ResetStatsOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                       std::shared_ptr<indexes::IndexManager> indexManager_)
    : dataManager(std::move(dataManager_)), indexManager(std::move(indexManager_)) {}

// The counters are cleared on the first pull, not in open(), so a plan that is opened but never
// pulled changes nothing.
RecordBatch ResetStatsOperator::next() {
    if (done) return std::nullopt;
    dataManager->getPageBufferPool().resetCounters();
    indexManager->resetStatistics();
    Record row;
    row.setValue("result", PropertyValue("Statistics reset"));
    done = true;
    return std::vector<Record>{std::move(row)};
}

}  // namespace graph::query::execution::operators
