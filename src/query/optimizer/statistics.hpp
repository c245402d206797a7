#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/property_value.hpp"

namespace graph::query::optimizer {

// Counts the cost-based rules read. Every count is an estimate; all zero
// (a default-made Statistics) when no statistics source is attached.
struct PropertyStatistics {
    int64_t distinctCount = 0;  // distinct non-null values among the label's nodes
    PropertyValue minValue;     // not gathered
    PropertyValue maxValue;     // not gathered
    int64_t nullCount = 0;      // nodes holding the key with a null value
};

struct LabelStatistics {
    std::string label;
    int64_t nodeCount = 0;
    std::unordered_map<std::string, PropertyStatistics> propertyStats;
};

struct Statistics {
    int64_t totalNodes = 0;
    int64_t totalEdges = 0;
    std::unordered_map<std::string, LabelStatistics> labelStats;
};

}  // namespace graph::query::optimizer
