// Secondary indexes at scale: the back-fill of one label over 100k and 1M
// nodes; one insertion into a label already holding 10k, 1M or 4M ids; warm
// exact and 100-key range lookups through the index manager; one more
// entity with a boolean value that 10k or 1M entities share; addNode with a
// label index and two indexed keys against addNode with none.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "index/entity_type_index_manager.hpp"
#include "core/index.hpp"
#include "index/index_manager.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using graph::query::indexes::IndexManager;
using graph::query::indexes::LabelIndex;
using graph::query::indexes::PropertyIndex;

// The directory is declared first and therefore destroyed last, after the storage whose file lies
// in it.
struct Env {
    qav::bench::ScratchDir dir;
    std::unique_ptr<storage::FileStorage> storage;
    std::shared_ptr<IndexManager> indexes;

    // Passing false leaves the manager out, either to load data before it starts, as
    // BM_LabelBackFill does, or to drive an index class directly on the storage.
    explicit Env(bool withIndexes = true) {
        storage = std::make_unique<storage::FileStorage>(dir.file("bench.db"), 10000, storage::OpenMode::CREATE_NEW);
        storage->open();
        if (withIndexes) startIndexes();
    }
    // The empty deleter leaves the unique_ptr as the sole owner; an ordinary shared_ptr on the
    // same pointer would delete the storage a second time.
    void startIndexes() {
        // The manager shares the storage; the storage object outlives it here.
        indexes = std::make_shared<IndexManager>(std::shared_ptr<storage::FileStorage>(storage.get(), [](auto*) {}));
        indexes->initialize();
    }
    // The manager holds a pointer that does not keep the storage alive, so it is released here,
    // before the members are destroyed. Without a manager the reset does nothing.
    ~Env() {
        storage->close();
        indexes.reset();
    }
    storage::DataManager& dm() { return *storage->getDataManager(); }
};

// Only the inner loop advances done, so a count of 25,000 gives batches of 10,000, 10,000 and
// 5,000, and a count of 0 just flushes.
void addLabelledNodes(Env& env, int64_t count) {
    const int64_t token = env.dm().getOrCreateTokenId("L");
    std::vector<Node> batch;
    for (int64_t done = 0; done < count;) {
        batch.clear();
        for (int k = 0; k < 10000 && done < count; ++k, ++done) batch.emplace_back(0, token);
        env.dm().addNodes(batch);
    }
    env.storage->flush();
}

