// The core operators over in-memory records, each holding a node of five
// properties: grouped aggregation, DISTINCT, sort by a double and by
// (string, integer), filter and projection, on pools of one and four threads.
//
// Counter time_per_row: time per input row. Building the input batches
// (copies) and destroying the output happen with the timer paused; operators
// move records and destroy what they consume (a filter its dropped rows, an
// aggregate or DISTINCT all of its input), which BM_DestroyRecords prices.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/node.hpp"
#include "util/thread_pool.hpp"
#include "query/execution/operators/aggregate_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/sort_operator.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/expressions/basic_expressions.hpp"

namespace {

using namespace graph;
using namespace graph::query::execution;
using namespace graph::query::execution::operators;
using graph::query::expressions::BinaryOpExpression;
using graph::query::expressions::BinaryOperatorType;
using graph::query::expressions::Expression;
using graph::query::expressions::LiteralExpression;
using graph::query::expressions::VariableReferenceExpression;

// Hands out prepared batches, moving them out.
class PreparedSource : public PhysicalOperator {
public:
    explicit PreparedSource(std::vector<std::vector<Record>> batches) : batches_(std::move(batches)) {}
    void open() override { position_ = 0; }
    RecordBatch next() override {
        if (position_ >= batches_.size()) return std::nullopt;
        return std::move(batches_[position_++]);
    }
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"n"}; }
    std::string toString() const override { return "PreparedSource"; }

private:
    std::vector<std::vector<Record>> batches_;
    size_t position_ = 0;
};

const std::vector<Record>& records(size_t count) {
    static std::vector<std::pair<size_t, std::vector<Record>>> cache;
    for (const auto& [n, rows] : cache)
        if (n == count) return rows;
    std::mt19937_64 rng(42);
    std::vector<Record> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Node node(static_cast<int64_t>(i + 1), 1);
        node.setProperties({{"city", PropertyValue("city" + std::to_string(rng() % 100))},
                            {"age", PropertyValue(static_cast<int64_t>(rng() % 100))},
                            {"score", PropertyValue(static_cast<double>(rng() % 1000000) / 7.0)},
                            {"name", PropertyValue("name" + std::to_string(rng() % 5000))},
                            {"active", PropertyValue((rng() & 1) != 0)}});
        Record r;
        r.setNode("n", std::move(node));
        rows.push_back(std::move(r));
    }
    cache.emplace_back(count, std::move(rows));
    return cache.back().second;
}

// Every record binds a node of its own, as a scan hands them out: a copy of
// a record would share its node with the cached one.
std::unique_ptr<PhysicalOperator> sourceOf(size_t count, size_t batchSize) {
    const auto& rows = records(count);
    std::vector<std::vector<Record>> batches;
    for (size_t i = 0; i < rows.size(); i += batchSize) {
        std::vector<Record>& batch = batches.emplace_back();
        batch.reserve(batchSize);
        for (size_t j = i; j < std::min(rows.size(), i + batchSize); ++j) {
            Record r;
            r.setNode("n", Node(*rows[j].findNode("n")));
            batch.push_back(std::move(r));
        }
    }
    return std::make_unique<PreparedSource>(std::move(batches));
}

std::shared_ptr<Expression> prop(const char* key) { return std::make_shared<VariableReferenceExpression>("n", key); }

benchmark::Counter perRow(size_t rows) {
    return benchmark::Counter(static_cast<double>(rows),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Build>
void run(benchmark::State& state, size_t rows, size_t batchSize, unsigned long threads, Build build) {
    concurrent::ThreadPool pool(threads);
    std::vector<std::vector<Record>> output;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<PhysicalOperator> root = build(sourceOf(rows, batchSize));
        root->threadPool = &pool;
        for (PhysicalOperator* child : root->getChildren()) child->threadPool = &pool;
        output.clear();
        output.reserve(rows / batchSize + 2);
        state.ResumeTiming();
        root->open();
        while (RecordBatch batch = root->next()) output.push_back(std::move(*batch));
        root->close();
        benchmark::DoNotOptimize(output.data());
        state.PauseTiming();
        output.clear();
        root.reset();
        state.ResumeTiming();
    }
    state.counters["time_per_row"] = perRow(rows);
}

// What destroying the 100k input records costs by itself: the share of the
// aggregate and DISTINCT lines that is not the operator's own work.
void destroyRecords(benchmark::State& state, size_t rows) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<PhysicalOperator> source = sourceOf(rows, 1000);
        state.ResumeTiming();
        source->open();
        while (RecordBatch batch = source->next()) benchmark::DoNotOptimize(batch->data());
        source->close();
    }
    state.counters["time_per_row"] = perRow(rows);
}
void BM_DestroyRecords(benchmark::State& state) { destroyRecords(state, 100000); }
BENCHMARK(BM_DestroyRecords)->Unit(benchmark::kMillisecond);
void BM_DestroyRecordsInCache(benchmark::State& state) { destroyRecords(state, 2000); }
BENCHMARK(BM_DestroyRecordsInCache)->Unit(benchmark::kMicrosecond);


