// One compaction pass over a file whose nodes were deleted at random: the
// time of the flush that runs the pass (everything deleted is saved before),
// and the bytes the file loses once it is closed and its free tail cut.
// Arguments: node count, percent deleted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::storage;

void BM_CompactionPass(benchmark::State& state) {
    const int64_t count = state.range(0);
    const double deleted = static_cast<double>(state.range(1)) / 100.0;
    double reclaimed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = qav::bench::freshDatabasePath();
        auto storage = std::make_unique<FileStorage>(path, 10000, OpenMode::CREATE_NEW);
        storage->open();
        auto dm = storage->getDataManager();
        dm->setMaxDirtyEntities(static_cast<uint64_t>(count) * 2 + 1);  // explicit saves only
        std::vector<Node> nodes;
        nodes.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) nodes.emplace_back(0, i % 5 + 1);
        dm->addNodes(nodes);
        storage->save();
        std::mt19937_64 rng(7);
        std::bernoulli_distribution drop(deleted);
        for (Node& node : nodes) {
            if (drop(rng)) dm->deleteNode(node);
        }
        storage->save();
        const auto before = std::filesystem::file_size(path);
        storage->setCompactionEnabled(true);
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        storage->flush();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        state.PauseTiming();
        dm.reset();
        storage->close();
        reclaimed = static_cast<double>(before) - static_cast<double>(std::filesystem::file_size(path));
        storage.reset();
        qav::bench::removeDatabaseDir(path);
        state.ResumeTiming();
    }
    state.counters["bytes_reclaimed"] = reclaimed;
}

BENCHMARK(BM_CompactionPass)
    ->Args({100000, 50})
    ->Args({100000, 90})
    ->Args({1000000, 50})
    ->Args({1000000, 90})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
