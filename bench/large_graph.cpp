// The statements of a large graph's workload, at 1,000,000 Person nodes and
// 5,000,000 KNOWS relationships (the synthetic graph, indexes on id and
// name), beside the figures an embedded relational engine holding the same
// data in two indexed tables gave for them:
//   the relationship count of a type, the top ten out-degrees grouped by
//   name, a count of persons over an age, one-hop and two-hop counts by an
//   id parameter warm and on the first pass after a reopen, edges loaded by
//   UNWIND ... MATCH ... CREATE, and the peak memory of the process.
//
// The graph is built once, by the data manager's batch path in a child
// process (so its memory stays out of the figures), into
// $QAV_BENCH_DATA_DIR/large-graph/ (default: bench-data/ in the build
// directory), and reused while the parameters recorded beside it match the
// generator's. QAV_BENCH_PERSONS picks another size (edges stay five per
// person); QAV_BENCH_GENERAL=1 expands every hop row by row, as plans did
// before counts read degrees. The load runs on a copy, so the kept file stays as built. Every
// read checks its result against the generator; a wrong one fails its
// benchmark. The program ends with a table of the figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/transaction.hpp"
#include "query/perf_trace.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_result.hpp"
#include "scratch_dir.hpp"
#include "storage/file_storage.hpp"
#include "synthetic_graph.hpp"
#include "synthetic_graph_load.hpp"

#ifndef QAV_BENCH_DATA_DEFAULT
#define QAV_BENCH_DATA_DEFAULT "bench-data"
#endif

namespace graph {
namespace {

namespace fs = std::filesystem;
using qav::bench::SyntheticGraph;

// The API's page cache.
constexpr unsigned long kCachePages = storage::DEFAULT_PAGE_CACHE_CAPACITY;
// Bump when the generator or the build of the kept file changes.
constexpr int kBuildVersion = 1;

int64_t persons() { return qav::bench::personsFromEnv(1000000, 1); }

fs::path dataDir() {
    const char* env = std::getenv("QAV_BENCH_DATA_DIR");
    return fs::path(env != nullptr && *env != '\0' ? env : QAV_BENCH_DATA_DEFAULT) / "large-graph";
}
fs::path databasePath() { return dataDir() / "graph.db"; }

std::string parametersText() {
    std::ostringstream text;
    text << "version " << kBuildVersion << "\npersons " << persons() << "\nedges " << 5 * persons() << "\ncache "
         << kCachePages << "\nindexes id name\n";
    return text.str();
}

// The figures for the final table, in the order they were taken.
struct Figure {
    std::string statement;
    std::string value;
    std::string theirs;
};
std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}
void note(const std::string& statement, const std::string& value, const std::string& theirs) {
    for (Figure& figure : figures()) {
        if (figure.statement == statement) {
            figure.value = value;
            return;
        }
    }
    figures().push_back({statement, value, theirs});
}
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}
std::string rate(double perSecond, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f %s/s", perSecond, unit);
    return text;
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

query::QueryResult run(Database& db, const std::string& text, const PropertyMap& params = {}) {
    const std::shared_ptr<query::QueryEngine> engine = db.getQueryEngine();
    query::QueryPlan plan = engine->buildPlan(text);
    const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
    Transaction txn = readOnly ? db.beginReadOnlyTransaction() : db.beginTransaction();
    query::QueryContext context;
    context.parameters = params;
    context.transactionMode = readOnly ? 2 : 0;
    query::QueryResult result = engine->executePlan(std::move(plan), context);
    txn.commit();
    return result;
}

int64_t intCell(const query::QueryResult& result, const std::string& column) {
    if (result.rows.size() != 1) return -1;
    const auto& cell = result.rows[0].at(column);
    return cell.isValue() && cell.asValue().holds<int64_t>() ? cell.asValue().get<int64_t>() : -1;
}

// Builds the kept file in a child process unless it is there for these
// parameters. Returns the seconds the build took (0 when reused).
double ensureGraph() {
    const fs::path params = dataDir() / "parameters";
    {
        std::ifstream in(params);
        std::stringstream stored;
        stored << in.rdbuf();
        if (in && stored.str() == parametersText() && fs::exists(databasePath())) return 0;
    }
    std::error_code ec;
    fs::remove_all(dataDir(), ec);
    fs::create_directories(dataDir());
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("Cannot fork the graph build.");
    if (child == 0) {
        int status = 0;
        try {
            const SyntheticGraph synthetic(persons(), 5 * persons());
            Database db(databasePath().string(), storage::OpenMode::CREATE_NEW, kCachePages);
            db.open();
            qav::bench::loadSyntheticGraph(db, synthetic);
            run(db, "CREATE INDEX ON :Person(id)");
            run(db, "CREATE INDEX ON :Person(name)");
            db.close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "graph build failed: %s\n", e.what());
            status = 1;
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("The graph build failed.");
    std::ofstream(params) << parametersText();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks the kernel to drop the cached pages of every file of the kept graph,
// so a reopen reads from the disk as a fresh process on a busy machine would.
void dropFileCache() {
    for (const auto& entry : fs::directory_iterator(dataDir())) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct LargeGraph {
    SyntheticGraph synthetic{persons(), 5 * persons()};
    double buildSeconds = ensureGraph();
    std::unique_ptr<Database> db;

    LargeGraph() { reopen(false); }
    void reopen(bool cold) {
        if (db) db->close();
        db.reset();
        if (cold) dropFileCache();
        db = std::make_unique<Database>(databasePath().string(), storage::OpenMode::OPEN_EXISTING, kCachePages);
        db->open();
    }
};

LargeGraph& graph() {
    static LargeGraph g;
    return g;
}

// Runs a benchmark's body; a statement that fails (the default timeout
// among the causes) skips the benchmark and shows its message in the table.
template <class Body>
void guarded(benchmark::State& state, const std::string& statement, const std::string& theirs, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        note(statement, std::string("fails: ") + e.what(), theirs);
    }
}

void BM_EdgeCount(benchmark::State& state) {
    guarded(state, "MATCH ()-[r:KNOWS]->() RETURN count(r)", "1.6 s", [&] {
        LargeGraph& g = graph();
        int64_t count = 0;
        double best = 1e100;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            count = intCell(run(*g.db, "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c"), "c");
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(s);
            best = std::min(best, s);
        }
        if (count != g.synthetic.edgeCount()) state.SkipWithError("relationship count differs");
        note("MATCH ()-[r:KNOWS]->() RETURN count(r)", seconds(best), "1.6 s");
    });
}
BENCHMARK(BM_EdgeCount)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The generator's ten largest out-degrees, largest first.
std::vector<int64_t> topDegrees(const SyntheticGraph& synthetic, std::vector<int64_t>& degreeOf) {
    degreeOf.assign(static_cast<size_t>(synthetic.persons()) + 1, 0);
    for (const auto& e : synthetic.edges()) ++degreeOf[static_cast<size_t>(e.source)];
    std::vector<int64_t> sorted(degreeOf.begin() + 1, degreeOf.end());
    std::partial_sort(sorted.begin(), sorted.begin() + 10, sorted.end(), std::greater<>());
    sorted.resize(10);
    return sorted;
}

void BM_TopTenByDegree(benchmark::State& state) {
    guarded(state, "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, count(b) ORDER BY count(b) DESC LIMIT 10", "3.4 s",
            [&] {
                LargeGraph& g = graph();
                query::QueryResult result;
                double best = 1e100;
                for (auto _ : state) {
                    const auto start = std::chrono::steady_clock::now();
                    result = run(*g.db,
                                 "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS name, count(b) AS c "
                                 "ORDER BY count(b) DESC LIMIT 10");
                    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    state.SetIterationTime(s);
                    best = std::min(best, s);
                }
                std::vector<int64_t> degreeOf;
                const std::vector<int64_t> expected = topDegrees(g.synthetic, degreeOf);
                bool same = result.rows.size() == expected.size();
                for (size_t i = 0; same && i < result.rows.size(); ++i) {
                    const auto& name = result.rows[i].at("name").asValue();
                    const auto& c = result.rows[i].at("c").asValue();
                    same = name.holds<std::string>() && c.holds<int64_t>() && c.get<int64_t>() == expected[i] &&
                           degreeOf[static_cast<size_t>(std::stoll(name.get<std::string>().substr(1)))] == expected[i];
                }
                if (!same) state.SkipWithError("top ten differ");
                note("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name, count(b) ORDER BY count(b) DESC LIMIT 10",
                     seconds(best), "3.4 s");
            });
}
BENCHMARK(BM_TopTenByDegree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AgeCount(benchmark::State& state) {
    guarded(state, "MATCH (p:Person) WHERE p.age > 50 RETURN count(p)", "0.08 s", [&] {
        LargeGraph& g = graph();
        int64_t count = 0;
        double best = 1e100;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            count = intCell(run(*g.db, "MATCH (p:Person) WHERE p.age > 50 RETURN count(p) AS c"), "c");
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(s);
            best = std::min(best, s);
        }
        int64_t expected = 0;
        for (int64_t id = 1; id <= g.synthetic.persons(); ++id) expected += g.synthetic.age(id) > 50 ? 1 : 0;
        if (count != expected) state.SkipWithError("count differs");
        note("MATCH (p:Person) WHERE p.age > 50 RETURN count(p)", seconds(best), "0.08 s");
    });
}
BENCHMARK(BM_AgeCount)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* const kOneHop = "MATCH (:Person {id: $id})-[:KNOWS]->() RETURN count(*) AS c";
const char* const kTwoHop = "MATCH (:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS c";

// One pass of the statement over the keys of repetition 0: its seconds and
// the sum of its counts.
std::pair<double, int64_t> keyedPass(Database& db, const char* text, const std::vector<int64_t>& keys) {
    int64_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const int64_t key : keys) sum += intCell(run(db, text, {{"id", PropertyValue(key)}}), "c");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sum};
}

