/*
 * Counts nodes and edges for the optimizer and estimates how property values are spread within a
 * label. collect reads the whole id range for its totals, while collectLabelStats takes the ids of
 * one label from the index, reads the properties of a bounded sample and scales what it found. The
 * two calls are independent of each other and neither stores its result here.
 */
#include "query/optimizer/statistics_collector.hpp"

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "core/edge.hpp"
#include "core/entity_type.hpp"
#include "core/node.hpp"
#include "index/index_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::optimizer {

StatisticsCollector::StatisticsCollector(std::shared_ptr<storage::DataManager> dataManager,
                                         std::shared_ptr<indexes::IndexManager> indexManager)
    : dataManager(std::move(dataManager)), indexManager(std::move(indexManager)) {}

Statistics StatisticsCollector::collect() const {
    Statistics stats;
    if (!dataManager) return stats;
    // Ids are read from 1 up; the floor of 1 keeps the range valid when no id has been given out.
    // The limit equals the size of the range, so it cuts nothing off, and the total is the number
    // of entities returned, not the highest id.
    const int64_t nodeMax = std::max<int64_t>(1, dataManager->getIdAllocator(EntityType::Node)->getCurrentMaxId());
    const int64_t edgeMax = std::max<int64_t>(1, dataManager->getIdAllocator(EntityType::Edge)->getCurrentMaxId());
    stats.totalNodes = static_cast<int64_t>(
        dataManager->getNodesInRange(1, nodeMax, static_cast<uint64_t>(nodeMax)).size());
    stats.totalEdges = static_cast<int64_t>(
        dataManager->getEdgesInRange(1, edgeMax, static_cast<uint64_t>(edgeMax)).size());
    return stats;
}

LabelStatistics StatisticsCollector::collectLabelStats(const std::string& label) const {
    LabelStatistics result;
    result.label = label;
    if (!indexManager) return result;
    const std::vector<int64_t> ids = indexManager->findNodeIdsByLabel(label);
    result.nodeCount = static_cast<int64_t>(ids.size());
    // The node count comes from the index alone, so it is set even when no properties can be read.
    // Leaving on an empty list also keeps the later division by the sample size away from zero.
    if (!dataManager || ids.empty()) return result;

    // Reservoir sample with a fixed seed, so one database always gives the
    // same estimates.
    std::vector<int64_t> sample;
    if (ids.size() <= SAMPLE_SIZE) {
        sample = ids;
    } else {
        sample.assign(ids.begin(), ids.begin() + SAMPLE_SIZE);
        std::mt19937 generator(42);
        for (size_t j = SAMPLE_SIZE; j < ids.size(); ++j) {
            // The draw includes j, so the node at position j enters with a chance of 10000 / (j +
            // 1): one in two at j = 19999.
            std::uniform_int_distribution<size_t> draw(0, j);
            const size_t r = draw(generator);
            if (r < SAMPLE_SIZE) sample[r] = ids[j];
        }
    }

    std::unordered_map<std::string, std::unordered_set<std::string>> distinctTexts;
    std::unordered_map<std::string, int64_t> nullCounts;
    for (int64_t id : sample) {
        for (const auto& [key, value] : dataManager->getNodeProperties(id)) {
            if (value.getType() == PropertyType::NULL_TYPE) {
                ++nullCounts[key];
            } else {
                // Values are told apart by their text, so two that print alike count once.
                distinctTexts[key].insert(value.toString());
            }
        }
    }

    const double scale = static_cast<double>(result.nodeCount) / static_cast<double>(sample.size());
    // For 40000 nodes and a sample of 10000 the scale is 4 and the cap 2: 300 distinct values
    // become 600, while 25 nulls become 100. Distinct values repeat across nodes, so they are not
    // assumed to grow in step with the label.
    const double cap = std::min(scale, 2.0);
    for (const auto& [key, texts] : distinctTexts) {
        const auto d = static_cast<int64_t>(texts.size());
        PropertyStatistics entry;
        entry.distinctCount = std::max(d, static_cast<int64_t>(static_cast<double>(d) * cap));
        const auto nulls = nullCounts.find(key);
        entry.nullCount = nulls == nullCounts.end()
                              ? 0
                              : static_cast<int64_t>(static_cast<double>(nulls->second) * scale);
        result.propertyStats.emplace(key, std::move(entry));
    }
    return result;
}

}  // namespace graph::query::optimizer
