// Vector index at scale, one thread, L2, k = 10, dimension 128:
//
// - BuildOverLoadedNodes: nodes with their vectors stored first, then the
//   index made over them (the engine's build road); per-vector build time,
//   the file with and without the index, and search (below).
// - BuildByStatements: the same through statements of the C++ interface,
//   the index created after the nodes (0) or before them (1); the files
//   with and without the index after a close, and search.
// - SingleInserts: one index insert at a time into an existing index.
// - BatchInserts: the bulk road, batches of 10,000.
// - SpaceReuse: ten rounds of updating, deleting and re-adding a fifth of
//   the indexed nodes; the file's growth over the last five (the first
//   ones still lengthen some neighbour lists).
// - Search, measured after each build: recall@10 and queries per second at
//   several search breadths (0: the default, 150), against an exact flat scan
//   of the same stored vectors run in this program as the reference (the
//   engine's exact distance kernel over every vector).
//
// Times are the thread's processor time, so that other programs on the
// machine do not count; caches shared with them still do.
//
// Data: "uniform" draws components in [-1, 1]; "clustered" draws around
// 1,000 Gaussian centres. Ground truth is the exact top 10 over the vectors
// as stored (BFloat16), so recall measures the graph, not the storage form.
//
// QAV_BENCH_VECTOR_COUNT overrides the 20,000 vectors of the uniform runs,
// QAV_BENCH_CLUSTERED_COUNT the 100,000 of the clustered build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/api_impl.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "index/index_manager.hpp"
#include "qav/qav.hpp"
#include "query/query_engine.hpp"
#include "scratch_dir.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/thread_pool.hpp"
#include "vector/bfloat16.hpp"
#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_manager.hpp"
#include "vector/vector_metric.hpp"

namespace {

using namespace graph;
using Vectors = std::vector<std::vector<float>>;

constexpr size_t kDim = 128;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;

size_t countFrom(const char* variable, size_t fallback) {
    if (const char* env = std::getenv(variable)) {
        const long n = std::atol(env);
        if (n > 0) return static_cast<size_t>(n);
    }
    return fallback;
}

Vectors uniform(size_t count, size_t dim, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Vectors out(count, std::vector<float>(dim));
    for (auto& v : out)
        for (float& x : v) x = u(g);
    return out;
}

// Centres uniform in [-1, 1] (drawn from centreSeed), points Gaussian
// around them (sigma 0.1) from pointSeed.
Vectors clustered(size_t count, size_t dim, uint32_t centreSeed, uint32_t pointSeed) {
    const Vectors centres = uniform(1000, dim, centreSeed);
    std::mt19937 g(pointSeed);
    std::uniform_int_distribution<size_t> pick(0, centres.size() - 1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    Vectors out(count, std::vector<float>(dim));
    for (auto& v : out) {
        const auto& c = centres[pick(g)];
        for (size_t i = 0; i < dim; ++i) v[i] = c[i] + noise(g);
    }
    return out;
}

// Seconds of this thread's processor time: the machine may be shared, and
// the wall clock would charge the benchmark with other programs' work.
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double seconds(double since) { return cpuNow() - since; }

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
    storage::DataManager& data() { return *db->getStorage()->getDataManager(); }
    query::indexes::VectorIndexManager& vectors() { return *indexes->getVectorIndexManager(); }
    uint64_t fileBytes() {
        db->getStorage()->save();
        return std::filesystem::file_size(path);
    }
    // Nodes :Doc {embedding} in order; their ids.
    std::vector<int64_t> load(const Vectors& data_) {
        const int64_t label = data().getOrCreateTokenId("Doc");
        std::vector<int64_t> ids;
        ids.reserve(data_.size());
        for (const auto& v : data_) {
            Node node(0, label);
            data().addNode(node);
            data().addNodeProperties(node.getId(), {{"embedding", PropertyValue(PropertyValue::List(v.begin(), v.end()))}});
            ids.push_back(node.getId());
        }
        return ids;
    }
};

// The exact top k of one query over the stored vectors, as node ids.
struct FlatScan {
    std::vector<float> flat;  // stored vectors back to back
    std::vector<int64_t> ids;

