// The transaction gate under read load: durable one-node write transactions
// committed by one writer while state.range(0) reader threads run read-only
// transactions back to back (each reads a few nodes by id). Reports the
// writer's commits per second and the readers' transactions per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/node.hpp"
#include "database/database.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace graph;
using storage::OpenMode;

void BM_WriterCommitsAmongBusyReaders(benchmark::State& state) {
    const int readerCount = static_cast<int>(state.range(0));
    qav::bench::ScratchDir dir;
    Database db(dir.file("bench.db"), OpenMode::OPEN_OR_CREATE, 10000);
    db.open();
    storage::DataManager& dm = *db.getStorage()->getDataManager();
    {
        // The readers ask for ids 1 to 100, so these nodes are committed before any reader starts.
        Transaction tx = db.beginTransaction();
        for (int i = 0; i < 100; ++i) {
            Node node(0, 1);
            dm.addNode(node);
        }
        tx.commit();
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r) {
        // r is captured by value because the loop goes on changing it while the thread starts; the
        // rest is shared by reference and has to outlive the join below.
        readers.emplace_back([&, r] {
            int64_t id = r + 1;
            while (!stop.load(std::memory_order_relaxed)) {
                Transaction tx = db.beginReadOnlyTransaction();
                for (int i = 0; i < 8; ++i) {
                    benchmark::DoNotOptimize(dm.getNode(id));
                    // Wraps within 1 to 100: 99 gives 100, and 100 gives 1. Since id carries over
                    // between transactions, reader 0 reads 1 to 8, then 9 to 16.
                    id = id % 100 + 1;
                }
                tx.commit();
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // The readers are already running, so what they finished before the timed loop is subtracted.
    const uint64_t readsBefore = reads.load();
    for (auto _ : state) {
        Transaction tx = db.beginTransaction();
        Node node(0, 1);
        dm.addNode(node);
        tx.commit();
    }
    const uint64_t readsDone = reads.load() - readsBefore;
    // Set only after readsDone is taken, so the wind-down is not counted. The join comes before
    // the locals that the readers use are destroyed.
    stop = true;
    for (auto& t : readers) t.join();

    state.counters["writer_commits_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reader_transactions_per_second"] =
        benchmark::Counter(static_cast<double>(readsDone), benchmark::Counter::kIsRate);
}
// UseRealTime makes the rates divide by wall time, so time the writer spends blocked counts too; 0
// readers gives its undisturbed rate.
BENCHMARK(BM_WriterCommitsAmongBusyReaders)->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