std::unique_ptr<PhysicalOperator> aggregateByCity(std::unique_ptr<PhysicalOperator> src) {
    return std::make_unique<AggregateOperator>(
        std::move(src), std::vector<AggregateItem>{{0, nullptr, "c"}, {1, prop("age"), "s"}, {2, prop("score"), "a"}},
        std::vector<GroupByItem>{{prop("city"), "city"}}, nullptr);
}

// What the 100k input records occupy on the heap, per record: the record in
// its batch, its binding list, the shared node block and the property
// entries (malloc's own chunk headers and rounding included).
void BM_InputRecordBytes(benchmark::State& state) {
    double perRecord = 0;
    records(100000);  // the shared originals, built once, are not counted
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        std::unique_ptr<PhysicalOperator> source = sourceOf(100000, 1000);
        perRecord = static_cast<double>(mallinfo2().uordblks - before) / 100000.0;
        source.reset();
    }
    state.counters["bytes_per_record"] = perRecord;
    state.counters["record"] = sizeof(Record);
    state.counters["binding"] = sizeof(Record::Bindings<Record::SharedNode>::value_type);
    state.counters["node"] = sizeof(Node);
    state.counters["property_entry"] = sizeof(PropertyMap::value_type);
}
BENCHMARK(BM_InputRecordBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AggregateByCity(benchmark::State& state) { run(state, 100000, 1000, 1, aggregateByCity); }
BENCHMARK(BM_AggregateByCity)->Unit(benchmark::kMillisecond);

// The same over 2,000 rows freshly built, which stay in the core's cache:
// the operator's own work per row with few cache misses.
void BM_AggregateByCityInCache(benchmark::State& state) { run(state, 2000, 1000, 1, aggregateByCity); }
BENCHMARK(BM_AggregateByCityInCache)->Unit(benchmark::kMicrosecond);

// count(DISTINCT n.name) by city: 5,000 names, each group sees most of them.
void BM_CountDistinctNameByCity(benchmark::State& state) {
    run(state, 100000, 1000, 1, [](std::unique_ptr<PhysicalOperator> src) {
        return std::make_unique<AggregateOperator>(std::move(src),
                                                   std::vector<AggregateItem>{{0, prop("name"), "names", true}},
                                                   std::vector<GroupByItem>{{prop("city"), "city"}}, nullptr);
    });
}
BENCHMARK(BM_CountDistinctNameByCity)->Unit(benchmark::kMillisecond);

std::unique_ptr<PhysicalOperator> distinctCity(std::unique_ptr<PhysicalOperator> src) {
    return std::make_unique<ProjectOperator>(std::move(src), std::vector<ProjectItem>{{prop("city"), "city"}}, true,
                                             nullptr);
}

void BM_DistinctCity(benchmark::State& state) { run(state, 100000, 1000, 1, distinctCity); }
BENCHMARK(BM_DistinctCity)->Unit(benchmark::kMillisecond);
void BM_DistinctCityInCache(benchmark::State& state) { run(state, 2000, 1000, 1, distinctCity); }
BENCHMARK(BM_DistinctCityInCache)->Unit(benchmark::kMicrosecond);

// Args: rows, key (0 double, 1 string then integer), pool threads.
void BM_Sort(benchmark::State& state) {
    const bool twoKeys = state.range(1) == 1;
    run(state, static_cast<size_t>(state.range(0)), 1000, static_cast<unsigned long>(state.range(2)),
        [twoKeys](std::unique_ptr<PhysicalOperator> src) {
            std::vector<SortItem> keys;
            if (twoKeys) {
                keys = {{prop("name"), true}, {prop("age"), true}};
            } else {
                keys = {{prop("score"), true}};
            }
            return std::make_unique<SortOperator>(std::move(src), std::move(keys));
        });
}
BENCHMARK(BM_Sort)
    ->ArgsProduct({{100000, 1000000}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond);

// Args: batch size, pool threads.
void BM_Filter(benchmark::State& state) {
    run(state, 100000, static_cast<size_t>(state.range(0)), static_cast<unsigned long>(state.range(1)),
        [](std::unique_ptr<PhysicalOperator> src) {
            auto predicate = std::make_shared<BinaryOpExpression>(std::make_unique<VariableReferenceExpression>("n", "age"),
                                                                  BinaryOperatorType::LESS_THAN,
                                                                  std::make_unique<LiteralExpression>(int64_t{50}));
            return std::make_unique<FilterOperator>(std::move(src), predicate, nullptr, "n.age < 50");
        });
}
BENCHMARK(BM_Filter)->ArgsProduct({{1000, 100000}, {1, 4}})->Unit(benchmark::kMillisecond);

void BM_Project(benchmark::State& state) {
    run(state, 100000, static_cast<size_t>(state.range(0)), static_cast<unsigned long>(state.range(1)),
        [](std::unique_ptr<PhysicalOperator> src) {
            return std::make_unique<ProjectOperator>(
                std::move(src),
                std::vector<ProjectItem>{{prop("name"), "name"},
                                         {std::make_shared<VariableReferenceExpression>("n"), "n"}},
                false, nullptr);
        });
}
BENCHMARK(BM_Project)->ArgsProduct({{1000, 100000}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace
