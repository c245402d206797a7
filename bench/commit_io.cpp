// What a commit writes into the database file, and what an open costs, on
// the synthetic graph (QAV_BENCH_PERSONS persons, default 100,000, five
// KNOWS per person, an index on id).
//
// BM_UnwindCommit: batches of 10,000 edges by UNWIND $rows ... MATCH ...
// CREATE, each its own transaction, on a copy of the kept file. Counters per
// commit: bytes and positional writes that reached the database file (the
// log is not counted), and the bytes of the slots the commit changed.
// BM_OpenCached: Database::open of the kept file with its pages in the OS
// page cache; BM_OpenCold: the same with its pages dropped first.
//
// The graph is built once into $QAV_BENCH_DATA_DIR/commit-io-<persons>/
// (default: bench-data/ in the working directory) and reused.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "database/database.hpp"
#include "core/index.hpp"
#include "database/transaction.hpp"
#include "util/perf_trace.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "scratch_dir.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "synthetic_graph.hpp"
#include "synthetic_graph_load.hpp"

namespace graph {
namespace {

namespace fs = std::filesystem;
using qav::bench::SyntheticGraph;

int64_t persons() { return qav::bench::personsFromEnv(100000, 1); }

fs::path dataDir() {
    const char* env = std::getenv("QAV_BENCH_DATA_DIR");
    return fs::path(env != nullptr && *env != '\0' ? env : "bench-data") /
           ("commit-io-" + std::to_string(persons()));
}

void run(Database& db, const std::string& text, const PropertyMap& params = {}) {
    const auto engine = db.getQueryEngine();
    Transaction txn = db.beginTransaction();
    query::QueryContext context;
    context.parameters = params;
    engine->executePlan(engine->buildPlan(text), context);
    txn.commit();
}

const fs::path& keptFile() {
    static const fs::path path = [] {
        const fs::path file = dataDir() / "graph.db";
        if (fs::exists(dataDir() / "done")) return file;
        std::error_code ec;
        fs::remove_all(dataDir(), ec);
        fs::create_directories(dataDir());
        {
            const SyntheticGraph synthetic(persons(), 5 * persons());
            Database db(file.string(), storage::OpenMode::CREATE_NEW, storage::DEFAULT_PAGE_CACHE_CAPACITY);
            db.open();
            qav::bench::loadSyntheticGraph(db, synthetic);
            // The index build of a large graph on a busy machine outlasts
            // the default statement timeout.
            run(db, "CALL dbms.setConfig('query.timeout_ms', 0)");
            run(db, "CREATE INDEX ON :Person(id)");
            db.close();
        }
        std::ofstream(dataDir() / "done") << "built\n";
        return file;
    }();
    return path;
}

std::atomic<uint64_t> writtenBytes{0};
std::atomic<uint64_t> writeCalls{0};
std::atomic<uint64_t> headerWrites{0};  // 128 bytes: a segment or the file header
std::atomic<uint64_t> slotWrites{0};    // one slot
int countWrites(storage::StorageIOOperation operation, uint64_t, size_t size) {
    if (operation == storage::StorageIOOperation::Write || operation == storage::StorageIOOperation::Append) {
        writtenBytes.fetch_add(size, std::memory_order_relaxed);
        writeCalls.fetch_add(1, std::memory_order_relaxed);
        if (size == 128) headerWrites.fetch_add(1, std::memory_order_relaxed);
        if (size == 256) slotWrites.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

size_t pendingSlots(Database& db) {
    const auto& pm = *db.getStorage()->getDataManager()->getPersistenceManager();
    return pm.getAllDirtyInfos<Node>().size() + pm.getAllDirtyInfos<Edge>().size() +
           pm.getAllDirtyInfos<Property>().size() + pm.getAllDirtyInfos<Blob>().size() +
           pm.getAllDirtyInfos<Index>().size() + pm.getAllDirtyInfos<State>().size();
}

// args: batches of 10,000 edges
void BM_UnwindCommit(benchmark::State& state) {
    const qav::bench::ScratchDir scratch;
    const fs::path copy = scratch.file("graph.db");
    fs::copy_file(keptFile(), copy);
    {
        // Written back before the clock starts: the first commit's sync
        // would otherwise wait for the whole copy.
        const int fd = ::open(copy.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    Database db(copy.string(), storage::OpenMode::OPEN_EXISTING, storage::DEFAULT_PAGE_CACHE_CAPACITY);
    db.open();
    run(db, "CALL dbms.setConfig('query.timeout_ms', 0)");
    const auto engine = db.getQueryEngine();
    const std::string text =
        "UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)";
    qav::bench::Sfc32 ends(7000);
    uint64_t bytes = 0, calls = 0, changed = 0, headers = 0, singles = 0;
    double seconds = 0;
    int64_t commits = 0;
    debug::PerfTrace::setEnabled(true);
    debug::PerfTrace::reset();
    for (auto _ : state) {
        for (int64_t b = 0; b < state.range(0); ++b) {
            PropertyValue::List rows;
            rows.reserve(10000);
            for (int i = 0; i < 10000; ++i) {
                const int64_t s = ends.intIn(1, persons());
                int64_t d = ends.intIn(1, persons() - 1);
                if (d >= s) ++d;
                rows.push_back(PropertyValue::Map{{"s", s}, {"d", d}});
            }
            Transaction txn = db.beginTransaction();
            query::QueryContext context;
            context.parameters = {{"rows", rows}};
            engine->executePlan(engine->buildPlan(text), context);
            changed += pendingSlots(db) * 256;
            writtenBytes = 0;
            writeCalls = 0;
            headerWrites = 0;
            slotWrites = 0;
            storage::setStorageIOFaultHookForTesting(&countWrites);
            const auto start = std::chrono::steady_clock::now();
            txn.commit();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            storage::setStorageIOFaultHookForTesting(nullptr);
            bytes += writtenBytes;
            calls += writeCalls;
            headers += headerWrites;
            singles += slotWrites;
            ++commits;
        }
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(commits);
    // Where a commit's time goes.
    const auto phases = debug::PerfTrace::snapshotAndReset();
    debug::PerfTrace::setEnabled(false);
    for (const char* phase : {"wal.commit_sync", "save.slots", "save.headers", "save.sync", "save.pages"}) {
        const auto found = phases.find(phase);
        if (found != phases.end()) state.counters[std::string(phase) + "_s"] = found->second.totalNs / 1e9 / n;
    }
    state.counters["MB_written_per_commit"] = static_cast<double>(bytes) / n / 1e6;
    state.counters["writes_per_commit"] = static_cast<double>(calls) / n;
    state.counters["header_writes_per_commit"] = static_cast<double>(headers) / n;
    state.counters["one_slot_writes_per_commit"] = static_cast<double>(singles) / n;
    state.counters["MB_changed_slots_per_commit"] = static_cast<double>(changed) / n / 1e6;
    state.counters["commit_s"] = seconds / n;
    db.close();
}
BENCHMARK(BM_UnwindCommit)->Arg(5)->ArgName("batches")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Times open() of the kept file, with its pages in the OS page cache or
// dropped from it before each open.
void timeOpens(benchmark::State& state, bool dropPages) {
    const fs::path& file = keptFile();
    if (!dropPages) {
        // Into the OS page cache.
        std::ifstream in(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    double best = 1e100;
    for (auto _ : state) {
        state.PauseTiming();
        if (dropPages) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0) {
                ::fdatasync(fd);
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
        Database db(file.string(), storage::OpenMode::OPEN_EXISTING, storage::DEFAULT_PAGE_CACHE_CAPACITY);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        db.open();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        best = std::min(best, s);
        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
    state.counters["best_s"] = best;
}

void BM_OpenCached(benchmark::State& state) { timeOpens(state, false); }
BENCHMARK(BM_OpenCached)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenCold(benchmark::State& state) { timeOpens(state, true); }
BENCHMARK(BM_OpenCold)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace graph
