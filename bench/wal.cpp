// Costs of the write-ahead log: buffered appends, a commit's sync with the
// group-commit pause, commits from several threads sharing syncs, reading a
// full log back, and replaying committed node images into a database file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/file_storage.hpp"
#include "storage/file/fixed_size_serializer.hpp"
#include "storage/wal/wal_manager.hpp"
#include "storage/wal/wal_recovery.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using namespace graph::storage;
using namespace graph::storage::wal;

using qav::bench::ScratchDir;

// Each node is laid out in a 256-byte buffer. The second constructor value cycles from 1 to 7 and
// is never 0: id 13 gives 7, id 14 gives 1.
std::vector<uint8_t> nodeImage(int64_t id) {
    return utils::FixedSizeSerializer::serializeToBuffer(Node(id, id % 7 + 1), 256);
}

// Appends to one transaction that is begun but never committed, so no commit enters the time.
void BM_AppendEntityChange(benchmark::State& state) {
    // Declared before the log, so it is destroyed after it and outlives the file manager that uses
    // its path.
    ScratchDir dir;
    WALManager wal;
    wal.open(dir.file("bench.db"));
    const std::vector<uint8_t> image = nodeImage(1);
    wal.writeBegin(1);
    int64_t id = 0;
    for (auto _ : state) {
        wal.writeEntityChange(1, 0, 1, ++id, image);
        // The checkpoint runs with the timer stopped. The begin record is written again so that
        // the changes that follow still come after a begin of transaction 1.
        if (wal.exceedsCheckpointThreshold()) {
            state.PauseTiming();
            wal.checkpoint();
            wal.writeBegin(1);
            state.ResumeTiming();
        }
    }
    // The byte rate assumes 312 bytes per append. The number is not read from the log, so a change
    // in the record or image size must be carried over here by hand.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 312);
    wal.close();
}
BENCHMARK(BM_AppendEntityChange);

// One transaction of range(0) node updates, committed alone: its sync and
// the leader's pause.
void BM_CommitTransaction(benchmark::State& state) {
    ScratchDir dir;
    WALManager wal;
    wal.open(dir.file("bench.db"));
    const std::vector<uint8_t> image = nodeImage(1);
    uint64_t txn = 0;
    for (auto _ : state) {
        ++txn;
        wal.writeBegin(txn);
        // Every transaction updates the same ids, 1 to range(0), with one shared image, so no
        // serializing is timed.
        for (int64_t i = 0; i < state.range(0); ++i) wal.writeEntityChange(txn, 0, 1, i + 1, image);
        wal.writeCommit(txn);
        // Unlike in the append benchmark the timer keeps running here, so the cost of checkpoints
        // is spread over the commits.
        if (wal.exceedsCheckpointThreshold()) wal.checkpoint();
    }
    // Items are transactions, not node updates: with an argument of 16 an iteration still counts
    // as one.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    wal.close();
}
// Wall-clock time is used because a thread waiting for a sync or a pause uses hardly any CPU time.
BENCHMARK(BM_CommitTransaction)->Arg(1)->Arg(16)->UseRealTime();

// Committers on several threads: one sync serves every commit waiting on
// the leader, so throughput grows with the thread count.
std::unique_ptr<ScratchDir> groupDir;
// Global because the library runs the function once in each thread, and all of them must write to
// the same log.
std::unique_ptr<WALManager> groupWal;

void BM_GroupCommit(benchmark::State& state) {
    // Only thread 0 sets up the shared log. The others may use it inside the loop because the
    // library holds every thread at the loop's start until all have arrived.
    if (state.thread_index() == 0) {
        groupDir = std::make_unique<ScratchDir>();
        groupWal = std::make_unique<WALManager>();
        groupWal->open(groupDir->file("bench.db"));
    }
    const std::vector<uint8_t> image = nodeImage(1);
    // The thread index sits above bit 40, so ids of different threads do not collide: thread 0
    // counts from 1, thread 3 from 3 * 2^40 + 1.
    uint64_t txn = static_cast<uint64_t>(state.thread_index()) << 40;
    for (auto _ : state) {
        ++txn;
        groupWal->writeBegin(txn);
        groupWal->writeEntityChange(txn, 0, 1, 1, image);
        groupWal->writeCommit(txn);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The threads also wait for each other at the loop's end, so no commit is running when thread
    // 0 closes the log. The directory goes last, after the log that lives in it.
    if (state.thread_index() == 0) {
        groupWal->close();
        groupWal.reset();
        groupDir.reset();
    }
}
BENCHMARK(BM_GroupCommit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A log of about 1 MiB read back with its checksums.
void BM_ReadRecords(benchmark::State& state) {
    ScratchDir dir;
    const std::string db = dir.file("bench.db");
    const std::vector<uint8_t> image = nodeImage(1);
    {
        WALManager wal;  // kept by the destructor
        wal.open(db);
        // The size is tested only between transactions, so the log ends with a whole one and may
        // pass the threshold by part of it.
        for (uint64_t txn = 1; wal.getFileOffset() < WALManager::CHECKPOINT_THRESHOLD; ++txn) {
            wal.writeBegin(txn);
            for (int64_t i = 0; i < 32; ++i) wal.writeEntityChange(txn, 0, 1, i + 1, image);
            wal.writeCommit(txn);
        }
    }
    WALManager wal;
    wal.open(db);
    for (auto _ : state) {
        WALReadResult read = wal.readRecords();
        benchmark::DoNotOptimize(read.records.data());
    }
    // The rate uses the real size of the log, which lies beside the database under the same name
    // plus "-wal".
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(db + "-wal")));
}
BENCHMARK(BM_ReadRecords);

// range(0) committed node updates replayed into a file of as many nodes.
void BM_RecoverNodes(benchmark::State& state) {
    ScratchDir dir;
    const std::string db = dir.file("bench.db");
    const int64_t count = state.range(0);
    {
        FileStorage storage(db, 1000, OpenMode::CREATE_NEW);
        storage.open();
        for (int64_t i = 0; i < count; ++i) {
            // The id is left at 0 for the manager to assign. The log below addresses ids 1 to
            // count, which relies on a new file numbering its nodes in that order.
            Node node(0, 1);
            storage.getDataManager()->getNodeManager()->add(node);
        }
        storage.close();
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Each iteration writes its own log as one committed transaction. The block ends this
            // manager before a second one opens the same log for recovery.
            WALManager wal;
            wal.open(db);
            wal.writeBegin(1);
            for (int64_t id = 1; id <= count; ++id) wal.writeEntityChange(1, 0, 1, id, nodeImage(id));
            wal.writeCommit(1);
        }
        FileStorage storage(db, 1000, OpenMode::OPEN_EXISTING);
        storage.open();
        WALManager wal;
        wal.open(db);
        state.ResumeTiming();

        // Recovery works on the parts of the storage opened above, so the storage must be open
        // first. Only building this object and recover() are timed.
        WALRecovery recovery(wal, storage.getStorageWriter(), storage.getIdAllocators(), storage.getSegmentTracker(),
                             storage.getStorageIO(), storage.getDataManager(), storage.getFileHeaderManager());
        benchmark::DoNotOptimize(recovery.recover());

        state.PauseTiming();
        // Both closes are untimed, so whatever the storage still writes while closing is not part
        // of the result.
        wal.close();
        storage.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_RecoverNodes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