// range(0): 1 one hop, 2 two hops; range(1): 1 the first pass after a
// reopen with the file's pages dropped, 0 a pass after one over the same keys.
void BM_Hops(benchmark::State& state) {
    guarded(state,
            std::string(state.range(0) == 2 ? "2-hop distinct count" : "1-hop count") + " by $id, " +
                (state.range(1) == 1 ? "first pass after reopen" : "warm"),
            "", [&] {
                LargeGraph& g = graph();
                const bool two = state.range(0) == 2;
                const bool cold = state.range(1) == 1;
                const std::vector<int64_t> keys = two ? g.synthetic.twoHopKeys(0) : g.synthetic.oneHopKeys(0);
                const int64_t expected = two ? g.synthetic.twoHopDistinctSum(keys) : g.synthetic.oneHopSum(keys);
                const char* text = two ? kTwoHop : kOneHop;
                std::pair<double, int64_t> pass{0, 0};
                for (auto _ : state) {
                    state.PauseTiming();
                    if (cold) {
                        g.reopen(true);
                    } else {
                        keyedPass(*g.db, text, keys);
                    }
                    state.ResumeTiming();
                    pass = keyedPass(*g.db, text, keys);
                    state.SetIterationTime(pass.first);
                }
                if (pass.second != expected) state.SkipWithError("hop sum differs");
                state.SetItemsProcessed(static_cast<int64_t>(keys.size()) * state.iterations());
                const double perSecond = static_cast<double>(keys.size()) / pass.first;
                state.counters["per_s"] = perSecond;
                const std::string what = std::string(two ? "2-hop distinct count" : "1-hop count") + " by $id, " +
                                         (cold ? "first pass after reopen" : "warm");
                const char* theirs = two ? (cold ? "" : "qav was 0.3-0.5x its rate")
                                         : (cold ? "qav was 0.006x its rate" : "qav was 0.15x its rate");
                note(what, rate(perSecond, "queries"), theirs);
            });
}
BENCHMARK(BM_Hops)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->ArgNames({"hops", "cold"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PeakMemory(benchmark::State& state) {
    graph();
    for (auto _ : state) benchmark::DoNotOptimize(peakMiB());
    state.counters["peak_MiB"] = peakMiB();
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", peakMiB());
    note("peak memory of the query process (before the load)", text, "314 MiB");
}
BENCHMARK(BM_PeakMemory)->Iterations(1);

// UNWIND edge loading on a copy of the kept file: range(0) batches of
// 10,000 rows, each its own transaction, taking the generator's edges again.
void BM_UnwindEdgeLoad(benchmark::State& state) {
    guarded(state, "edges by UNWIND $rows ... MATCH ... CREATE (batches of 10,000)", "target 50000 edges/s", [&] {
        LargeGraph& g = graph();
        g.db->close();
        g.db.reset();
        const qav::bench::ScratchDir scratch;
        const fs::path copy = fs::path(scratch.file("copy"));
        fs::copy(dataDir(), copy, fs::copy_options::recursive);
        // Written back before the clock starts: the first commit's data sync
        // would otherwise wait for the whole copy.
        for (const auto& entry : fs::directory_iterator(copy)) {
            if (!entry.is_regular_file()) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY);
            if (fd < 0) continue;
            ::fdatasync(fd);
            ::close(fd);
        }
        g.reopen(false);
        Database db((copy / "graph.db").string(), storage::OpenMode::OPEN_EXISTING, kCachePages);
        db.open();
        const std::shared_ptr<query::QueryEngine> engine = db.getQueryEngine();
        const std::string text =
            "UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)";
        constexpr size_t kBatch = 10000;
        const auto& edges = g.synthetic.edges();
        size_t next = 0;
        size_t created = 0;
        double total = 0;
        double statementSeconds = 0;
        debug::PerfTrace::setEnabled(true);
        debug::PerfTrace::reset();
        for (auto _ : state) {
            for (int64_t b = 0; b < state.range(0); ++b) {
                PropertyValue::List rows;
                rows.reserve(kBatch);
                for (size_t i = 0; i < kBatch; ++i, ++next) {
                    const auto& e = edges[next % edges.size()];
                    rows.push_back(PropertyValue::Map{{"s", e.source}, {"d", e.target}});
                }
                const auto start = std::chrono::steady_clock::now();
                Transaction txn = db.beginTransaction();
                query::QueryContext context;
                context.parameters = {{"rows", rows}};
                engine->executePlan(engine->buildPlan(text), context);
                const auto ran = std::chrono::steady_clock::now();
                txn.commit();
                total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                statementSeconds += std::chrono::duration<double>(ran - start).count();
                created += kBatch;
            }
            state.SetIterationTime(total);
        }
        // Where a batch's time goes: the statement, then the commit's phases.
        const auto phases = debug::PerfTrace::snapshotAndReset();
        debug::PerfTrace::setEnabled(false);
        std::string split = "statement " + seconds(statementSeconds);
        for (const char* phase : {"wal.commit_sync", "txn.save", "save.io", "save.sync", "checkpoint"}) {
            const auto found = phases.find(phase);
            if (found != phases.end()) split += std::string(", ") + phase + " " + seconds(found->second.totalNs / 1e9);
        }
        note("  the load's " + std::to_string(created) + " edges in all", seconds(total), split);
        const int64_t stored = intCell(run(db, "MATCH ()-[k:KNOWS]->() RETURN count(k) AS c"), "c");
        if (stored != g.synthetic.edgeCount() + static_cast<int64_t>(created))
            state.SkipWithError("edge count differs");
        state.SetItemsProcessed(static_cast<int64_t>(created));
        const double perSecond = static_cast<double>(created) / total;
        state.counters["edges_per_s"] = perSecond;
        note("edges by UNWIND $rows ... MATCH ... CREATE (batches of 10,000)", rate(perSecond, "edges"),
             "target 50000 edges/s");
    });
}
BENCHMARK(BM_UnwindEdgeLoad)
    ->Arg(20)
    ->ArgName("batches")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void printTable() {
    if (figures().empty()) return;
    const LargeGraph& g = graph();
    std::printf("\nqav at %lld persons / %lld KNOWS (graph %s)\n", static_cast<long long>(g.synthetic.persons()),
                static_cast<long long>(g.synthetic.edgeCount()),
                g.buildSeconds > 0 ? ("built in " + seconds(g.buildSeconds)).c_str() : "reused");
    size_t width = 0;
    for (const Figure& f : figures()) width = std::max(width, f.statement.size());
    std::printf("%-*s | %-16s | %s\n", static_cast<int>(width), "statement", "qav", "relational engine");
    for (const Figure& f : figures())
        std::printf("%-*s | %-16s | %s\n", static_cast<int>(width), f.statement.c_str(), f.value.c_str(),
                    f.theirs.c_str());
    std::printf("peak memory of the whole process: %.0f MiB\n", peakMiB());
}

}  // namespace
}  // namespace graph

int main(int argc, char** argv) {
    if (const char* general = std::getenv("QAV_BENCH_GENERAL"); general != nullptr && *general == '1')
        graph::query::PhysicalPlanConverter::setDegreeCounts(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    graph::printTable();
    benchmark::Shutdown();
    return 0;
}
