#include "query/execution/operators/node_count_operator.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "query/physical_plan_predicates.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/perf_trace.hpp"

namespace graph::query::execution::operators {

NodeCountOperator::NodeCountOperator(std::shared_ptr<storage::DataManager> dataManager, std::string variable,
                                     std::vector<std::string> labels, std::vector<logical::RangePredicate> ranges)
    : dataManager(std::move(dataManager)),
      variable(std::move(variable)),
      labels(std::move(labels)),
      ranges(std::move(ranges)) {}

void NodeCountOperator::open() { done = false; }

RecordBatch NodeCountOperator::nextWeighted(std::vector<int64_t>& weights) {
    weights.clear();
    if (done) return std::nullopt;
    done = true;
    const bool tracing = debug::PerfTrace::isEnabled();
    const auto start = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // Tokens now, not at planning: a kept plan sees labels made since.
    std::vector<int64_t> tokens;
    tokens.reserve(labels.size());
    for (const std::string& label : labels) {
        const int64_t token = dataManager->resolveTokenId(label);
        // A label without a token is on no node.
        if (token == 0) return std::vector<Record>{};
        tokens.push_back(token);
    }
    size_t count = 0;
    if (ranges.empty()) {
        size_t guarded = 0;
        count = dataManager->countNodes(tokens, [&](size_t read) {
            if (queryContext != nullptr && read > guarded) queryContext->checkGuard(guardWork(read - guarded));
            guarded = read;
        });
    } else {
        count = countInRanges(tokens);
    }
    if (tracing) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        debug::PerfTrace::addDuration(
            "scan.NodeCount",
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    }
    std::vector<Record> rows;
    if (count > 0) {
        rows.emplace_back();
        weights.push_back(static_cast<int64_t>(count));
    }
    return rows;
}

namespace {

// propertyValueInRange, with integers against integer bounds compared at once.
bool inRange(const PropertyValue& value, const logical::RangePredicate& range) {
    if (value.holds<int64_t>() && (range.lower.isNull() || range.lower.holds<int64_t>()) &&
        (range.upper.isNull() || range.upper.holds<int64_t>())) {
        const int64_t v = value.get<int64_t>();
        if (!range.lower.isNull()) {
            const int64_t low = range.lower.get<int64_t>();
            if (v < low || (v == low && !range.lowerInclusive)) return false;
        }
        if (!range.upper.isNull()) {
            const int64_t high = range.upper.get<int64_t>();
            if (v > high || (v == high && !range.upperInclusive)) return false;
        }
        return true;
    }
    return propertyValueInRange(value, range.lower, range.lowerInclusive, range.upper, range.upperInclusive);
}

}  // namespace

size_t NodeCountOperator::countInRanges(const std::vector<int64_t>& tokens) {
    std::vector<std::string> keys;
    std::vector<size_t> column;
    for (const logical::RangePredicate& range : ranges) {
        const auto it = std::find(keys.begin(), keys.end(), range.key);
        column.push_back(static_cast<size_t>(it - keys.begin()));
        if (it == keys.end()) keys.push_back(range.key);
    }
    const size_t width = keys.size();
    // Windows of ids, so that the values read stay few and the guard is asked often.
    constexpr int64_t kWindow = 4096;
    std::vector<PropertyValue> values;
    size_t count = 0;
    for (const auto& [first, last] : dataManager->getNodeIdRunsToScan()) {
        for (int64_t from = first;; from += kWindow) {
            const int64_t to = last - from < kWindow ? last : from + kWindow - 1;
            if (queryContext != nullptr) queryContext->checkGuard(guardWork(static_cast<size_t>(to - from) + 1));
            values.clear();
            const size_t rows = dataManager->readSelectedNodeValues(from, to, keys, tokens, values);
            for (size_t r = 0; r < rows; ++r) {
                bool kept = true;
                // As the scan's range filters: a missing or null value is in no range.
                for (size_t i = 0; kept && i < ranges.size(); ++i) {
                    const PropertyValue& value = values[r * width + column[i]];
                    const logical::RangePredicate& range = ranges[i];
                    kept = !value.isNull() && inRange(value, range);
                }
                count += kept ? 1 : 0;
            }
            if (to == last) break;
        }
    }
    return count;
}

std::string NodeCountOperator::toString() const {
    std::string text = "NodeCount(" + variable;
    for (const std::string& label : labels) text += ":" + label;
    text += ")";
    for (const logical::RangePredicate& range : ranges) text += " " + variable + "." + range.key + " range";
    return text;
}

}  // namespace graph::query::execution::operators
