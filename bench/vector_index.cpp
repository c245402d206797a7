// Vector index at scale, seeded vectors of dim 128 and 100: single inserts
// and batches of 10,000 (automatic training at 2,000 included), searches
// and recall@10 of 1,000 queries against brute force, quantizer training on
// 5,000 samples serially and with 4 threads, file bytes per vector, and file
// growth per update of an unrelated property of an indexed node.
//
// QAV_BENCH_VECTOR_COUNT overrides the 100,000 vectors of the insert runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "database/database.hpp"
#include "util/thread_pool.hpp"
#include "index/index_manager.hpp"
#include "scratch_dir.hpp"
#include "storage/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "vector/bfloat16.hpp"
#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_manager.hpp"
#include "vector/vector_metric.hpp"

namespace {

using namespace graph;
using Clock = std::chrono::steady_clock;

int64_t vectorCount() {
    if (const char* env = std::getenv("QAV_BENCH_VECTOR_COUNT")) {
        const long n = std::atol(env);
        if (n > 0) return n;
    }
    return 100000;
}

std::vector<std::vector<float>> seeded(size_t count, size_t dim, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> out(count, std::vector<float>(dim));
    for (auto& v : out)
        for (float& x : v) x = u(g);
    return out;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Env {
    qav::bench::ScratchDir dir;
    std::string path = dir.file("bench.db");
    std::unique_ptr<Database> db;
    std::shared_ptr<query::indexes::IndexManager> indexes;

    Env() {
        db = std::make_unique<Database>(path, storage::OpenMode::OPEN_OR_CREATE, 10000);
        db->open();
        indexes = std::make_shared<query::indexes::IndexManager>(db->getStorage());
        indexes->initialize();
    }
    ~Env() {
        if (db) db->close();
    }
    query::indexes::VectorIndexManager& vectors() { return *indexes->getVectorIndexManager(); }
    uint64_t fileBytes() {
        db->getStorage()->save();
        return std::filesystem::file_size(path);
    }
};

// Recall@10 and searches per second over 1,000 queries.
void measureSearch(benchmark::State& state, const vector::DiskANNIndex& index,
                   const std::vector<std::vector<float>>& data) {
    const auto queries = seeded(1000, data[0].size(), 99);
    std::vector<std::vector<float>> stored;
    stored.reserve(data.size());
    for (const auto& v : data) stored.push_back(vector::toFloat(vector::toBFloat16(v)));
    double hits = 0;
    double searchSeconds = 0;
    for (const auto& q : queries) {
        const auto start = Clock::now();
        const auto found = index.search(q, 10);
        searchSeconds += seconds(start);
        std::vector<std::pair<float, int64_t>> all;
        all.reserve(stored.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            all.emplace_back(vector::VectorMetric::computeL2Sqr(q.data(), stored[i].data(), q.size()),
                             static_cast<int64_t>(i + 1));
        }
        std::partial_sort(all.begin(), all.begin() + 10, all.end());
        std::set<int64_t> truth;
        for (size_t i = 0; i < 10; ++i) truth.insert(all[i].second);
        for (const auto& [id, d] : found) hits += static_cast<double>(truth.count(id));
    }
    state.counters["recall@10"] = hits / (10.0 * static_cast<double>(queries.size()));
    state.counters["searches/s"] = static_cast<double>(queries.size()) / searchSeconds;
}

void BM_SingleInserts(benchmark::State& state) {
    const auto dim = static_cast<size_t>(state.range(0));
    const auto data = seeded(static_cast<size_t>(vectorCount()), dim, 1);
    for (auto _ : state) {
        Env env;
        env.vectors().createIndex("v", static_cast<int32_t>(dim), "L2");
        const auto index = env.vectors().getIndex("v");
        const uint64_t before = env.fileBytes();
        const auto start = Clock::now();
        for (size_t i = 0; i < data.size(); ++i) index->insert(static_cast<int64_t>(i + 1), data[i]);
        state.counters["inserts/s"] = static_cast<double>(data.size()) / seconds(start);
        state.counters["file bytes/vector"] =
            static_cast<double>(env.fileBytes() - before) / static_cast<double>(data.size());
        measureSearch(state, *index, data);
    }
}
BENCHMARK(BM_SingleInserts)->Arg(128)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BatchInserts(benchmark::State& state) {
    const auto dim = static_cast<size_t>(state.range(0));
    const auto data = seeded(static_cast<size_t>(vectorCount()), dim, 1);
    for (auto _ : state) {
        Env env;
        env.vectors().createIndex("v", static_cast<int32_t>(dim), "L2");
        const auto index = env.vectors().getIndex("v");
        const auto start = Clock::now();
        for (size_t first = 0; first < data.size(); first += 10000) {
            std::vector<std::pair<long, std::vector<float>>> batch;
            for (size_t i = first; i < std::min(data.size(), first + 10000); ++i) {
                batch.emplace_back(static_cast<long>(i + 1), data[i]);
            }
            index->batchInsert(batch);
        }
        state.counters["inserts/s"] = static_cast<double>(data.size()) / seconds(start);
        measureSearch(state, *index, data);
    }
}
BENCHMARK(BM_BatchInserts)->Arg(128)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Training(benchmark::State& state) {
    const size_t dim = 128;
    const auto samples = seeded(5000, dim, 2);
    concurrent::ThreadPool pool(static_cast<unsigned long>(state.range(0)));
    for (auto _ : state) {
        vector::NativeProductQuantizer q(dim, vector::NativeProductQuantizer::subspacesFor(dim), 256);
        q.train(samples, &pool);
        benchmark::DoNotOptimize(q.getCodebooks().data());
    }
}
BENCHMARK(BM_Training)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every node update hands all properties to the index again.
void BM_UnrelatedPropertyUpdate(benchmark::State& state) {
    const size_t dim = 128;
    const auto data = seeded(2000, dim, 3);
    for (auto _ : state) {
        Env env;
        if (!env.indexes->createVectorIndex("v", "Doc", "embedding", static_cast<int32_t>(dim), "L2")) {
            state.SkipWithError("index not created");
            break;
        }
        const int64_t label = env.db->getStorage()->getDataManager()->getOrCreateTokenId("Doc");
        std::vector<int64_t> ids;
        for (const auto& v : data) {
            Node node(0, label);
            env.db->getStorage()->getDataManager()->addNode(node);
            PropertyValue::List list(v.begin(), v.end());
            env.db->getStorage()->getDataManager()->addNodeProperties(
                node.getId(), {{"embedding", PropertyValue(list)}, {"counter", int64_t{0}}});
            ids.push_back(node.getId());
        }
        const uint64_t before = env.fileBytes();
        const int updates = 1000;
        for (int i = 0; i < updates; ++i) {
            env.db->getStorage()->getDataManager()->addNodeProperties(ids[static_cast<size_t>(i) % ids.size()],
                                                                     {{"counter", int64_t{i + 1}}});
        }
        state.counters["file growth bytes/update"] =
            static_cast<double>(env.fileBytes() - before) / static_cast<double>(updates);
    }
}
BENCHMARK(BM_UnrelatedPropertyUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
