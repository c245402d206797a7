// Saves through the file storage: many new small nodes in one save, and
// modified entities spread over many segments, with pool sizes 1 and 4.
// Counters: entities per second, bytes written against the 256-byte-per-slot
// floor, and data syncs per save.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/node.hpp"
#include "util/thread_pool.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/file_storage.hpp"
#include "storage/file/storage_io.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::storage;

void addNodes(DataManager& dm, int64_t count) {
    dm.setMaxDirtyEntities(static_cast<uint64_t>(count) + 1);  // one save, not automatic flushes
    for (int64_t i = 0; i < count; ++i) {
        Node node(0, 1 + i % 7);
        dm.getNodeManager()->add(node);
    }
}

// args: node count, pool size
void BM_SaveNewNodes(benchmark::State& state) {
    const int64_t count = state.range(0);
    concurrent::ThreadPool pool(static_cast<unsigned long>(state.range(1)));
    uint64_t syncs = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = qav::bench::freshDatabasePath();
        auto storage = std::make_unique<FileStorage>(path, 1000, OpenMode::CREATE_NEW);
        storage->setThreadPool(&pool);
        storage->open();
        addNodes(*storage->getDataManager(), count);
        const uint64_t before = storage->getStorageIO()->getSyncCount();
        state.ResumeTiming();

        storage->save();

        state.PauseTiming();
        syncs += storage->getStorageIO()->getSyncCount() - before;
        bytes += std::filesystem::file_size(path);
        storage.reset();
        qav::bench::removeDatabaseDir(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["syncs_per_save"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
    state.counters["bytes_vs_slot_floor"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations()) / (256.0 * static_cast<double>(count));
}
BENCHMARK(BM_SaveNewNodes)
    ->Args({100000, 1})
    ->Args({100000, 4})
    ->Args({1000000, 1})
    ->Args({1000000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// args: pool size. 10k modified nodes spread over 200 segments, plus the
// same number of edges so that two kinds are written in place together.
void BM_SaveModifiedSpread(benchmark::State& state) {
    constexpr int64_t kNodes = 200 * 512;
    constexpr int64_t kModified = 10000;
    concurrent::ThreadPool pool(static_cast<unsigned long>(state.range(0)));
    const std::string path = qav::bench::freshDatabasePath();
    FileStorage storage(path, 1000, OpenMode::CREATE_NEW);
    storage.setThreadPool(&pool);
    storage.open();
    auto dm = storage.getDataManager();
    addNodes(*dm, kNodes);
    storage.save();

    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pick(1, kNodes);
    for (auto _ : state) {
        state.PauseTiming();
        for (int64_t i = 0; i < kModified; ++i) {
            Node node = dm->getNode(pick(rng));
            node.setFirstOutEdgeId(node.getFirstOutEdgeId() + 1);
            dm->getNodeManager()->update(node);
        }
        state.ResumeTiming();
        storage.save();
    }
    state.SetItemsProcessed(state.iterations() * kModified);
    storage.close();
    qav::bench::removeDatabaseDir(path);
}
BENCHMARK(BM_SaveModifiedSpread)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
