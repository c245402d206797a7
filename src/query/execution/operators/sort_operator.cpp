#include "query/execution/operators/sort_operator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

#include "query/execution/operators/query_ordering.hpp"
#include "query/execution/pool_tasks.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "util/perf_trace.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr size_t kParallelThreshold = 8192;
// Up to this many wanted rows the sort keeps them in a heap as it drains;
// past it every record is held and sorted, as without a limit.
constexpr uint64_t kHeapLimit = 4096;

// The name of a key that is a bare variable, else null.
const std::string* plainVariable(const expressions::Expression* key) {
    if (key->getExpressionType() != expressions::ExpressionType::VARIABLE) return nullptr;
    const auto* variable = static_cast<const expressions::VariableReferenceExpression*>(key);
    return variable->hasProperty() ? nullptr : &variable->getVariableName();
}

uint64_t stringPrefix(const std::string& text) {
    uint64_t prefix = 0;
    const size_t n = std::min<size_t>(text.size(), 8);
    for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
    return prefix;
}
}  // namespace

SortOperator::SortOperator(std::unique_ptr<PhysicalOperator> child, std::vector<SortItem> sortItems,
                           storage::DataManager* dataManager)
    : child_(std::move(child)), sortItems_(std::move(sortItems)), dataManager_(dataManager) {}

SortOperator::~SortOperator() = default;

void SortOperator::open() {
    if (child_) child_->open();
    batches_.clear();
    batches_.shrink_to_fit();
    records_.clear();
    records_.shrink_to_fit();
    order_.clear();
    order_.shrink_to_fit();
    nextIndex_ = 0;
    sorted_ = false;
}

void SortOperator::close() {
    if (child_) child_->close();
    batches_.clear();
    batches_.shrink_to_fit();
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
    text += ")";
    if (keep_) text += " [top " + std::to_string(*keep_) + "]";
    return text;
}

