#pragma once

#include <memory>
#include <optional>
#include <string>

#include "query/optimizer/statistics.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::optimizer {

// Gathers statistics from the database. Either manager may be null; what
// needs a missing one is left at zero.
class StatisticsCollector {
public:
    // Label samples hold at most this many nodes, whatever the label's size.
    static constexpr size_t SAMPLE_SIZE = 10000;

    StatisticsCollector(std::shared_ptr<storage::DataManager> dataManager,
                        std::shared_ptr<indexes::IndexManager> indexManager);

    // Node and edge totals; labelStats stays empty. Reads every node and
    // edge once, which is why the optimizer caches the result.
    Statistics collect() const;

    // One label's node count and, from a sample of its nodes, per key the
    // distinct and null counts scaled to the whole label (distinct counts at
    // most doubled). Keys null in every sampled node get no entry.
    LabelStatistics collectLabelStats(const std::string& label) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    // Filled once by the optimizer's pass driver; never refreshed.
    std::optional<Statistics> cachedStatistics;
};

}  // namespace graph::query::optimizer
