#include "query/execution/operators/node_count_operator.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/selected_value.hpp"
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

// One range as a row is tested against it: integer bounds (or open ones)
// held as plain integers, which integers are compared with in place.
struct RangeTest {
    size_t column = 0;
    const logical::RangePredicate* range = nullptr;
    bool integerBounds = false;
    bool hasLow = false, hasHigh = false;
    int64_t low = 0, high = 0;

    // As propertyValueInRange decides it for an integer against integer bounds.
    bool holds(int64_t v) const {
        if (hasLow && (v < low || (v == low && !range->lowerInclusive))) return false;
        if (hasHigh && (v > high || (v == high && !range->upperInclusive))) return false;
        return true;
    }
};

// The ranges' test of one row, read where its values lie: an integer
// against integer bounds is compared in place, anything else is built and
// tested as the scan's range filters test it. A missing or null value is
// in no range.
struct RangeCount {
    std::vector<RangeTest> tests;
    size_t count = 0;

    void test(const SelectedValue* row) {
        for (const RangeTest& t : tests) {
            const SelectedValue& value = row[t.column];
            if (value.isNull()) return;
            int64_t v = 0;
            if (t.integerBounds && value.integer(v)) {
                if (!t.holds(v)) return;
                continue;
            }
            const logical::RangePredicate& range = *t.range;
            if (!propertyValueInRange(value.decode(), range.lower, range.lowerInclusive, range.upper,
                                      range.upperInclusive))
                return;
        }
        ++count;
    }
};

bool integerOrOpen(const PropertyValue& bound) { return bound.isNull() || bound.holds<int64_t>(); }

}  // namespace

size_t NodeCountOperator::countInRanges(const std::vector<int64_t>& tokens) {
    std::vector<std::string> keys;
    RangeCount counter;
    for (const logical::RangePredicate& range : ranges) {
        const auto it = std::find(keys.begin(), keys.end(), range.key);
        RangeTest t;
        t.column = static_cast<size_t>(it - keys.begin());
        if (it == keys.end()) keys.push_back(range.key);
        t.range = &range;
        t.integerBounds = integerOrOpen(range.lower) && integerOrOpen(range.upper);
        if (t.integerBounds) {
            t.hasLow = !range.lower.isNull();
            t.hasHigh = !range.upper.isNull();
            if (t.hasLow) t.low = range.lower.get<int64_t>();
            if (t.hasHigh) t.high = range.upper.get<int64_t>();
        }
        counter.tests.push_back(t);
    }
    // Windows of ids, so that the guard is asked often.
    constexpr int64_t kWindow = 4096;
    for (const auto& [first, last] : dataManager->getNodeIdRunsToScan()) {
        for (int64_t from = first;; from += kWindow) {
            const int64_t to = last - from < kWindow ? last : from + kWindow - 1;
            if (queryContext != nullptr) queryContext->checkGuard(guardWork(static_cast<size_t>(to - from) + 1));
            dataManager->visitSelectedNodeValues(
                from, to, keys, tokens,
                [](void* context, const SelectedValue* row) { static_cast<RangeCount*>(context)->test(row); },
                &counter);
            if (to == last) break;
        }
    }
    return counter.count;
}

std::string NodeCountOperator::toString() const {
    std::string text = "NodeCount(" + variable;
    for (const std::string& label : labels) text += ":" + label;
    text += ")";
    for (const logical::RangePredicate& range : ranges) text += " " + variable + "." + range.key + " range";
    return text;
}

}  // namespace graph::query::execution::operators
