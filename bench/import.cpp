// Bulk import through the import command's own run: a CSV file of N nodes
// (id, label, a string, an integer and a double property) and one of 5N
// relationships (one integer property) between random nodes, at three sizes
// to show how the cost grows. Each iteration imports into a fresh file and
// includes the final flush and close. Counters: nodes/s, relationships/s,
// data syncs per import (every save syncs once), and the process's peak
// resident memory (run one size per process with --benchmark_filter to read
// it for that size).
//
// Also: listing a full 512-slot node page with the storage inspector.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "scratch_dir.hpp"
#include "shell/database_inspector.hpp"
#include "shell/import/import_command.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"

namespace {

std::atomic<uint64_t> syncCalls{0};

}  // namespace

// Counts the data syncs the library issues, then does the real one.
extern "C" int fdatasync(int fd) {
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    syncCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd);
}

namespace {

using namespace graph;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Standard output goes nowhere while it lives.
class QuietOutput {
public:
    QuietOutput() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietOutput() { std::cout.rdbuf(saved_); }

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

void writeFiles(const std::string& nodes, const std::string& rels, int64_t count) {
    std::mt19937_64 random(7);
    std::ofstream n(nodes);
    n << "id:ID,name,age:int,score:double,:LABEL\n";
    for (int64_t i = 0; i < count; ++i) {
        n << "p" << i << ",person" << i << "," << (18 + random() % 60) << "," << (random() % 10000) / 100.0 << ","
          << (i % 2 ? "Person" : "Person;Admin") << "\n";
    }
    std::ofstream r(rels);
    r << ":START_ID,:END_ID,:TYPE,weight:int\n";
    for (int64_t i = 0; i < 5 * count; ++i) {
        r << "p" << random() % count << ",p" << random() % count << ",KNOWS," << random() % 100 << "\n";
    }
}

void BM_ImportCsv(benchmark::State& state) {
    const int64_t count = state.range(0);
    qav::bench::ScratchDir dir;
    cli::ImportOptions options;
    options.nodeFiles = {dir.file("nodes.csv")};
    options.relationshipFiles = {dir.file("rels.csv")};
    options.databasePath = dir.file("graph.db");
    writeFiles(options.nodeFiles[0], options.relationshipFiles[0], count);

    uint64_t syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(options.databasePath);
        const uint64_t before = syncCalls.load();
        state.ResumeTiming();
        {
            QuietOutput quiet;
            if (!cli::runImportChecked(options)) state.SkipWithError("the import failed");
        }
        syncs += syncCalls.load() - before;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(count) * iterations, benchmark::Counter::kIsRate);
    state.counters["rels/s"] =
        benchmark::Counter(static_cast<double>(5 * count) * iterations, benchmark::Counter::kIsRate);
    state.counters["syncs"] = static_cast<double>(syncs) / iterations;
    state.counters["peak_MiB"] = peakRssMiB();
}
BENCHMARK(BM_ImportCsv)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectFullNodePage(benchmark::State& state) {
    qav::bench::ScratchDir dir;
    Database db(dir.file("graph.db"), storage::OpenMode::OPEN_OR_CREATE, storage::DEFAULT_PAGE_CACHE_CAPACITY);
    db.open();
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    std::vector<Node> nodes;
    for (int i = 0; i < 512; ++i) {
        Node node(0, dm.getOrCreateTokenId("Person"));
        node.setProperties({{"name", PropertyValue("person" + std::to_string(i))}, {"age", PropertyValue(i)}});
        nodes.push_back(std::move(node));
    }
    dm.addNodes(nodes);
    db.getStorage()->flush();
    storage::FileStorage& storage = *db.getStorage();
    const storage::DatabaseInspector inspector(storage.getHeader(), storage.getStorageIO(), dm);
    for (auto _ : state) {
        QuietOutput quiet;
        inspector.inspectNodeSegments(0);
    }
}
BENCHMARK(BM_InspectFullNodePage)->Unit(benchmark::kMillisecond);

}  // namespace
