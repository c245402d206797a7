// The C driver interface's cost over the C++ interface beneath it:
//   per call of qav_driver_db_execute for "RETURN 1" and for a one-row MATCH
//   by id with a parameter (compare bench_api's Api and Engine figures);
//   per row of reading 100k rows of three columns (integer, string, node)
//   by typed getters and by value references, execution not timed;
//   per call of the properties text of a node with 20 properties.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/c_handles.hpp"
#include "qav/qav_driver.h"
#include "scratch_dir.hpp"

namespace {

constexpr const char* kMatchById = "MATCH (n) WHERE id(n) = $id RETURN n";
constexpr const char* kThreeColumns = "MATCH (n:R) RETURN n.i AS i, n.s AS s, n AS n";

struct Fixture {
    qav::bench::ScratchDir dir;
    qav_driver_db_t* db = nullptr;
    int64_t someId = 0;

    // `properties` properties on each of `nodes` nodes.
    Fixture(int64_t nodes, int properties = 0) {
        const std::string path = dir.file("c_api.db");
        if (qav_driver_db_open(path.c_str(), &db, nullptr) != QAV_DRIVER_OK) throw std::runtime_error("open failed");
        std::vector<qav::Params> maps;
        maps.reserve(nodes);
        for (int64_t i = 0; i < nodes; ++i) {
            qav::Params p{{"i", i}, {"s", "name-" + std::to_string(i)}};
            for (int k = 2; k < properties; ++k) p["p" + std::to_string(k)] = k * 0.25;
            maps.push_back(std::move(p));
        }
        // Bulk loading is the C++ interface's job; the driver only reads.
        someId = db->database->createNodes("R", maps).at(nodes / 2);
    }
    ~Fixture() { qav_driver_db_close(db, nullptr); }

    qav_driver_result_t* execute(const char* cypher, const qav_driver_params_t* params = nullptr) const {
        qav_driver_result_t* result = nullptr;
        qav_driver_db_execute(db, cypher, params, &result, nullptr);
        return result;
    }
};

void BM_DriverReturnOne(benchmark::State& state) {
    Fixture f(1);
    for (auto _ : state) {
        qav_driver_result_t* result = f.execute("RETURN 1");
        if (!result) state.SkipWithError("execute failed");
        qav_driver_result_free(result);
    }
}

void BM_DriverMatchById(benchmark::State& state) {
    Fixture f(1000);
    qav_driver_params_t* params = nullptr;
    qav_driver_params_create(&params, nullptr);
    qav_driver_params_set_int64(params, "id", f.someId, nullptr);
    for (auto _ : state) {
        qav_driver_result_t* result = f.execute(kMatchById, params);
        if (!result || qav_driver_result_next(result, nullptr) != QAV_DRIVER_ROW) state.SkipWithError("no row");
        qav_driver_result_free(result);
    }
    qav_driver_params_free(params, nullptr);
}

template <class ReadRow>
void readRows(benchmark::State& state, ReadRow&& readRow) {
    Fixture f(state.range(0));
    int64_t read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qav_driver_result_t* result = f.execute(kThreeColumns);
        if (!result) state.SkipWithError("execute failed");
        state.ResumeTiming();
        while (qav_driver_result_next(result, nullptr) == QAV_DRIVER_ROW) {
            readRow(result);
            ++read;
        }
        state.PauseTiming();
        qav_driver_result_free(result);  // freeing the rows is not reading them
        state.ResumeTiming();
    }
    state.SetItemsProcessed(read);
}

void BM_DriverReadRowsByGetters(benchmark::State& state) {
    readRows(state, [](qav_driver_result_t* result) {
        int64_t i = 0, id = 0;
        const char* s = nullptr;
        qav_driver_result_get_int64(result, 0, &i, nullptr);
        qav_driver_result_get_string(result, 1, &s, nullptr);
        qav_driver_result_get_node_id(result, 2, &id, nullptr);
        benchmark::DoNotOptimize(i + id);
        benchmark::DoNotOptimize(s);
    });
}

void BM_DriverReadRowsByReferences(benchmark::State& state) {
    readRows(state, [](qav_driver_result_t* result) {
        qav_driver_value_ref_t refs[3];
        int64_t i = 0, id = 0;
        const char* s = nullptr;
        for (uint32_t c = 0; c < 3; ++c) qav_driver_result_get_value(result, c, &refs[c], nullptr);
        qav_driver_value_ref_get_int64(&refs[0], &i, nullptr);
        qav_driver_value_ref_get_string(result, &refs[1], &s, nullptr);
        qav_driver_value_ref_get_node_id(&refs[2], &id, nullptr);
        benchmark::DoNotOptimize(i + id);
        benchmark::DoNotOptimize(s);
    });
}

void BM_DriverNodeJson(benchmark::State& state) {
    Fixture f(1, 20);
    qav_driver_result_t* result = f.execute("MATCH (n:R) RETURN n");
    if (!result || qav_driver_result_next(result, nullptr) != QAV_DRIVER_ROW) {
        state.SkipWithError("no row");
        return;
    }
    int64_t calls = 0;
    for (auto _ : state) {
        const char* json = nullptr;
        if (qav_driver_result_get_entity_properties_json(result, 0, &json, nullptr) != QAV_DRIVER_OK) {
            state.SkipWithError("no text");
        }
        benchmark::DoNotOptimize(json);
        // Each text is kept until the next row; release them now and then
        // as a row would, at a cost spread thin.
        if (++calls % 4096 == 0) result->strings.clear();
    }
    qav_driver_result_free(result);
}

}  // namespace

BENCHMARK(BM_DriverReturnOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverMatchById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverReadRowsByGetters)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DriverReadRowsByReferences)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DriverNodeJson)->Unit(benchmark::kMicrosecond);
