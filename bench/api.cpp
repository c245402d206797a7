// The C++ interface's own cost over the query engine:
//   per call of Database::execute for "RETURN 1" and for a one-row MATCH by
//   id with a parameter, against QueryEngine::execute of the same text
//   outside any transaction;
//   per row of reading 100k rows of three columns (integer, string, node)
//   through Result::get, the execution itself not timed;
//   per one-node CREATE statement inside an open transaction;
//   per MATCH (n:K) RETURN count(n) over ten nodes, after a reopen, on a
//   file whose history is none (0), three undone creates of 100,000 nodes
//   each (1), or 300,000 nodes created and deleted by committed statements
//   (2).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/api_impl.hpp"
#include "qav/qav.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr const char* kMatchById = "MATCH (n) WHERE id(n) = $id RETURN n";

struct Fixture {
    qav::bench::ScratchDir dir;
    qav::Database db{dir.file("api.db")};
    int64_t someId = 0;

    explicit Fixture(int64_t nodes) {
        std::vector<qav::Params> maps;
        maps.reserve(nodes);
        for (int64_t i = 0; i < nodes; ++i) maps.push_back({{"i", i}, {"s", "name-" + std::to_string(i)}});
        someId = db.createNodes("R", maps).at(nodes / 2);
    }

    std::shared_ptr<graph::query::QueryEngine> engine() const {
        return qav::DatabaseAccess::impl(db).database.getQueryEngine();
    }
};

void BM_ApiReturnOne(benchmark::State& state) {
    Fixture f(1);
    for (auto _ : state) {
        auto result = f.db.execute("RETURN 1");
        if (!result.isSuccess()) state.SkipWithError(result.getError().c_str());
        benchmark::DoNotOptimize(result);
    }
}

void BM_EngineReturnOne(benchmark::State& state) {
    Fixture f(1);
    const auto engine = f.engine();
    for (auto _ : state) benchmark::DoNotOptimize(engine->execute("RETURN 1"));
}

void BM_ApiMatchById(benchmark::State& state) {
    Fixture f(1000);
    const qav::Params params = {{"id", f.someId}};
    for (auto _ : state) {
        auto result = f.db.execute(kMatchById, params);
        if (!result.isSuccess() || !result.hasNext()) state.SkipWithError("no row");
        benchmark::DoNotOptimize(result);
    }
}

void BM_EngineMatchById(benchmark::State& state) {
    Fixture f(1000);
    const auto engine = f.engine();
    graph::query::QueryContext context;
    context.parameters["id"] = graph::PropertyValue(f.someId);
    for (auto _ : state) benchmark::DoNotOptimize(engine->execute(kMatchById, context));
}

void BM_ApiReadRows(benchmark::State& state) {
    const int64_t rows = state.range(0);
    Fixture f(rows);
    int64_t read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto result = f.db.execute("MATCH (n:R) RETURN n.i AS i, n.s AS s, n AS n");
        if (!result.isSuccess()) state.SkipWithError(result.getError().c_str());
        state.ResumeTiming();
        while (result.hasNext()) {
            result.next();
            benchmark::DoNotOptimize(result.get(0));
            benchmark::DoNotOptimize(result.get(1));
            benchmark::DoNotOptimize(result.get(2));
            ++read;
        }
        state.PauseTiming();
        result = qav::Result();  // freeing the rows is not reading them
        state.ResumeTiming();
    }
    state.SetItemsProcessed(read);
}

// Per statement of an open transaction, each with its own undo point: a
// one-node CREATE through a Transaction object, 10,000 to a transaction.
void BM_ApiCreateInTransaction(benchmark::State& state) {
    Fixture f(1);
    int64_t made = 0;
    std::optional<qav::Transaction> tx;
    for (auto _ : state) {
        if (made % 10000 == 0) {
            state.PauseTiming();
            if (tx) tx->commit();
            tx.emplace(f.db.beginTransaction());
            state.ResumeTiming();
        }
        auto result = tx->execute("CREATE (:W {i: 1})");
        if (!result.isSuccess()) state.SkipWithError(result.getError().c_str());
        ++made;
    }
    if (tx) tx->commit();  // after the timed loop
    state.SetItemsProcessed(made);
}

void BM_ApiLabelCountAfterHistory(benchmark::State& state) {
    qav::bench::ScratchDir dir;
    const std::string path = dir.file("history.db");
    {
        qav::Database db(path);
        db.execute("UNWIND range(1, 10) AS i CREATE (:K {i: i})");
        if (state.range(0) == 1) {
            for (int s = 0; s < 3; ++s) db.execute("UNWIND range(1, 100000) AS i CREATE (:X {i: 1 / (100000 - i)})");
        } else if (state.range(0) == 2) {
            db.execute("UNWIND range(1, 300000) AS i CREATE (:X)");
            db.execute("MATCH (n:X) DELETE n");
        }
        db.close();
    }
    qav::Database db(path);
    db.open();
    for (auto _ : state) {
        auto result = db.execute("MATCH (n:K) RETURN count(n)");
        if (!result.isSuccess() || !result.hasNext()) state.SkipWithError("no count");
        result.next();
        if (std::get<int64_t>(result.get(0)) != 10) state.SkipWithError("wrong count");
    }
}

}  // namespace

BENCHMARK(BM_ApiLabelCountAfterHistory)->DenseRange(0, 2)->ArgName("history")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiCreateInTransaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiReturnOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineReturnOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiMatchById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineMatchById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiReadRows)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
