// Constraints at scale: single node inserts per second on a label with no
// constraint, one unique, one node key over two keys and all four kinds,
// with 100k and 1M nodes of the label already stored (the check must not
// grow with the label); creation of a unique constraint and of a node key
// over 100k and 1M stored nodes, with its peak resident set above the one it
// started from.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "index/constraint_manager.hpp"
#include "index/index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using graph::query::indexes::IndexManager;
using graph::storage::constraints::ConstraintManager;

struct Env {
    qav::bench::ScratchDir dir;
    std::shared_ptr<storage::FileStorage> storage;
    std::shared_ptr<IndexManager> indexes;
    std::shared_ptr<ConstraintManager> constraints;

    Env() {
        storage = std::make_shared<storage::FileStorage>(dir.file("bench.db"), 10000, storage::OpenMode::CREATE_NEW);
        storage->open();
        indexes = std::make_shared<IndexManager>(storage);
        indexes->initialize();
        constraints = std::make_shared<ConstraintManager>(storage, indexes);
        constraints->initialize();
        dm().getObserverManager().registerValidator(constraints);
    }
    ~Env() {
        storage->close();
        constraints.reset();
        indexes.reset();
    }
    storage::DataManager& dm() { return *storage->getDataManager(); }
};

PropertyMap person(int64_t i) {
    return {{"email", "user" + std::to_string(i) + "@example.com"},
            {"name", "n" + std::to_string(i)},
            {"age", i % 90},
            {"tenant", i % 100},
            {"login", "l" + std::to_string(i)}};
}

void addPeople(Env& env, int64_t count) {
    const int64_t token = env.dm().getOrCreateTokenId("Person");
    std::vector<Node> batch;
    for (int64_t done = 0; done < count;) {
        batch.clear();
        for (int k = 0; k < 10000 && done < count; ++k, ++done) {
            batch.emplace_back(0, token);
            batch.back().setProperties(person(done));
        }
        env.dm().addNodes(batch);
    }
    env.storage->flush();
}

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The peak resident set since the last resetPeak (VmHWM), in bytes.
uint64_t peakBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// range(0): stored nodes; range(1): 0 none, 1 unique, 2 node key, 3 all four.
void BM_InsertUnderConstraints(benchmark::State& state) {
    Env env;
    const int kinds = static_cast<int>(state.range(1));
    if (kinds == 1 || kinds == 3) env.constraints->createConstraint("email", "node", "unique", "Person", {"email"}, "");
    if (kinds == 2 || kinds == 3) {
        env.constraints->createConstraint("key", "node", "node_key", "Person", {"tenant", "login"}, "");
    }
    if (kinds == 3) {
        env.constraints->createConstraint("name", "node", "not_null", "Person", {"name"}, "");
        env.constraints->createConstraint("age", "node", "property_type", "Person", {"age"}, "INTEGER");
    }
    addPeople(env, state.range(0));
    const int64_t token = env.dm().getOrCreateTokenId("Person");
    int64_t next = state.range(0);
    for (auto _ : state) {
        Node node(0, token);
        node.setProperties(person(next++));
        env.dm().addNode(node);
    }
    state.counters["inserts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <class Create>
void createOverStoredNodes(benchmark::State& state, Create create) {
    for (auto _ : state) {
        state.PauseTiming();
        Env env;
        addPeople(env, state.range(0));
        const uint64_t before = residentBytes();
        resetPeak();
        state.ResumeTiming();
        create(env);
        state.PauseTiming();
        const uint64_t peak = peakBytes();
        state.counters["peak_above_start_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
        state.ResumeTiming();
    }
}

void BM_CreateUniqueOverStoredNodes(benchmark::State& state) {
    createOverStoredNodes(state, [](Env& env) {
        env.constraints->createConstraint("email", "node", "unique", "Person", {"email"}, "");
    });
}

// The node key's composite index is back-filled as part of the creation.
void BM_CreateNodeKeyOverStoredNodes(benchmark::State& state) {
    createOverStoredNodes(state, [](Env& env) {
        env.constraints->createConstraint("key", "node", "node_key", "Person", {"tenant", "login"}, "");
    });
}

}  // namespace

BENCHMARK(BM_InsertUnderConstraints)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);
BENCHMARK(BM_CreateUniqueOverStoredNodes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateNodeKeyOverStoredNodes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
