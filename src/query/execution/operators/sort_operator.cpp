#include "query/execution/operators/sort_operator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

#include "query/execution/operators/query_ordering.hpp"
#include "query/execution/pool_tasks.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/perf_trace.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr size_t kParallelThreshold = 8192;
}

SortOperator::SortOperator(std::unique_ptr<PhysicalOperator> child, std::vector<SortItem> sortItems,
                           storage::DataManager* dataManager)
    : child_(std::move(child)), sortItems_(std::move(sortItems)), dataManager_(dataManager) {}

SortOperator::~SortOperator() = default;

void SortOperator::open() {
    if (child_) child_->open();
    records_.clear();
    records_.shrink_to_fit();
    order_.clear();
    order_.shrink_to_fit();
    nextIndex_ = 0;
    sorted_ = false;
}

void SortOperator::close() {
    if (child_) child_->close();
    records_.clear();
    records_.shrink_to_fit();
    order_.clear();
    order_.shrink_to_fit();
}

std::string SortOperator::toString() const {
    std::string text = "Sort(";
    for (size_t i = 0; i < sortItems_.size(); ++i) {
        if (i > 0) text += ", ";
        if (sortItems_[i].expression) text += sortItems_[i].expression->toString();
        text += sortItems_[i].ascending ? " ASC" : " DESC";
    }
    return text + ")";
}

RecordBatch SortOperator::next() {
    if (!sorted_) {
        std::vector<std::vector<Record>> batches;
        size_t total = 0;
        for (;;) {
            if (queryContext != nullptr) queryContext->checkGuard();
            RecordBatch batch = child_->next();
            if (!batch) break;
            total += batch->size();
            batches.push_back(std::move(*batch));
        }
        // Sized once: every record moves exactly once on its way in.
        records_.reserve(total);
        for (std::vector<Record>& batch : batches) {
            for (Record& r : batch) records_.push_back(std::move(r));
            std::vector<Record>().swap(batch);
        }
        performSort();
        sorted_ = true;
    }
    if (nextIndex_ >= records_.size()) return std::nullopt;
    std::vector<Record> out;
    out.reserve(std::min<size_t>(kBatchSize, records_.size() - nextIndex_));
    // Records leave in sorted order straight from where they were collected.
    while (out.size() < kBatchSize && nextIndex_ < records_.size()) {
        const size_t index = order_.empty() ? nextIndex_ : order_[nextIndex_];
        out.push_back(std::move(records_[index]));
        ++nextIndex_;
    }
    return out;
}

void SortOperator::performSort() {
    const auto start = std::chrono::steady_clock::now();
    const size_t n = records_.size();
    std::vector<const expressions::Expression*> keys;
    std::vector<bool> ascending;
    for (const auto& item : sortItems_) {
        if (!item.expression) continue;
        keys.push_back(item.expression.get());
        ascending.push_back(item.ascending);
    }
    const size_t k = keys.size();
    const bool parallel = poolIsParallel(threadPool) && n >= kParallelThreshold;
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;

    if (k > 0 && n > 1) {
        // Keys once per record, row-major: keyValues[r * k + j].
        std::vector<PropertyValue> keyValues(n * k);
        auto evaluateRange = [&](size_t first, size_t last) {
            for (size_t r = first; r < last; ++r)
                for (size_t j = 0; j < k; ++j)
                    keyValues[r * k + j] =
                        expressions::ExpressionEvaluationHelper::evaluate(keys[j], records_[r], dataManager_, parameters);
        };
        const size_t chunks = parallel ? std::min<size_t>(threadPool->getThreadCount(), n) : 1;
        std::vector<size_t> bounds(chunks + 1, 0);
        for (size_t c = 0; c < chunks; ++c) bounds[c + 1] = bounds[c] + n / chunks + (c < n % chunks ? 1 : 0);
        if (parallel) {
            parallelForInCallerView(*threadPool, 0, chunks,
                                    [&](unsigned long c) { evaluateRange(bounds[c], bounds[c + 1]); });
        } else {
            evaluateRange(0, n);
        }

        // A key whose values are all integers, all doubles without NaN or all
        // strings compares them directly: the query ordering of such a column
        // is theirs. Any other column goes through the query ordering.
        enum class Column : uint8_t { Values, Integers, Doubles, Strings };
        std::vector<Column> columns(k, Column::Values);
        std::vector<std::vector<int64_t>> integers(k);
        std::vector<std::vector<double>> doubles(k);
        std::vector<std::vector<const std::string*>> strings(k);
        for (size_t j = 0; j < k; ++j) {
            bool allIntegers = true;
            bool allDoubles = true;
            bool allStrings = true;
            for (size_t r = 0; r < n && (allIntegers || allDoubles || allStrings); ++r) {
                const PropertyValue& v = keyValues[r * k + j];
                allIntegers = allIntegers && v.index() == 2;
                allDoubles = allDoubles && v.index() == 3 && !std::isnan(v.get<double>());
                allStrings = allStrings && v.index() == 4;
            }
            if (allIntegers) {
                columns[j] = Column::Integers;
                integers[j].resize(n);
                for (size_t r = 0; r < n; ++r) integers[j][r] = keyValues[r * k + j].get<int64_t>();
            } else if (allDoubles) {
                columns[j] = Column::Doubles;
                doubles[j].resize(n);
                for (size_t r = 0; r < n; ++r) doubles[j][r] = keyValues[r * k + j].get<double>();
            } else if (allStrings) {
                columns[j] = Column::Strings;
                strings[j].resize(n);
                for (size_t r = 0; r < n; ++r) strings[j][r] = &keyValues[r * k + j].get<std::string>();
            }
        }
        auto before = [&](uint32_t a, uint32_t b) {
            for (size_t j = 0; j < k; ++j) {
                int c;
                switch (columns[j]) {
                    case Column::Integers:
                        c = integers[j][a] < integers[j][b] ? -1 : (integers[j][b] < integers[j][a] ? 1 : 0);
                        break;
                    case Column::Doubles:
                        c = doubles[j][a] < doubles[j][b] ? -1 : (doubles[j][b] < doubles[j][a] ? 1 : 0);
                        break;
                    case Column::Strings:
                        c = strings[j][a]->compare(*strings[j][b]);
                        break;
                    default:
                        c = compareForOrderBy(keyValues[a * k + j], keyValues[b * k + j]);
                }
                if (c == 0) continue;
                return ascending[j] ? c < 0 : c > 0;
            }
            return false;
        };
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        if (parallel) {
            threadPool->parallelFor(0, chunks, [&](unsigned long c) {
                std::sort(order.begin() + bounds[c], order.begin() + bounds[c + 1], before);
            });
            for (size_t width = 1; width < chunks; width *= 2) {
                const size_t steps = (chunks + 2 * width - 1) / (2 * width);
                auto merge = [&](unsigned long i) {
                    const size_t a = 2 * width * i;
                    const size_t m = a + width;
                    if (m >= chunks) return;
                    const size_t e = std::min(m + width, chunks);
                    std::inplace_merge(order.begin() + bounds[a], order.begin() + bounds[m], order.begin() + bounds[e],
                                       before);
                };
                if (steps >= 2) {
                    threadPool->parallelFor(0, steps, merge);
                } else {
                    for (size_t i = 0; i < steps; ++i) merge(i);
                }
            }
        } else {
            std::sort(order.begin(), order.end(), before);
        }
        order_ = std::move(order);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    debug::PerfTrace::addDuration(
        "sort", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

}  // namespace graph::query::execution::operators