RecordBatch SortOperator::next() {
    if (!sorted_ && keep_ && *keep_ <= kHeapLimit) {
        collectBest();
        sorted_ = true;
    }
    if (!sorted_) {
        size_t total = 0;
        for (;;) {
            if (queryContext != nullptr) queryContext->checkGuard();
            RecordBatch batch = child_->next();
            if (!batch) break;
            if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
            total += batch->size();
            if (!batch->empty()) batches_.push_back(std::move(*batch));
        }
        records_.reserve(total);
        for (std::vector<Record>& batch : batches_)
            for (Record& r : batch) records_.push_back(&r);
        performSort();
        sorted_ = true;
    }
    if (nextIndex_ >= records_.size()) return std::nullopt;
    std::vector<Record> out;
    out.reserve(std::min<size_t>(kBatchSize, records_.size() - nextIndex_));
    // Records leave in sorted order straight from where they were collected.
    while (out.size() < kBatchSize && nextIndex_ < records_.size()) {
        const size_t index = order_.empty() ? nextIndex_ : order_[nextIndex_];
        out.push_back(std::move(*records_[index]));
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
        // A key that names a value every record binds (as the columns of
        // an aggregate) is read where the records hold it; its evaluation
        // would give a copy of the same value.
        std::vector<std::vector<const PropertyValue*>> bound(k);
        bool evaluated = false;
        for (size_t j = 0; j < k; ++j) {
            const std::string* name = plainVariable(keys[j]);
            std::vector<const PropertyValue*>& column = bound[j];
            if (name != nullptr) {
                column.resize(n);
                for (size_t r = 0; r < n; ++r) {
                    const Record& record = *records_[r];
                    const bool entity = record.findNode(*name) != nullptr || record.findEdge(*name) != nullptr;
                    column[r] = entity ? nullptr : record.findValue(*name);
                    if (column[r] == nullptr) {
                        std::vector<const PropertyValue*>().swap(column);
                        break;
                    }
                }
            }
            evaluated = evaluated || column.empty();
        }
        // The other keys once per record, row-major: keyValues[r * k + j].
        std::vector<PropertyValue> keyValues(evaluated ? n * k : 0);
        auto evaluateRange = [&](size_t first, size_t last) {
            for (size_t r = first; r < last; ++r)
                for (size_t j = 0; j < k; ++j)
                    if (bound[j].empty())
                        keyValues[r * k + j] = expressions::ExpressionEvaluationHelper::evaluate(
                            keys[j], *records_[r], dataManager_, parameters);
        };
        auto keyOf = [&](size_t r, size_t j) -> const PropertyValue& {
            return bound[j].empty() ? keyValues[r * k + j] : *bound[j][r];
        };
        const size_t chunks = parallel ? std::min<size_t>(threadPool->getThreadCount(), n) : 1;
        std::vector<size_t> bounds(chunks + 1, 0);
        for (size_t c = 0; c < chunks; ++c) bounds[c + 1] = bounds[c] + n / chunks + (c < n % chunks ? 1 : 0);
        if (evaluated && parallel) {
            parallelForInCallerView(*threadPool, 0, chunks,
                                    [&](unsigned long c) { evaluateRange(bounds[c], bounds[c + 1]); });
        } else if (evaluated) {
            for (size_t first = 0; first < n; first += 1024) {
                const size_t last = std::min(n, first + 1024);
                if (queryContext != nullptr) queryContext->checkGuard(guardWork(last - first));
                evaluateRange(first, last);
            }
        }

        // A key whose values are all integers, all doubles without NaN or all
        // strings compares them directly: the query ordering of such a column
        // is theirs. Any other column goes through the query ordering.
        enum class Column : uint8_t { Values, Integers, Doubles, Strings };
        std::vector<Column> columns(k, Column::Values);
        std::vector<std::vector<int64_t>> integers(k);
        std::vector<std::vector<double>> doubles(k);
        std::vector<std::vector<const std::string*>> strings(k);
        // The first eight bytes of each string, big-endian and zero-padded:
        // unequal prefixes order as the strings do, so most comparisons of a
        // string key read one integer instead of chasing two strings.
        std::vector<std::vector<uint64_t>> prefixes(k);
        for (size_t j = 0; j < k; ++j) {
            bool allIntegers = true;
            bool allDoubles = true;
            bool allStrings = true;
            for (size_t r = 0; r < n && (allIntegers || allDoubles || allStrings); ++r) {
                const PropertyValue& v = keyOf(r, j);
                allIntegers = allIntegers && v.index() == 2;
                allDoubles = allDoubles && v.index() == 3 && !std::isnan(v.get<double>());
                allStrings = allStrings && v.index() == 4;
            }
            if (allIntegers) {
                columns[j] = Column::Integers;
                integers[j].resize(n);
                for (size_t r = 0; r < n; ++r) integers[j][r] = keyOf(r, j).get<int64_t>();
            } else if (allDoubles) {
                columns[j] = Column::Doubles;
                doubles[j].resize(n);
                for (size_t r = 0; r < n; ++r) doubles[j][r] = keyOf(r, j).get<double>();
            } else if (allStrings) {
                columns[j] = Column::Strings;
                strings[j].resize(n);
                prefixes[j].resize(n);
                for (size_t r = 0; r < n; ++r) {
                    const std::string& text = keyOf(r, j).get<std::string>();
                    strings[j][r] = &text;
                    prefixes[j][r] = stringPrefix(text);
                }
            }
        }
        // Columns of numbers hold their own copies and columns of strings
        // point at the texts: only the other columns read the values again.
        bool numbersOnly = true;
        for (size_t j = 0; j < k; ++j) {
            if (columns[j] != Column::Values) std::vector<const PropertyValue*>().swap(bound[j]);
            numbersOnly = numbersOnly && (columns[j] == Column::Integers || columns[j] == Column::Doubles);
        }
        if (numbersOnly) std::vector<PropertyValue>().swap(keyValues);
        // Compares keys from the j-th on, then the rows' places in the input:
        // a strict total order on row numbers.
        auto beforeFrom = [&](size_t from, uint32_t a, uint32_t b) {
            for (size_t j = from; j < k; ++j) {
                int c;
                switch (columns[j]) {
                    case Column::Integers:
                        c = integers[j][a] < integers[j][b] ? -1 : (integers[j][b] < integers[j][a] ? 1 : 0);
                        break;
                    case Column::Doubles:
                        c = doubles[j][a] < doubles[j][b] ? -1 : (doubles[j][b] < doubles[j][a] ? 1 : 0);
                        break;
                    case Column::Strings: {
                        const uint64_t pa = prefixes[j][a];
                        const uint64_t pb = prefixes[j][b];
                        c = pa < pb ? -1 : (pb < pa ? 1 : strings[j][a]->compare(*strings[j][b]));
                        break;
                    }
                    default:
                        c = compareForOrderBy(keyOf(a, j), keyOf(b, j));
                }
                if (c == 0) continue;
                return ascending[j] ? c < 0 : c > 0;
            }
            return a < b;  // equal keys: input order
        };

        // Sorts list by less: whole on one thread, or in chunks on the pool
        // joined by stable pairwise merges.
        auto sortList = [&](auto& list, auto less) {
            if (!parallel) {
                std::sort(list.begin(), list.end(), less);
                return;
            }
            threadPool->parallelFor(0, chunks, [&](unsigned long c) {
                std::sort(list.begin() + bounds[c], list.begin() + bounds[c + 1], less);
            });
            for (size_t width = 1; width < chunks; width *= 2) {
                const size_t steps = (chunks + 2 * width - 1) / (2 * width);
                auto merge = [&](unsigned long i) {
                    const size_t a = 2 * width * i;
                    const size_t m = a + width;
                    if (m >= chunks) return;
                    const size_t e = std::min(m + width, chunks);
                    std::inplace_merge(list.begin() + bounds[a], list.begin() + bounds[m], list.begin() + bounds[e],
                                       less);
                };
                if (steps >= 2) {
                    threadPool->parallelFor(0, steps, merge);
                } else {
                    for (size_t i = 0; i < steps; ++i) merge(i);
                }
            }
        };

        // The sort itself is not interrupted: the guard looks once before it.
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(n));
        std::vector<uint32_t> order(n);
        if (columns[0] == Column::Values) {
            std::iota(order.begin(), order.end(), 0u);
            sortList(order, [&](uint32_t a, uint32_t b) { return beforeFrom(0, a, b); });
        } else {
            // The first key as an unsigned code that orders as the key does,
            // held next to its row number: most comparisons read neither the
            // key columns nor the rows. Equal codes of integers and doubles
            // are equal keys and go on to the next key; equal string codes
            // only share a prefix and compare the strings.
            struct Keyed {
                uint64_t code;
                uint32_t row;
            };
            std::vector<Keyed> keyed(n);
            for (size_t r = 0; r < n; ++r) {
                uint64_t code;
                switch (columns[0]) {
                    case Column::Integers:
                        code = static_cast<uint64_t>(integers[0][r]) ^ (uint64_t{1} << 63);
                        break;
                    case Column::Doubles: {
                        const double d = doubles[0][r] == 0.0 ? 0.0 : doubles[0][r];  // -0.0 ties with 0.0
                        uint64_t bits;
                        std::memcpy(&bits, &d, sizeof(bits));
                        code = (bits & (uint64_t{1} << 63)) != 0 ? ~bits : bits | (uint64_t{1} << 63);
                        break;
                    }
                    default:
                        code = prefixes[0][r];
                }
                keyed[r] = {code, static_cast<uint32_t>(r)};
            }
            const bool exact = columns[0] != Column::Strings;
            const bool up = ascending[0];
            sortList(keyed, [&](const Keyed& a, const Keyed& b) {
                if (a.code != b.code) return up ? a.code < b.code : b.code < a.code;
                return beforeFrom(exact ? 1 : 0, a.row, b.row);
            });
            for (size_t i = 0; i < n; ++i) order[i] = keyed[i].row;
        }
        order_ = std::move(order);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    debug::PerfTrace::addDuration(
        "sort", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

void SortOperator::collectBest() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<const expressions::Expression*> keys;
    std::vector<const std::string*> names;
    std::vector<bool> ascending;
    for (const auto& item : sortItems_) {
        if (!item.expression) continue;
        keys.push_back(item.expression.get());
        names.push_back(plainVariable(item.expression.get()));
        ascending.push_back(item.ascending);
    }
    const size_t k = keys.size();
    const uint64_t keep = *keep_;
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;

    // Slot i holds a kept record, its place in the input and its keys at
    // values[i * k]. The heap orders slots worst first, so a record that
    // sorts before the worst kept one takes its slot.
    std::vector<Record> kept;
    std::vector<uint64_t> places;
    std::vector<PropertyValue> values;
    std::vector<uint32_t> heap;
    std::vector<PropertyValue> probe(k);
    // Negative when a sorts before b on the keys; the sign of the query
    // ordering, turned for a descending key.
    auto compareKeys = [&](const PropertyValue* a, const PropertyValue* b) {
        for (size_t j = 0; j < k; ++j) {
            const int c = compareForOrderBy(a[j], b[j]);
            if (c != 0) return ascending[j] ? c : -c;
        }
        return 0;
    };
    auto before = [&](uint32_t a, uint32_t b) {
        const int c = compareKeys(&values[size_t{a} * k], &values[size_t{b} * k]);
        return c != 0 ? c < 0 : places[a] < places[b];
    };
    uint64_t place = 0;
    for (;;) {
        if (queryContext != nullptr) queryContext->checkGuard();
        RecordBatch batch = child_->next();
        if (!batch) break;
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
        for (Record& record : *batch) {
            const uint64_t at = place++;
            if (keep == 0) continue;
            // A bare variable bound to a value is read where the record holds
            // it, as the evaluator would find it.
            for (size_t j = 0; j < k; ++j) {
                const PropertyValue* bound = nullptr;
                if (names[j] != nullptr && record.findNode(*names[j]) == nullptr &&
                    record.findEdge(*names[j]) == nullptr)
                    bound = record.findValue(*names[j]);
                probe[j] = bound != nullptr ? *bound
                                            : expressions::ExpressionEvaluationHelper::evaluate(
                                                  keys[j], record, dataManager_, parameters);
            }
            uint32_t slot;
            if (kept.size() < keep) {
                slot = static_cast<uint32_t>(kept.size());
                kept.push_back(std::move(record));
                places.push_back(at);
                for (PropertyValue& value : probe) values.push_back(std::move(value));
                heap.push_back(slot);
            } else {
                // A later record equal on every key sorts after the kept one.
                if (compareKeys(probe.data(), &values[size_t{heap.front()} * k]) >= 0) continue;
                std::pop_heap(heap.begin(), heap.end(), before);
                slot = heap.back();
                kept[slot] = std::move(record);
                places[slot] = at;
                for (size_t j = 0; j < k; ++j) values[size_t{slot} * k + j] = std::move(probe[j]);
            }
            std::push_heap(heap.begin(), heap.end(), before);
        }
    }
    std::sort(heap.begin(), heap.end(), before);
    batches_.clear();
    records_.clear();
    records_.reserve(heap.size());
    for (const uint32_t slot : heap) records_.push_back(&kept[slot]);
    batches_.push_back(std::move(kept));
    order_.clear();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    debug::PerfTrace::addDuration(
        "sort", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

}  // namespace graph::query::execution::operators