void BM_LabelBackFill(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Env env(false);
        addLabelledNodes(env, state.range(0));
        // The manager starts after the load, so the nodes are already stored when createIndex has
        // to find them.
        env.startIndexes();
        state.ResumeTiming();
        if (!env.indexes->createIndex("", "node", "", "")) state.SkipWithError("creation failed");
        state.PauseTiming();
        // Checks that the index found every node, with the clock stopped because the lookup
        // returns up to a million ids.
        if (env.indexes->findNodeIdsByLabel("L").size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("wrong count");
        }
        state.ResumeTiming();
    }
    // The rate divides this value by the elapsed time, so the plain node count is right only
    // because the benchmark is registered with a single iteration: 100,000 nodes in 0.5 s show as
    // 200,000 nodes/s.
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LabelBackFill)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills the index directly with the numbers 1 to n; no nodes are stored. The preload goes in
// batches of 100,000, each flushed, so 4,000,000 ids take 40 batches.
void BM_LabelInsert(benchmark::State& state) {
    Env env(false);
    LabelIndex label(env.storage->getDataManager(), env.storage->getSystemStateManager(),
                     static_cast<uint32_t>(IndexTreeTag::NODE_LABEL), "node.index.label");
    const int64_t n = state.range(0);
    for (int64_t first = 1; first <= n; first += 100000) {
        std::vector<int64_t> ids;
        for (int64_t id = first; id < first + 100000 && id <= n; ++id) ids.push_back(id);
        label.addNodesBatch({{"L", ids}});
        env.storage->flush();
    }
    std::mt19937_64 random(1);
    // Starts past the preloaded ids, so each timed call adds an id the label does not hold yet.
    int64_t next = n + 1;
    for (auto _ : state) label.addNode(next++, "L");
    state.counters["ids"] = static_cast<double>(n);
}
// The iterations are fixed because every one enlarges the label: 2000 insertions take the smallest
// case from 10,000 to 12,000 ids and hardly change the others.
BENCHMARK(BM_LabelInsert)->Arg(10000)->Arg(1000000)->Arg(4000000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Entity id and value are equal, from 1 to kKeys, so each key has exactly one match and a range of
// 100 keys has 100. The entries go straight into the manager's property index, without nodes
// behind them.
struct LookupFixture {
    Env env;
    static constexpr int64_t kKeys = 200000;
    LookupFixture() {
        env.indexes->createIndex("", "node", "P", "k");
        const auto property = env.indexes->getNodeIndexManager()->getPropertyIndex();
        std::vector<PropertyIndex::Triple> triples;
        const std::string key = "k";
        triples.reserve(kKeys);
        for (int64_t id = 1; id <= kKeys; ++id) {
            const PropertyValue value(id);
            triples.emplace_back(id, key, value);
        }
        property->addPropertiesBatch(triples);
        env.storage->flush();
    }
};

void BM_ExactLookup(benchmark::State& state) {
    LookupFixture f;
    std::mt19937_64 random(2);
    // Untimed lookups to warm up. The timed loop continues the same random stream, and the modulo
    // plus 1 keeps keys within 1 to 200,000, so each one exists.
    for (int i = 0; i < 20000; ++i) f.env.indexes->findNodeIdsByProperty("k", PropertyValue(int64_t(random() % f.kKeys + 1)));
    for (auto _ : state) {
        auto ids = f.env.indexes->findNodeIdsByProperty("k", PropertyValue(int64_t(random() % f.kKeys + 1)));
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExactLookup)->Unit(benchmark::kMicrosecond);

void BM_RangeLookup100(benchmark::State& state) {
    LookupFixture f;
    std::mt19937_64 random(3);
    for (auto _ : state) {
        // lo is at most 199,900, so lo + 99 stays below the last key. Both bounds are inclusive:
        // lo = 5 covers 5 to 104, which is 100 ids.
        const int64_t lo = static_cast<int64_t>(random() % (f.kKeys - 100)) + 1;
        auto ids = f.env.indexes->findNodeIdsByPropertyRange("k", PropertyValue(lo), PropertyValue(lo + 99));
        if (ids.size() != 100) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeLookup100)->Unit(benchmark::kMicrosecond);

// All n entities carry the value true under one key, so the timed call adds to a single value's
// entries at their full size. With 20 iterations the 10,000 case grows only to 10,020.
void BM_SharedBooleanInsert(benchmark::State& state) {
    Env env(false);
    PropertyIndex property(env.storage->getDataManager(), env.storage->getSystemStateManager(),
                           static_cast<uint32_t>(IndexTreeTag::NODE_PROPERTY), "node.index.property");
    property.createIndex("b");
    const int64_t n = state.range(0);
    std::vector<PropertyIndex::Triple> triples;
    const std::string key = "b";
    const PropertyValue value(true);
    for (int64_t id = 1; id <= n; ++id) triples.emplace_back(id, key, value);
    property.addPropertiesBatch(triples);
    env.storage->flush();
    int64_t next = n + 1;
    for (auto _ : state) property.addProperty(next++, "b", PropertyValue(true));
    state.counters["sharing"] = static_cast<double>(n);
}
BENCHMARK(BM_SharedBooleanInsert)->Arg(10000)->Arg(1000000)->Iterations(20)->Unit(benchmark::kMillisecond);

// The manager runs in both cases and both build the same node inside the loop, so the difference
// between the two figures is the cost of the three indexes.
void BM_AddNode(benchmark::State& state) {
    const bool indexed = state.range(0) != 0;
    Env env;
    if (indexed) {
        env.indexes->createIndex("", "node", "", "");
        env.indexes->createIndex("", "node", "P", "a");
        env.indexes->createIndex("", "node", "P", "b");
    }
    const int64_t token = env.dm().getOrCreateTokenId("P");
    int64_t i = 0;
    for (auto _ : state) {
        Node node(0, token);
        // Both values change with i, so each node brings a new key to each property index instead
        // of joining a shared one.
        node.setProperties({{"a", PropertyValue(i)}, {"b", PropertyValue("v" + std::to_string(i))}});
        env.dm().addNode(node);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddNode)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);

} // namespace
