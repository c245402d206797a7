// Transactions through the database object: durable single-node write
// transactions (one log sync and one data sync each at best), batches of
// 100 writes per transaction, the cost of a read-only begin and commit, and
// the open of a database whose log holds committed work (argument: log size
// in MiB).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "database/database.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/wal/wal_manager.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using storage::OpenMode;

using qav::bench::ScratchDir;

// Reports the syncs each commit cost, of the log and of the database file.
class SyncCounter {
public:
    explicit SyncCounter(Database& db) : db_(db), data_(dataSyncs()), log_(logSyncs()) {}
    void report(benchmark::State& state) const {
        const double commits = static_cast<double>(state.iterations());
        if (commits == 0) return;
        const double data = static_cast<double>(dataSyncs() - data_) / commits;
        const double log = static_cast<double>(logSyncs() - log_) / commits;
        state.counters["data_syncs_per_commit"] = data;
        state.counters["log_syncs_per_commit"] = log;
        state.counters["syncs_per_commit"] = data + log;
    }

private:
    uint64_t dataSyncs() const { return db_.getStorage()->getStorageIO()->getSyncCount(); }
    uint64_t logSyncs() const { return db_.getWALManager()->getSyncCount(); }

    Database& db_;
    uint64_t data_;
    uint64_t log_;
};

void BM_SingleNodeWriteTransaction(benchmark::State& state) {
    ScratchDir dir;
    Database db(dir.file("bench.db"), OpenMode::OPEN_OR_CREATE, 10000);
    db.open();
    db.beginTransaction().commit();  // creates the log
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    SyncCounter syncs(db);
    for (auto _ : state) {
        Transaction tx = db.beginTransaction();
        Node node(0, 1);
        dm.addNode(node);
        tx.commit();
    }
    syncs.report(state);
    state.counters["transactions_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleNodeWriteTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BatchOf100WritesPerTransaction(benchmark::State& state) {
    ScratchDir dir;
    Database db(dir.file("bench.db"), OpenMode::OPEN_OR_CREATE, 10000);
    db.open();
    db.beginTransaction().commit();
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    SyncCounter syncs(db);
    for (auto _ : state) {
        Transaction tx = db.beginTransaction();
        for (int i = 0; i < 100; ++i) {
            Node node(0, 1);
            dm.addNode(node);
        }
        tx.commit();
    }
    syncs.report(state);
    state.counters["writes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 100, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchOf100WritesPerTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadOnlyBeginAndCommit(benchmark::State& state) {
    ScratchDir dir;
    Database db(dir.file("bench.db"), OpenMode::OPEN_OR_CREATE, 10000);
    db.open();
    db.beginReadOnlyTransaction().commit();
    for (auto _ : state) {
        Transaction tx = db.beginReadOnlyTransaction();
        tx.commit();
    }
}
BENCHMARK(BM_ReadOnlyBeginAndCommit);

// A database of 20,000 saved nodes whose log holds state.range(0) MiB of
// committed updates of them, in transactions of about 1 MiB each; the open
// replays the last image of each node.
void BM_OpenRecoversALog(benchmark::State& state) {
    constexpr int64_t kNodes = 20000;
    const uint64_t logBytes = static_cast<uint64_t>(state.range(0)) << 20;
    ScratchDir dir;
    const std::string path = dir.file("bench.db");
    {
        Database db(path, OpenMode::CREATE_NEW, 10000);
        db.open();
        Transaction tx = db.beginTransaction();
        storage::DataManager& dm = *db.getStorage()->getDataManager();
        for (int64_t i = 0; i < kNodes; ++i) {
            Node node(0, 1);
            dm.addNode(node);
        }
        tx.commit();
        db.close();
    }
    uint64_t replayed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            storage::wal::WALManager log;
            log.open(path);
            uint64_t txn = 1;
            int64_t id = 0;
            while (log.getFileOffset() + log.getBufferedBytes() < logBytes) {
                log.writeBegin(txn);
                for (int i = 0; i < 3300; ++i) {
                    id = id % kNodes + 1;
                    log.writeEntityChange(txn, 0, 1, id,
                                          utils::FixedSizeSerializer::serializeToBuffer(Node(id, txn % 5 + 1), 256));
                }
                log.writeCommit(txn++);
            }
            // Destroyed without close: the file stays, as after a crash.
        }
        const auto size = std::filesystem::file_size(path + "-wal");
        state.counters["log_mib"] = static_cast<double>(size) / (1 << 20);
        state.ResumeTiming();

        Database db(path, OpenMode::OPEN_EXISTING, 10000);
        db.open();
        replayed += kNodes;

        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
    state.counters["entities_replayed"] = static_cast<double>(replayed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenRecoversALog)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