    FlatScan(const Vectors& data, const std::vector<int64_t>& ids_) : ids(ids_) {
        flat.reserve(data.size() * kDim);
        for (const auto& v : data) {
            const auto stored = vector::toFloat(vector::toBFloat16(v));
            flat.insert(flat.end(), stored.begin(), stored.end());
        }
    }
    std::vector<int64_t> top(const std::vector<float>& q, std::vector<std::pair<float, int64_t>>& scratch) const {
        scratch.clear();
        for (size_t i = 0; i < ids.size(); ++i) {
            scratch.emplace_back(vector::VectorMetric::computeL2Sqr(q.data(), flat.data() + i * kDim, kDim), ids[i]);
        }
        std::partial_sort(scratch.begin(), scratch.begin() + kK, scratch.end());
        std::vector<int64_t> out;
        for (size_t i = 0; i < kK; ++i) out.push_back(scratch[i].second);
        return out;
    }
};

// Queries drawn like the data (around the same centres), but not from it.
void measureSearch(benchmark::State& state, const vector::DiskANNIndex& index, const Vectors& data,
                   const std::vector<int64_t>& ids, bool clusteredQueries) {
    const Vectors queries = clusteredQueries ? clustered(kQueries, kDim, 5, 77) : uniform(kQueries, kDim, 99);
    const FlatScan scan(data, ids);
    std::vector<std::pair<float, int64_t>> scratch;
    std::vector<std::set<int64_t>> truth;
    const auto scanStart = cpuNow();
    for (const auto& q : queries) {
        const auto top = scan.top(q, scratch);
        truth.emplace_back(top.begin(), top.end());
    }
    const double flatQps = static_cast<double>(queries.size()) / seconds(scanStart);
    state.counters["flat scan q/s"] = flatQps;

    for (const uint64_t breadth : {uint64_t{0}, uint64_t{50}, uint64_t{100}, uint64_t{200}}) {
        double hits = 0;
        const auto start = cpuNow();
        std::vector<vector::DiskANNIndex::Candidates> found;
        found.reserve(queries.size());
        for (const auto& q : queries) found.push_back(index.search(q, kK, breadth));
        const double qps = static_cast<double>(queries.size()) / seconds(start);
        for (size_t i = 0; i < queries.size(); ++i) {
            for (const auto& [id, d] : found[i]) hits += static_cast<double>(truth[i].count(id));
        }
        const std::string tag = breadth == 0 ? "default" : "breadth " + std::to_string(breadth);
        state.counters["recall@10 " + tag] = hits / (static_cast<double>(kK) * static_cast<double>(queries.size()));
        state.counters["q/s " + tag] = qps;
        state.counters["x flat " + tag] = qps / flatQps;
    }
}

void buildOverLoadedNodes(benchmark::State& state, const Vectors& data, bool clusteredData) {
    for (auto _ : state) {
        Env env;
        const std::vector<int64_t> ids = env.load(data);
        const uint64_t without = env.fileBytes();
        const auto start = cpuNow();
        if (!env.indexes->createVectorIndex("v", "Doc", "embedding", static_cast<int32_t>(kDim), "L2")) {
            state.SkipWithError("index not created");
            break;
        }
        const double build = seconds(start);
        state.counters["build ms/vector"] = 1000.0 * build / static_cast<double>(data.size());
        const uint64_t with = env.fileBytes();
        state.counters["file MB without index"] = static_cast<double>(without) / 1e6;
        state.counters["file MB with index"] = static_cast<double>(with) / 1e6;
        state.counters["file with / without"] = static_cast<double>(with) / static_cast<double>(without);
        measureSearch(state, *env.vectors().getIndex("v"), data, ids, clusteredData);
    }
}

void BM_BuildOverLoadedNodes_Uniform(benchmark::State& state) {
    buildOverLoadedNodes(state, uniform(countFrom("QAV_BENCH_VECTOR_COUNT", 20000), kDim, 1), false);
}
BENCHMARK(BM_BuildOverLoadedNodes_Uniform)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BuildOverLoadedNodes_Clustered(benchmark::State& state) {
    buildOverLoadedNodes(state, clustered(countFrom("QAV_BENCH_CLUSTERED_COUNT", 100000), kDim, 5, 6), true);
}
BENCHMARK(BM_BuildOverLoadedNodes_Clustered)->Iterations(1)->Unit(benchmark::kSecond);

// A user's road, through the C++ interface: the nodes written by UNWIND of
// 1,000 vectors a statement, and CREATE VECTOR INDEX as a statement of its
// own, after the nodes (argument 0: the index built over them) or before
// them (1: each statement's nodes indexed as they are written). File sizes
// are taken after a close; the file without the index is the same nodes
// written with no index, and the build time is what the index adds to it.
uint64_t writeByStatements(const std::string& path, const Vectors& data, std::vector<int64_t>* ids,
                           benchmark::State& state) {
    qav::Database db(path);
    const size_t chunk = 1000;
    for (size_t first = 0; first < data.size(); first += chunk) {
        auto rows = std::make_shared<qav::ValueList>();
        for (size_t i = first; i < std::min(data.size(), first + chunk); ++i) rows->items.emplace_back(data[i]);
        qav::Result result =
            db.execute("UNWIND $rows AS e CREATE (n:Doc {embedding: e}) RETURN id(n) AS id", {{"rows", rows}});
        if (!result.isSuccess()) {
            state.SkipWithError(result.getError().c_str());
            return 0;
        }
        while (ids != nullptr && result.hasNext()) {
            result.next();
            ids->push_back(std::get<int64_t>(result.get("id")));
        }
    }
    db.close();
    return std::filesystem::file_size(path);
}

constexpr const char* kCreateIndex = "CREATE VECTOR INDEX v ON :Doc(embedding) OPTIONS {dimension: 128, metric: 'L2'}";

void BM_BuildByStatements_Uniform(benchmark::State& state) {
    const Vectors data = uniform(countFrom("QAV_BENCH_VECTOR_COUNT", 20000), kDim, 1);
    const bool indexFirst = state.range(0) == 1;
    for (auto _ : state) {
        qav::bench::ScratchDir dir;
        const auto plainStart = cpuNow();
        const uint64_t without = writeByStatements(dir.file("plain.db"), data, nullptr, state);
        const double plain = seconds(plainStart);
        const std::string path = dir.file("indexed.db");
        std::vector<int64_t> ids;
        const auto start = cpuNow();
        if (indexFirst) {
            qav::Database db(path);
            db.execute(kCreateIndex);
            db.close();
            writeByStatements(path, data, &ids, state);
        } else {
            writeByStatements(path, data, &ids, state);
            qav::Database db(path);
            qav::Result created = db.execute(kCreateIndex);
            if (!created.isSuccess()) {
                state.SkipWithError(created.getError().c_str());
                return;
            }
        }
        state.counters["build ms/vector"] = 1000.0 * (seconds(start) - plain) / static_cast<double>(data.size());
        const uint64_t with = std::filesystem::file_size(path);
        state.counters["file MB without index"] = static_cast<double>(without) / 1e6;
        state.counters["file MB with index"] = static_cast<double>(with) / 1e6;
        state.counters["file with / without"] = static_cast<double>(with) / static_cast<double>(without);
        qav::Database db(path);
        qav::DatabaseAccess::impl(db).openOnDemand();
        const auto index = qav::DatabaseAccess::impl(db)
                               .database.getQueryEngine()
                               ->getIndexManager()
                               ->getVectorIndexManager()
                               ->getIndex("v");
        measureSearch(state, *index, data, ids, false);
    }
}
BENCHMARK(BM_BuildByStatements_Uniform)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SingleInserts(benchmark::State& state) {
    const Vectors data = uniform(countFrom("QAV_BENCH_VECTOR_COUNT", 20000), kDim, 1);
    for (auto _ : state) {
        Env env;
        env.vectors().createIndex("v", static_cast<int32_t>(kDim), "L2");
        const auto index = env.vectors().getIndex("v");
        const uint64_t before = env.fileBytes();
        std::vector<int64_t> ids;
        const auto start = cpuNow();
        for (size_t i = 0; i < data.size(); ++i) {
            ids.push_back(static_cast<int64_t>(i + 1));
            index->insert(ids.back(), data[i]);
        }
        state.counters["insert ms/vector"] = 1000.0 * seconds(start) / static_cast<double>(data.size());
        state.counters["index bytes/vector"] =
            static_cast<double>(env.fileBytes() - before) / static_cast<double>(data.size());
        measureSearch(state, *index, data, ids, false);
    }
}
BENCHMARK(BM_SingleInserts)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BatchInserts(benchmark::State& state) {
    const Vectors data = uniform(countFrom("QAV_BENCH_VECTOR_COUNT", 20000), kDim, 1);
    for (auto _ : state) {
        Env env;
        env.vectors().createIndex("v", static_cast<int32_t>(kDim), "L2");
        const auto index = env.vectors().getIndex("v");
        std::vector<int64_t> ids;
        const auto start = cpuNow();
        for (size_t first = 0; first < data.size(); first += 10000) {
            std::vector<std::pair<long, std::vector<float>>> batch;
            for (size_t i = first; i < std::min(data.size(), first + 10000); ++i) {
                batch.emplace_back(static_cast<long>(i + 1), data[i]);
                ids.push_back(static_cast<int64_t>(i + 1));
            }
            index->batchInsert(batch);
        }
        state.counters["insert ms/vector"] = 1000.0 * seconds(start) / static_cast<double>(data.size());
        measureSearch(state, *index, data, ids, false);
    }
}
BENCHMARK(BM_BatchInserts)->Iterations(1)->Unit(benchmark::kSecond);

// Rounds over a fifth of 5,000 indexed nodes: update the vector, delete
// the node, add it again.
void BM_SpaceReuse(benchmark::State& state) {
    const size_t count = 5000;
    const Vectors data = uniform(count, kDim, 11);
    const Vectors fresh = uniform(count, kDim, 12);
    for (auto _ : state) {
        Env env;
        env.vectors().createIndex("v", static_cast<int32_t>(kDim), "L2");
        const auto index = env.vectors().getIndex("v");
        for (size_t i = 0; i < count; ++i) index->insert(static_cast<int64_t>(i + 1), data[i]);
        const uint64_t built = env.fileBytes();
        const int rounds = 10;
        uint64_t settled = 0;
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = static_cast<size_t>(round) % 5; i < count; i += 5) {
                const auto id = static_cast<int64_t>(i + 1);
                index->insert(id, fresh[(i + static_cast<size_t>(round)) % count]);
                index->remove(id);
                index->insert(id, data[i]);
            }
            if (round == rounds / 2 - 1) settled = env.fileBytes();
        }
        const uint64_t last = env.fileBytes();
        state.counters["file MB built"] = static_cast<double>(built) / 1e6;
        state.counters["file MB after 5 rounds"] = static_cast<double>(settled) / 1e6;
        state.counters["growth KB over rounds 6 to 10"] = static_cast<double>(last - settled) / 1e3;
    }
}
BENCHMARK(BM_SpaceReuse)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Training(benchmark::State& state) {
    const auto samples = uniform(5000, kDim, 2);
    concurrent::ThreadPool pool(static_cast<unsigned long>(state.range(0)));
    for (auto _ : state) {
        vector::NativeProductQuantizer q(kDim, vector::NativeProductQuantizer::subspacesFor(kDim), 256);
        q.train(samples, &pool);
        benchmark::DoNotOptimize(q.getCodebooks().data());
    }
}
BENCHMARK(BM_Training)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every node update hands all properties to the index again.
void BM_UnrelatedPropertyUpdate(benchmark::State& state) {
    const auto data = uniform(2000, kDim, 3);
    for (auto _ : state) {
        Env env;
        if (!env.indexes->createVectorIndex("v", "Doc", "embedding", static_cast<int32_t>(kDim), "L2")) {
            state.SkipWithError("index not created");
            break;
        }
        const std::vector<int64_t> ids = env.load(data);
        const uint64_t before = env.fileBytes();
        const int updates = 1000;
        for (int i = 0; i < updates; ++i) {
            env.data().addNodeProperties(ids[static_cast<size_t>(i) % ids.size()], {{"counter", int64_t{i + 1}}});
        }
        state.counters["file growth bytes/update"] =
            static_cast<double>(env.fileBytes() - before) / static_cast<double>(updates);
    }
}
BENCHMARK(BM_UnrelatedPropertyUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
