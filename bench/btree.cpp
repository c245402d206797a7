// The paged B+tree over a real database file: one million single and batch
// insertions, warm point lookups and 100-key range scans (with std::multimap
// on the same keys as the in-memory yardstick), and one key gathering N ids,
// where every insertion rewrites the key's whole id chain.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"

namespace {

using graph::PropertyType;
using graph::PropertyValue;
using graph::query::indexes::IndexTreeManager;

constexpr int64_t kKeys = 1000000;
constexpr int64_t kKeyStep = 3;  // keys 0, 3, 6, ...: lookups also miss between them

// A database file in its own temporary directory, removed afterwards.
class BenchStorage {
public:
    BenchStorage() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qav_bench_btree_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot create the benchmark directory.");
        dir_ = pattern;
        storage_ = std::make_unique<graph::storage::FileStorage>((dir_ / "bench.db").string(), 1024,
                                                                 graph::storage::OpenMode::CREATE_NEW);
        storage_->open();
    }
    ~BenchStorage() {
        storage_->close();
        storage_.reset();
        std::filesystem::remove_all(dir_);
    }
    const std::shared_ptr<graph::storage::DataManager>& dm() const { return storage_->getDataManager(); }
    void save() { storage_->save(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<graph::storage::FileStorage> storage_;
};

std::vector<int64_t> shuffledKeys() {
    std::vector<int64_t> keys(kKeys);
    for (int64_t i = 0; i < kKeys; ++i) keys[i] = i * kKeyStep;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    return keys;
}

IndexTreeManager::Pairs pairsOf(const std::vector<int64_t>& keys) {
    IndexTreeManager::Pairs pairs;
    pairs.reserve(keys.size());
    for (int64_t k : keys) {
        const PropertyValue key(k);
        pairs.emplace_back(key, k + 1);
    }
    return pairs;
}

void BM_InsertSingle(benchmark::State& state) {
    const std::vector<int64_t> keys = shuffledKeys();
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = std::make_unique<BenchStorage>();
        IndexTreeManager tree(storage->dm(), 2, PropertyType::INTEGER);
        int64_t root = 0;
        state.ResumeTiming();
        for (int64_t k : keys) root = tree.insert(root, k, k + 1);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_InsertSingle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InsertBatch(benchmark::State& state) {
    const IndexTreeManager::Pairs pairs = pairsOf(shuffledKeys());
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = std::make_unique<BenchStorage>();
        IndexTreeManager tree(storage->dm(), 2, PropertyType::INTEGER);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tree.insertBatch(0, pairs));
        state.PauseTiming();
        storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_InsertBatch)->Iterations(1)->Unit(benchmark::kMillisecond);

// One saved tree of a million keys and the same keys in a multimap, built
// once and read warm by every lookup benchmark.
struct WarmTree {
    BenchStorage storage;
    IndexTreeManager tree{storage.dm(), 2, PropertyType::INTEGER};
    int64_t root = 0;
    std::multimap<int64_t, int64_t> multimap;
    std::vector<int64_t> probes;  // stored and missing keys, mixed

    WarmTree() {
        const std::vector<int64_t> keys = shuffledKeys();
        root = tree.insertBatch(0, pairsOf(keys));
        storage.save();
        for (int64_t k : keys) multimap.emplace(k, k + 1);
        std::mt19937_64 rng(7);
        probes.resize(1 << 16);
        for (int64_t& p : probes) p = static_cast<int64_t>(rng() % (kKeys * kKeyStep));
        for (int64_t k = 0; k < kKeys * kKeyStep; k += kKeyStep * 50) tree.find(root, k);  // warm the cache
    }
    static WarmTree& get() {
        static WarmTree instance;
        return instance;
    }
};

void BM_FindPoint(benchmark::State& state) {
    WarmTree& w = WarmTree::get();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(w.tree.find(w.root, w.probes[i++ & 0xFFFF]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPoint)->Unit(benchmark::kMicrosecond);

void BM_MultimapFindPoint(benchmark::State& state) {
    WarmTree& w = WarmTree::get();
    size_t i = 0;
    for (auto _ : state) {
        std::vector<int64_t> ids;
        auto [b, e] = w.multimap.equal_range(w.probes[i++ & 0xFFFF]);
        for (auto it = b; it != e; ++it) ids.push_back(it->second);
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultimapFindPoint)->Unit(benchmark::kMicrosecond);

void BM_FindRange100(benchmark::State& state) {
    WarmTree& w = WarmTree::get();
    size_t i = 0;
    for (auto _ : state) {
        const int64_t lo = (w.probes[i++ & 0xFFFF] / kKeyStep) % (kKeys - 100) * kKeyStep;
        const auto ids = w.tree.findRange(w.root, lo, lo + 99 * kKeyStep);
        if (ids.size() != 100) state.SkipWithError("A range of 100 keys did not return 100 ids.");
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRange100)->Unit(benchmark::kMicrosecond);

void BM_MultimapRange100(benchmark::State& state) {
    WarmTree& w = WarmTree::get();
    size_t i = 0;
    for (auto _ : state) {
        const int64_t lo = (w.probes[i++ & 0xFFFF] / kKeyStep) % (kKeys - 100) * kKeyStep;
        std::vector<int64_t> ids;
        for (auto it = w.multimap.lower_bound(lo), e = w.multimap.upper_bound(lo + 99 * kKeyStep); it != e; ++it) {
            ids.push_back(it->second);
        }
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultimapRange100)->Unit(benchmark::kMicrosecond);

// One key already holding N ids (ids 1..N, as entity ids are handed out);
// each timed step inserts one more id under it.
void BM_OneKeyInsert(benchmark::State& state) {
    const int64_t n = state.range(0);
    BenchStorage storage;
    IndexTreeManager tree(storage.dm(), 2, PropertyType::INTEGER);
    IndexTreeManager::Pairs pairs;
    pairs.reserve(static_cast<size_t>(n));
    const PropertyValue key(int64_t{1});
    for (int64_t id = 1; id <= n; ++id) pairs.emplace_back(key, id);
    int64_t root = tree.insertBatch(0, pairs);
    pairs = {};
    storage.save();
    int64_t next = n + 1;
    for (auto _ : state) root = tree.insert(root, key, next++);
    state.counters["ids"] = static_cast<double>(next - 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneKeyInsert)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The largest N whose id chain stays within the 5 MiB limit, for ids
// 1..N and for random ids, found on the stored bytes themselves (the chain
// holds the zlib stream of the 8-byte ids). The random bound is then checked
// through the tree: N ids are taken, and one more is refused.
std::string idBytes(const std::vector<int64_t>& ids, size_t n) {
    std::string out(n * 8, '\0');
    for (size_t i = 0; i < n; ++i) graph::utils::storeLE<int64_t>(&out[i * 8], ids[i]);
    return out;
}

size_t largestFitting(const std::vector<int64_t>& ids) {
    size_t lo = 0, hi = ids.size();  // lo fits, hi does not
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (graph::BlobChainManager::compressData(idBytes(ids, mid)).size() <= graph::Blob::MAX_BLOB_CHAIN_SIZE) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

void BM_IdListCap(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int64_t> dense(4000000);
        std::iota(dense.begin(), dense.end(), 1);
        const size_t denseCap = largestFitting(dense);

        std::vector<int64_t> random(800000);
        std::mt19937_64 rng(3);
        for (int64_t& id : random) id = static_cast<int64_t>(rng() >> 1);
        std::sort(random.begin(), random.end());  // the tree keeps batch ids sorted
        random.erase(std::unique(random.begin(), random.end()), random.end());
        const size_t randomCap = largestFitting(random);

        BenchStorage storage;
        IndexTreeManager tree(storage.dm(), 2, PropertyType::INTEGER);
        IndexTreeManager::Pairs pairs;
        const PropertyValue key(int64_t{1});
        for (size_t i = 0; i < randomCap; ++i) pairs.emplace_back(key, random[i]);
        int64_t root = tree.insertBatch(0, pairs);
        bool refused = false;
        try {
            tree.insert(root, key, random[randomCap]);
        } catch (const std::runtime_error&) {
            refused = true;
        }
        const bool kept = tree.find(root, key).size() == randomCap;
        state.counters["cap_ascending_ids"] = static_cast<double>(denseCap);
        state.counters["cap_random_ids"] = static_cast<double>(randomCap);
        state.counters["next_refused_tree_kept"] = refused && kept ? 1 : 0;
    }
}
BENCHMARK(BM_IdListCap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
