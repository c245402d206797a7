// The statements of a large graph's workload, measured beside SQLite holding
// the same data, in the same run and on the same keys. The synthetic graph
// (bench/synthetic_graph.hpp): 100,000 Person nodes and 500,000 KNOWS
// relationships by default, 1,000,000 and 5,000,000 with QAV_BENCH_LARGE=1
// (QAV_BENCH_PERSONS picks another size, edges stay five per person); qav
// with indexes on :Person(id) and :Person(name), SQLite as in
// bench/sqlite_graph.hpp (WAL, synchronous=FULL). SQLite reads run twice,
// with its default page cache (QAV_BENCH_SQLITE_CACHE_MIB sets another) and
// with PRAGMA mmap_size past the file's size, and each row takes the faster
// of the two and says which.
//
// qav runs through its public C++ interface, SQLite through prepared
// statements bound per key; each side asks the same question: a far node
// labelled :Person is joined to person in SQL (only the far end: a.id = ?
// reads knows.src without a join), an unlabelled one is not, and the top
// ten groups knows by src. The rows:
//   lookups by id and by name, with the key in the pattern and in WHERE;
//   1-hop counts and 2-hop distinct counts in both forms, the far node
//   labelled and not; each warm through qav::Database::execute (a
//   transaction per statement; SQLite in autocommit), as the first pass
//   after a reopen (the files in the OS page cache), and warm inside one
//   read transaction (qav::Database::beginReadOnlyTransaction and
//   Transaction::execute; SQLite BEGIN ... COMMIT around the pass);
//   lookups and 1-hop counts on 1, 2, 4 and 8 reader threads, each thread
//   in one read transaction of its own (SQLite: a connection per thread),
//   with each engine's scaling over its one thread;
//   count(r) of KNOWS, count(n) of Person, the top ten by count(b), the
//   age > 50 count, each first after a reopen and then warm;
//   the open itself with one lookup;
//   the projection for the algorithms (CALL gds.graph.project) first after a
//   reopen, against SQLite reading persons and edges into adjacency lists;
//   durable one-row writes and UNWIND edge loading in batches of 10,000
//   (SQLite: one transaction per batch), on copies of the kept files;
//   the first work of a new process of each engine, the files in the OS
//   page cache: the open and the first 1,000 1-hop counts, the open and the
//   first 200 2-hop counts, the first count(r), count(n) and age > 50 count,
//   and an open with one lookup and the close;
//   the import of the graph written as CSV files (kept in csv/ beside the
//   files): `qav import` through the command's entry point and then its two
//   indexes, against SQLite reading the same files into prepared INSERTs in
//   one transaction and then its three indexes, each in a new process;
//   the memory of a query process: each engine alone in a new process opens
//   its kept file and runs the keyed passes and the whole-graph statements,
//   its peak anonymous memory and its peak resident set reported.
// Every repetition draws fresh keys from a seeded generator that advances
// across repetitions, rotating which engine goes first. Every answer of
// both engines is checked against the generator; a wrong one fails its row.
// Each row prints the ratio qav / SQLite of rate over rate (above 1: qav is
// faster) as a counter, and the program ends with a table of the medians.
//
// Both files are built once, in a child process (so its memory stays out of
// the figures), into $QAV_BENCH_DATA_DIR/large-graph-<persons>/ (default:
// bench-data/ in the build directory), and reused while the parameters
// recorded beside them match. QAV_BENCH_GENERAL=1 expands every hop row by
// row instead of counting from degrees.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/transaction.hpp"
#include "qav/qav.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "scratch_dir.hpp"
#include "shell/import/import_command.hpp"
#include "sqlite_graph.hpp"
#include "storage/file_storage.hpp"
#include "synthetic_graph.hpp"
#include "synthetic_graph_load.hpp"

#ifndef QAV_BENCH_DATA_DEFAULT
#define QAV_BENCH_DATA_DEFAULT "bench-data"
#endif

namespace {

namespace fs = std::filesystem;
using qav::bench::Sfc32;
using qav::bench::SqliteDatabase;
using qav::bench::SqliteStatement;
using qav::bench::SyntheticGraph;
using Clock = std::chrono::steady_clock;

// Bump when the generator or the build of the kept files changes.
constexpr int kBuildVersion = 3;
constexpr int kRepetitions = 3;
constexpr size_t kWritesPerRepetition = 300;
constexpr size_t kEdgeBatch = 10000;
constexpr int kBatchesPerRepetition = 2;

int64_t persons() {
    const char* large = std::getenv("QAV_BENCH_LARGE");
    return qav::bench::personsFromEnv(large != nullptr && *large == '1' ? 1000000 : 100000, 1);
}

fs::path dataDir() {
    const char* env = std::getenv("QAV_BENCH_DATA_DIR");
    return fs::path(env != nullptr && *env != '\0' ? env : QAV_BENCH_DATA_DEFAULT) /
           ("large-graph-" + std::to_string(persons()));
}
const char* const kQavFile = "graph.db";
const char* const kSqliteFile = "graph.sqlite";

std::string parametersText() {
    std::ostringstream text;
    text << "version " << kBuildVersion << "\npersons " << persons() << "\nedges " << 5 * persons()
         << "\nqav indexes id name\nsqlite person(id primary key, name indexed), knows(src, dst indexed)\n";
    return text.str();
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ---------------------------------------------------------------------------
// The kept files.

struct BuildSeconds {
    double qav = 0;
    double sqlite = 0;
};

// Builds both files in a child process unless they are there for these
// parameters. Answers the seconds each build took (0 when reused).
BuildSeconds ensureGraphs() {
    const fs::path params = dataDir() / "parameters";
    {
        std::ifstream in(params);
        std::stringstream stored;
        stored << in.rdbuf();
        if (in && stored.str() == parametersText() && fs::exists(dataDir() / kQavFile) &&
            fs::exists(dataDir() / kSqliteFile))
            return {};
    }
    std::error_code ec;
    fs::remove_all(dataDir(), ec);
    fs::create_directories(dataDir());
    const fs::path times = dataDir() / "build-seconds";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("Cannot fork the graph build.");
    if (child == 0) {
        int status = 0;
        try {
            const SyntheticGraph synthetic(persons(), 5 * persons());
            auto start = Clock::now();
            {
                graph::Database db((dataDir() / kQavFile).string(), graph::storage::OpenMode::CREATE_NEW,
                                   graph::storage::DEFAULT_PAGE_CACHE_CAPACITY);
                db.open();
                qav::bench::loadSyntheticGraph(db, synthetic);
                const auto engine = db.getQueryEngine();
                for (const char* index : {"CREATE INDEX ON :Person(id)", "CREATE INDEX ON :Person(name)"}) {
                    graph::Transaction txn = db.beginTransaction();
                    graph::query::QueryContext context;
                    engine->executePlan(engine->buildPlan(index), context);
                    txn.commit();
                }
                db.close();
            }
            const double qavSeconds = since(start);
            start = Clock::now();
            {
                SqliteDatabase db((dataDir() / kSqliteFile).string());
                qav::bench::loadSyntheticGraph(db, synthetic);
            }
            std::ofstream(times) << qavSeconds << " " << since(start) << "\n";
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
    BuildSeconds built;
    std::ifstream(times) >> built.qav >> built.sqlite;
    return built;
}

// ---------------------------------------------------------------------------
// The two engines over one pair of files.

// Through a qav::Database (a transaction per statement) or a qav::Transaction.
template <class Runner>
qav::Result runQav(const Runner& runner, const std::string& text, const qav::Params& params = {}) {
    qav::Result result = runner.execute(text, params);
    if (!result.isSuccess()) throw std::runtime_error("qav: " + result.getError());
    return result;
}

int64_t integerOf(const qav::Value& value) {
    return std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value) : -1;
}

// The column n of a one-row answer, -1 without a row.
int64_t singleQav(const qav::Result& result) {
    if (!result.hasNext()) return -1;
    result.next();
    return integerOf(result.get("n"));
}

// The two ways SQLite reads run: its own default page cache (about 2 MB),
// as users get it, unless QAV_BENCH_SQLITE_CACHE_MIB gives it another size
// (qav's is about 262 MB); and the same with the whole file mapped.
enum SqliteMode { kSqliteDefault = 0, kSqliteMapped = 1 };
constexpr int kSqliteModes = 2;
const char* const kSqliteModeNames[kSqliteModes] = {"cache", "mmap"};

// Past the file's size, with room for what the log adds.
int64_t mappedBytes(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return (ec ? 0 : static_cast<int64_t>(size)) + (int64_t{256} << 20);
}

SqliteDatabase openSqlite(const fs::path& file, SqliteMode mode = kSqliteDefault) {
    SqliteDatabase db(file.string());
    if (const char* mib = std::getenv("QAV_BENCH_SQLITE_CACHE_MIB"); mib != nullptr && std::atoll(mib) > 0)
        db.exec(("PRAGMA cache_size=-" + std::to_string(std::atoll(mib) * 1024)).c_str());
    if (mode == kSqliteMapped) db.exec(("PRAGMA mmap_size=" + std::to_string(mappedBytes(file))).c_str());
    return db;
}

struct Engines {
    fs::path dir;
    bool mapped;  // also a connection with the file mapped
    std::unique_ptr<qav::Database> qav;
    SqliteDatabase sqlite;
    SqliteDatabase sqliteMapped;

    Engines(fs::path directory, bool withMapped) : dir(std::move(directory)), mapped(withMapped) { open(); }
    void open() {
        qav = std::make_unique<qav::Database>((dir / kQavFile).string());
        qav->open();
        sqlite = openSqlite(dir / kSqliteFile);
        if (mapped) sqliteMapped = openSqlite(dir / kSqliteFile, kSqliteMapped);
    }
    void close() {
        qav.reset();
        sqlite.close();
        sqliteMapped.close();
    }
    void reopen() {
        close();
        open();
    }
    // After a benchmark that failed half-way through a reopen.
    void ensureOpen() {
        if (!qav || !sqlite.isOpen() || (mapped && !sqliteMapped.isOpen())) reopen();
    }
    SqliteDatabase& sqliteIn(int mode) { return mode == kSqliteMapped ? sqliteMapped : sqlite; }
};

struct LargeGraph {
    SyntheticGraph synthetic{persons(), 5 * persons()};
    BuildSeconds built = ensureGraphs();
    Engines engines{dataDir(), true};
};

LargeGraph& graph() {
    static LargeGraph g;
    return g;
}

// The graph with both engines open, for a benchmark's start.
LargeGraph& openGraph() {
    LargeGraph& g = graph();
    g.engines.ensureOpen();
    return g;
}

// ---------------------------------------------------------------------------
// Rows of the final table: per repetition, each engine's rate on the same
// work.

struct Row {
    std::string statement;
    const char* unit;  // of the rates; "s" for statements shown as seconds each
    std::vector<double> qav;
    std::vector<double> sqlite;        // its default page cache
    std::vector<double> sqliteMapped;  // the file mapped; empty where only the default ran
    std::string error;     // the row failed as a whole
    std::string qavError;  // qav failed; SQLite's figures stand
    const char* note = nullptr;  // "time": also print how many times SQLite's time qav takes
    std::string oneThread;       // a row of reader threads: the row of one thread, for the scaling
};

// A deque: rows are held by reference while later ones are added.
std::deque<Row>& rows() {
    static std::deque<Row> all;
    return all;
}

Row& row(const std::string& statement, const char* unit) {
    for (Row& r : rows())
        if (r.statement == statement) return r;
    rows().push_back({statement, unit, {}, {}, {}, {}, {}, nullptr, {}});
    return rows().back();
}

const Row* findRow(const std::string& statement) {
    for (const Row& r : rows())
        if (r.statement == statement && r.error.empty()) return &r;
    return nullptr;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// SQLite at its best on the row: the way of running it whose median rate is
// the higher.
int bestSqliteMode(const Row& r) {
    return !r.sqliteMapped.empty() && median(r.sqliteMapped) > median(r.sqlite) ? kSqliteMapped : kSqliteDefault;
}
const std::vector<double>& bestSqlite(const Row& r) {
    return bestSqliteMode(r) == kSqliteMapped ? r.sqliteMapped : r.sqlite;
}
std::vector<double>& sqliteRates(Row& r, int mode) { return mode == kSqliteMapped ? r.sqliteMapped : r.sqlite; }

std::vector<double> ratios(const Row& r) {
    const std::vector<double>& sqlite = bestSqlite(r);
    std::vector<double> out;
    for (size_t i = 0; i < r.qav.size() && i < sqlite.size(); ++i) out.push_back(r.qav[i] / sqlite[i]);
    return out;
}

// The row's median rates and ratio as the benchmark's counters.
void setCounters(benchmark::State& state, const Row& r, const std::string& suffix = "") {
    state.counters["sqlite_per_s" + suffix] = median(bestSqlite(r));
    if (!r.sqliteMapped.empty()) {
        state.counters["sqlite_cache_per_s" + suffix] = median(r.sqlite);
        state.counters["sqlite_mmap_per_s" + suffix] = median(r.sqliteMapped);
    }
    if (!r.qavError.empty()) return;
    state.counters["qav_per_s" + suffix] = median(r.qav);
    state.counters["ratio" + suffix] = median(ratios(r));
}

// Runs a benchmark's body; a failure (a wrong answer, a statement past its
// timeout) skips the benchmark and shows its message in the table.
template <class Body>
void guarded(benchmark::State& state, const std::vector<std::string>& statements, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (const std::string& statement : statements) row(statement, "").error = e.what();
    }
}

// Runs the sides of one repetition, rotating which goes first.
void alternate(int repetition, const std::vector<std::function<void()>>& sides) {
    const size_t first = static_cast<size_t>(repetition) % sides.size();
    for (size_t i = 0; i < sides.size(); ++i) sides[(first + i) % sides.size()]();
}
void alternate(int repetition, const std::function<void()>& qavSide, const std::function<void()>& sqliteSide) {
    alternate(repetition, std::vector<std::function<void()>>{qavSide, sqliteSide});
}

// Runs work(i) for each i below count on a thread of its own, all released
// together once they have started; answers the seconds from the release to
// the end of the last. The first thread's failure is thrown here.
double onThreads(size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            go.wait(false);
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        });
    }
    while (ready.load() < count) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    go.notify_all();
    for (std::thread& t : threads) t.join();
    const double seconds = since(start);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return seconds;
}

// A seeded key stream that only moves forward: no pass sees the keys of an
// earlier one except by chance.
class KeyStream {
public:
    explicit KeyStream(uint32_t seed) : stream_(seed) {}
    std::vector<int64_t> next(size_t count) {
        std::vector<int64_t> out;
        out.reserve(count);
        for (size_t i = 0; i < count; ++i) out.push_back(stream_.intIn(1, persons()));
        return out;
    }

private:
    Sfc32 stream_;
};

// ---------------------------------------------------------------------------
// Keyed statements.

enum class Check { Age, OneHop, TwoHop };

struct Keyed {
    const char* name;
    const char* cypher;
    const char* sql;
    bool byName;  // the key is the person's name, not its id
    Check check;
    size_t keys;    // per pass
    bool threaded;  // also run on reader threads
};

const char* const kLookupByIdCypher = "MATCH (p:Person {id: $id}) RETURN p.age AS n";
const char* const kLookupByIdSql = "SELECT age FROM person WHERE id = ?1";
const char* const kLookupByNameCypher = "MATCH (p:Person {name: $name}) RETURN p.age AS n";
const char* const kLookupByNameSql = "SELECT age FROM person WHERE name = ?1";
// The far node labelled: its person row must be there.
const char* const kOneHopSql = "SELECT count(*) FROM knows k JOIN person b ON b.id = k.dst WHERE k.src = ?1";
const char* const kOneHopAnySql = "SELECT count(*) FROM knows WHERE src = ?1";
const char* const kTwoHopSql =
    "SELECT count(DISTINCT c.id) FROM knows k1 JOIN person b ON b.id = k1.dst JOIN knows k2 ON k2.src = b.id "
    "JOIN person c ON c.id = k2.dst WHERE k1.src = ?1";
const char* const kTwoHopAnySql =
    "SELECT count(DISTINCT k2.dst) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst WHERE k1.src = ?1";
const char* const kOneHopPatternCypher = "MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person) RETURN count(*) AS n";
const char* const kTwoHopPatternCypher =
    "MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(DISTINCT c) AS n";

const Keyed kKeyed[] = {
    {"lookup by id, {id: $id}", kLookupByIdCypher, kLookupByIdSql, false, Check::Age, 10000, true},
    {"lookup by id, WHERE p.id = $id", "MATCH (p:Person) WHERE p.id = $id RETURN p.age AS n", kLookupByIdSql, false,
     Check::Age, 10000, true},
    {"lookup by name, {name: $name}", kLookupByNameCypher, kLookupByNameSql, true, Check::Age, 10000, true},
    {"lookup by name, WHERE p.name = $name", "MATCH (p:Person) WHERE p.name = $name RETURN p.age AS n",
     kLookupByNameSql, true, Check::Age, 10000, true},
    {"1-hop count, WHERE a.id = $id, (b:Person)",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN count(*) AS n", kOneHopSql, false,
     Check::OneHop, 1000, true},
    {"1-hop count, (a:Person {id: $id}), (b:Person)", kOneHopPatternCypher, kOneHopSql, false, Check::OneHop, 1000,
     true},
    {"1-hop count, WHERE a.id = $id, ()", "MATCH (a:Person)-[:KNOWS]->() WHERE a.id = $id RETURN count(*) AS n",
     kOneHopAnySql, false, Check::OneHop, 1000, true},
    {"1-hop count, (a:Person {id: $id}), ()", "MATCH (a:Person {id: $id})-[:KNOWS]->() RETURN count(*) AS n",
     kOneHopAnySql, false, Check::OneHop, 1000, true},
    {"2-hop distinct, WHERE a.id = $id, (c:Person)",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id = $id RETURN count(DISTINCT c) AS n",
     kTwoHopSql, false, Check::TwoHop, 200, false},
    {"2-hop distinct, (a:Person {id: $id}), (c:Person)", kTwoHopPatternCypher, kTwoHopSql, false, Check::TwoHop,
     200, false},
    {"2-hop distinct, WHERE a.id = $id, ()",
     "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE a.id = $id RETURN count(DISTINCT c) AS n", kTwoHopAnySql,
     false, Check::TwoHop, 200, false},
    {"2-hop distinct, (a:Person {id: $id}), ()",
     "MATCH (a:Person {id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(DISTINCT c) AS n", kTwoHopAnySql, false,
     Check::TwoHop, 200, false},
};

int64_t expectedSum(const Keyed& k, const std::vector<int64_t>& keys) {
    const SyntheticGraph& synthetic = graph().synthetic;
    switch (k.check) {
        case Check::Age:
            return synthetic.ageSum(keys);
        case Check::OneHop:
            return synthetic.oneHopSum(keys);
        case Check::TwoHop:
            return synthetic.twoHopDistinctSum(keys);
    }
    return -1;
}

// How a pass runs its statements: each in a transaction of its own (qav's
// Database::execute, SQLite's autocommit), or all in one read transaction.
enum class Way { Autocommit, ReadTransaction };

std::vector<qav::Params> qavParams(const Keyed& k, const std::vector<int64_t>& keys) {
    std::vector<qav::Params> params;
    params.reserve(keys.size());
    for (const int64_t key : keys)
        params.push_back(k.byName ? qav::Params{{"name", SyntheticGraph::name(key)}} : qav::Params{{"id", key}});
    return params;
}

template <class Runner>
int64_t qavSum(const Runner& runner, const Keyed& k, const std::vector<qav::Params>& params) {
    int64_t sum = 0;
    for (const qav::Params& p : params) sum += singleQav(runQav(runner, k.cypher, p));
    return sum;
}

int64_t qavSum(qav::Database& db, const Keyed& k, const std::vector<qav::Params>& params, Way way) {
    if (way == Way::Autocommit) return qavSum(std::as_const(db), k, params);
    qav::Transaction txn = db.beginReadOnlyTransaction();
    const int64_t sum = qavSum(txn, k, params);
    txn.commit();
    return sum;
}

std::vector<std::string> sqliteNames(const Keyed& k, const std::vector<int64_t>& keys) {
    std::vector<std::string> names;
    if (k.byName)
        for (const int64_t key : keys) names.push_back(SyntheticGraph::name(key));
    return names;
}

int64_t sqliteSum(SqliteDatabase& db, const Keyed& k, const std::vector<int64_t>& keys,
                  const std::vector<std::string>& names) {
    int64_t sum = 0;
    SqliteStatement statement(db, k.sql);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (k.byName) {
            statement.bind(1, names[i]);
        } else {
            statement.bind(1, keys[i]);
        }
        sum += statement.single();
    }
    return sum;
}

int64_t sqliteSum(SqliteDatabase& db, const Keyed& k, const std::vector<int64_t>& keys,
                  const std::vector<std::string>& names, Way way) {
    if (way == Way::Autocommit) return sqliteSum(db, k, keys, names);
    db.exec("BEGIN");
    try {
        const int64_t sum = sqliteSum(db, k, keys, names);
        db.exec("COMMIT");
        return sum;
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// One pass of each engine over the keys; each answers its seconds, and
// throws when its sum differs from the generator's.
double qavPass(qav::Database& db, const Keyed& k, const std::vector<int64_t>& keys, int64_t expected, Way way) {
    const std::vector<qav::Params> params = qavParams(k, keys);
    const auto start = Clock::now();
    const int64_t sum = qavSum(db, k, params, way);
    const double seconds = since(start);
    if (sum != expected) throw std::runtime_error(std::string("qav's answers differ: ") + k.name);
    return seconds;
}

double sqlitePass(SqliteDatabase& db, const Keyed& k, const std::vector<int64_t>& keys, int64_t expected,
                  Way way) {
    const std::vector<std::string> names = sqliteNames(k, keys);
    const auto start = Clock::now();
    const int64_t sum = sqliteSum(db, k, keys, names, way);
    const double seconds = since(start);
    if (sum != expected) throw std::runtime_error(std::string("SQLite's answers differ: ") + k.name);
    return seconds;
}

// range(0): the statement in kKeyed; range(1): 0 warm, after one pass of
// both over other keys; 1 the first pass after a reopen of both; 2 warm,
// each pass inside one read transaction.
void BM_Keyed(benchmark::State& state) {
    const Keyed& k = kKeyed[state.range(0)];
    const bool reopened = state.range(1) == 1;
    const Way way = state.range(1) == 2 ? Way::ReadTransaction : Way::Autocommit;
    const std::string statement =
        std::string(k.name) + (reopened                      ? ", first pass after reopen"
                               : way == Way::ReadTransaction ? ", in one read transaction"
                                                             : ", warm");
    state.SetLabel(k.cypher);
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "queries");
        KeyStream keys(static_cast<uint32_t>(7000 + 10 * state.range(0) + state.range(1)));
        int repetition = 0;
        for (auto _ : state) {
            if (reopened) {
                g.engines.reopen();
            } else {
                const std::vector<int64_t> other = keys.next(k.keys);
                const int64_t expected = expectedSum(k, other);
                qavPass(*g.engines.qav, k, other, expected, way);
                for (int mode = 0; mode < kSqliteModes; ++mode)
                    sqlitePass(g.engines.sqliteIn(mode), k, other, expected, way);
            }
            const std::vector<int64_t> measured = keys.next(k.keys);
            const int64_t expected = expectedSum(k, measured);
            double qavSeconds = 0;
            double sqliteSeconds[kSqliteModes] = {};
            alternate(repetition,
                      {[&] { qavSeconds = qavPass(*g.engines.qav, k, measured, expected, way); },
                       [&] { sqliteSeconds[0] = sqlitePass(g.engines.sqliteIn(0), k, measured, expected, way); },
                       [&] { sqliteSeconds[1] = sqlitePass(g.engines.sqliteIn(1), k, measured, expected, way); }});
            r.qav.push_back(static_cast<double>(k.keys) / qavSeconds);
            for (int mode = 0; mode < kSqliteModes; ++mode)
                sqliteRates(r, mode).push_back(static_cast<double>(k.keys) / sqliteSeconds[mode]);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        setCounters(state, r);
    });
}

// ---------------------------------------------------------------------------
// Reader threads: each thread runs its own keys in one read transaction of
// its own; SQLite a connection per thread, each in BEGIN ... COMMIT.

constexpr int64_t kThreadCounts[] = {1, 2, 4, 8};

// Per thread: 10,000 lookups or 5,000 hops, enough to outlast a thread's
// start on a busy host.
size_t keysPerThread(const Keyed& k) { return k.check == Check::Age ? k.keys : 5 * k.keys; }

std::string threadRowName(const Keyed& k, int64_t threads) {
    return std::string(k.name) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
           " in read transactions";
}

// Each thread's keys and the generator's sum of its answers.
struct ThreadKeys {
    std::vector<std::vector<int64_t>> keys;
    std::vector<int64_t> expected;
};

ThreadKeys threadKeys(KeyStream& stream, const Keyed& k, size_t threads) {
    ThreadKeys out;
    for (size_t i = 0; i < threads; ++i) {
        out.keys.push_back(stream.next(keysPerThread(k)));
        out.expected.push_back(expectedSum(k, out.keys.back()));
    }
    return out;
}

double qavThreadsPass(qav::Database& db, const Keyed& k, const ThreadKeys& tk) {
    std::vector<std::vector<qav::Params>> params;
    for (const auto& keys : tk.keys) params.push_back(qavParams(k, keys));
    std::vector<int64_t> sums(params.size(), -1);
    const double seconds =
        onThreads(params.size(), [&](size_t i) { sums[i] = qavSum(db, k, params[i], Way::ReadTransaction); });
    if (sums != tk.expected) throw std::runtime_error(std::string("qav's answers differ on threads: ") + k.name);
    return seconds;
}

double sqliteThreadsPass(std::vector<SqliteDatabase>& connections, const Keyed& k, const ThreadKeys& tk) {
    std::vector<std::vector<std::string>> names;
    for (const auto& keys : tk.keys) names.push_back(sqliteNames(k, keys));
    std::vector<int64_t> sums(tk.keys.size(), -1);
    const double seconds = onThreads(tk.keys.size(), [&](size_t i) {
        sums[i] = sqliteSum(connections[i], k, tk.keys[i], names[i], Way::ReadTransaction);
    });
    if (sums != tk.expected) throw std::runtime_error(std::string("SQLite's answers differ on threads: ") + k.name);
    return seconds;
}

// range(0): the statement in kKeyed; range(1): the threads. Warm: each
// repetition first runs a pass on the same threads over other keys.
void BM_Threads(benchmark::State& state) {
    const Keyed& k = kKeyed[state.range(0)];
    const int64_t threads = state.range(1);
    const std::string statement = threadRowName(k, threads);
    state.SetLabel(k.cypher);
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "queries");
        r.oneThread = threadRowName(k, 1);
        std::vector<SqliteDatabase> connections[kSqliteModes];
        for (int mode = 0; mode < kSqliteModes; ++mode)
            for (int64_t i = 0; i < threads; ++i)
                connections[mode].push_back(openSqlite(dataDir() / kSqliteFile, static_cast<SqliteMode>(mode)));
        KeyStream keys(static_cast<uint32_t>(8000 + 10 * state.range(0) + threads));
        const auto n = static_cast<size_t>(threads);
        int repetition = 0;
        for (auto _ : state) {
            const ThreadKeys other = threadKeys(keys, k, n);
            qavThreadsPass(*g.engines.qav, k, other);
            for (auto& modeConnections : connections) sqliteThreadsPass(modeConnections, k, other);
            const ThreadKeys measured = threadKeys(keys, k, n);
            double qavSeconds = 0;
            double sqliteSeconds[kSqliteModes] = {};
            alternate(repetition, {[&] { qavSeconds = qavThreadsPass(*g.engines.qav, k, measured); },
                                   [&] { sqliteSeconds[0] = sqliteThreadsPass(connections[0], k, measured); },
                                   [&] { sqliteSeconds[1] = sqliteThreadsPass(connections[1], k, measured); }});
            const double queries = static_cast<double>(n * keysPerThread(k));
            r.qav.push_back(queries / qavSeconds);
            for (int mode = 0; mode < kSqliteModes; ++mode)
                sqliteRates(r, mode).push_back(queries / sqliteSeconds[mode]);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        setCounters(state, r);
    });
}

// ---------------------------------------------------------------------------
// Statements over the whole graph.

using Answer = std::vector<std::pair<std::string, int64_t>>;  // (name, n) per row

struct Whole {
    const char* name;
    const char* cypher;
    const char* sql;
    std::function<Answer()> expected;
};

Answer qavAnswer(const qav::Database& db, const char* text) {
    const qav::Result result = runQav(db, text);
    Answer answer;
    while (result.hasNext()) {
        result.next();
        const qav::Value name = result.get("name");
        answer.emplace_back(std::holds_alternative<std::string>(name) ? std::get<std::string>(name) : "",
                            integerOf(result.get("n")));
    }
    return answer;
}

Answer sqliteAnswer(SqliteDatabase& db, const char* sql) {
    SqliteStatement statement(db, sql);
    Answer answer;
    const bool named = statement.columns() == 2;
    while (statement.step()) {
        if (named) {
            answer.emplace_back(statement.text(0), statement.integer(1));
        } else {
            answer.emplace_back("", statement.integer(0));
        }
    }
    return answer;
}

std::vector<int64_t>& degrees() {
    static std::vector<int64_t> degree;
    if (degree.empty()) {
        const SyntheticGraph& synthetic = graph().synthetic;
        degree.assign(static_cast<size_t>(synthetic.persons()) + 1, 0);
        for (const auto& e : synthetic.edges()) ++degree[static_cast<size_t>(e.source)];
    }
    return degree;
}

// The ten largest out-degrees with no names: ties make any of the persons
// at a degree right, so sameAnswer checks each name's degree instead.
Answer expectedTopTen() {
    std::vector<int64_t> sorted(degrees().begin() + 1, degrees().end());
    std::partial_sort(sorted.begin(), sorted.begin() + 10, sorted.end(), std::greater<>());
    Answer answer;
    for (size_t i = 0; i < 10; ++i) answer.emplace_back("", sorted[i]);
    return answer;
}

bool sameAnswer(const Answer& got, const Answer& expected, bool topTen) {
    if (got.size() != expected.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].second != expected[i].second) return false;
        if (!topTen) continue;
        const std::string& name = got[i].first;
        if (name.size() < 2 || name[0] != 'p') return false;
        const int64_t id = std::atoll(name.c_str() + 1);
        if (id < 1 || id > graph().synthetic.persons() || degrees()[static_cast<size_t>(id)] != got[i].second)
            return false;
    }
    return true;
}

const char* const kTopTenName = "top ten by count(b)";

const Whole kWhole[] = {
    {"count(r) of KNOWS", "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n", "SELECT count(*) FROM knows",
     [] { return Answer{{"", graph().synthetic.edgeCount()}}; }},
    {"count(n) of Person", "MATCH (n:Person) RETURN count(n) AS n", "SELECT count(*) FROM person",
     [] { return Answer{{"", graph().synthetic.persons()}}; }},
    {kTopTenName,
     "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS name, count(b) AS n ORDER BY n DESC LIMIT 10",
     // Grouped by src, and only the ten winners' names read. Its planner
     // would walk the src index and fetch each row from the table, about
     // twice as slow as the scan of the table it is told to take.
     "SELECT a.name, t.n FROM (SELECT k.src, count(*) AS n FROM knows k NOT INDEXED JOIN person b ON b.id = k.dst "
     "GROUP BY k.src ORDER BY n DESC LIMIT 10) t JOIN person a ON a.id = t.src ORDER BY t.n DESC",
     expectedTopTen},
    {"age > 50 count", "MATCH (p:Person) WHERE p.age > 50 RETURN count(p) AS n",
     "SELECT count(*) FROM person WHERE age > 50",
     [] {
         int64_t count = 0;
         for (int64_t id = 1; id <= graph().synthetic.persons(); ++id) count += graph().synthetic.age(id) > 50;
         return Answer{{"", count}};
     }},
};

// range(0): the statement in kWhole. Each repetition reopens both engines,
// runs the statement once on each (the first figure) and then again (warm).
// A qav statement that fails (past its timeout, a wrong answer) is not run
// again; SQLite's figures are still taken.
void BM_Whole(benchmark::State& state) {
    const Whole& w = kWhole[state.range(0)];
    const std::string first = std::string(w.name) + ", first after reopen";
    const std::string warm = std::string(w.name) + ", warm";
    const bool topTen = std::string(w.name) == kTopTenName;
    state.SetLabel(w.cypher);
    guarded(state, {first, warm}, [&] {
        LargeGraph& g = openGraph();
        Row& firstRow = row(first, "s");
        Row& warmRow = row(warm, "s");
        const Answer expected = w.expected();
        std::string qavError;
        int repetition = 0;
        for (auto _ : state) {
            g.engines.reopen();
            double qavTotal = 0;
            for (Row* r : {&firstRow, &warmRow}) {
                double qavSeconds = 0;
                double sqliteSeconds[kSqliteModes] = {};
                auto sqliteSide = [&](int mode) {
                    return [&, mode] {
                        const auto start = Clock::now();
                        const Answer answer = sqliteAnswer(g.engines.sqliteIn(mode), w.sql);
                        sqliteSeconds[mode] = since(start);
                        if (!sameAnswer(answer, expected, topTen))
                            throw std::runtime_error(std::string("SQLite's answer differs: ") + w.name);
                    };
                };
                alternate(repetition,
                          {[&] {
                               if (!qavError.empty()) return;
                               const auto start = Clock::now();
                               try {
                                   const Answer answer = qavAnswer(*g.engines.qav, w.cypher);
                                   qavSeconds = since(start);
                                   if (!sameAnswer(answer, expected, topTen))
                                       throw std::runtime_error(std::string("qav's answer differs: ") + w.name);
                               } catch (const std::exception& e) {
                                   qavError = e.what();
                                   qavSeconds = since(start);
                               }
                           },
                           sqliteSide(kSqliteDefault), sqliteSide(kSqliteMapped)});
                if (qavError.empty()) r->qav.push_back(1 / qavSeconds);
                for (int mode = 0; mode < kSqliteModes; ++mode) sqliteRates(*r, mode).push_back(1 / sqliteSeconds[mode]);
                qavTotal += qavSeconds;
            }
            state.SetIterationTime(qavTotal);
            ++repetition;
        }
        if (!qavError.empty()) {
            firstRow.qavError = warmRow.qavError = qavError;
            state.SetLabel("qav fails: " + qavError);
        }
        setCounters(state, firstRow, "_first");
        setCounters(state, warmRow, "_warm");
    });
}

// ---------------------------------------------------------------------------
// The projection of the whole graph for the algorithms, first after a
// reopen: qav's CALL gds.graph.project beside SQLite reading the same
// persons and edges into memory as adjacency lists by source (the ids, a
// membership table, edges with both ends selected, grouped by source).

struct SqliteProjection {
    int64_t nodes = 0;
    int64_t edges = 0;
};

SqliteProjection sqliteProject(SqliteDatabase& db) {
    std::vector<int64_t> ids;
    int64_t maxId = 0;
    {
        SqliteStatement persons(db, "SELECT id FROM person");
        while (persons.step()) {
            ids.push_back(persons.integer(0));
            maxId = std::max(maxId, ids.back());
        }
    }
    std::vector<bool> selected(static_cast<size_t>(maxId) + 1, false);
    for (const int64_t id : ids) selected[static_cast<size_t>(id)] = true;
    auto isSelected = [&](int64_t id) { return id >= 0 && id <= maxId && selected[static_cast<size_t>(id)]; };
    std::vector<std::pair<int64_t, int64_t>> candidates;
    std::vector<uint32_t> degree(static_cast<size_t>(maxId) + 2, 0);
    {
        SqliteStatement edges(db, "SELECT src, dst FROM knows");
        while (edges.step()) {
            const int64_t src = edges.integer(0);
            const int64_t dst = edges.integer(1);
            if (!isSelected(src) || !isSelected(dst)) continue;
            candidates.emplace_back(src, dst);
            ++degree[static_cast<size_t>(src) + 1];
        }
    }
    std::vector<size_t> start(degree.size(), 0);
    for (size_t i = 1; i < degree.size(); ++i) start[i] = start[i - 1] + degree[i];
    std::vector<int64_t> targets(candidates.size());
    for (const auto& [src, dst] : candidates) targets[start[static_cast<size_t>(src)]++] = dst;
    benchmark::DoNotOptimize(targets.data());
    return {static_cast<int64_t>(ids.size()), static_cast<int64_t>(targets.size())};
}

void BM_Projection(benchmark::State& state) {
    const std::string statement = "CALL gds.graph.project('social', 'Person', 'KNOWS'), first after reopen";
    state.SetLabel("SQLite: SELECT id FROM person, SELECT src, dst FROM knows into adjacency lists");
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "s");
        r.note = "time";
        const int64_t persons = g.synthetic.persons();
        const int64_t edges = g.synthetic.edgeCount();
        int repetition = 0;
        for (auto _ : state) {
            g.engines.reopen();
            double qavSeconds = 0;
            double sqliteSeconds[kSqliteModes] = {};
            auto sqliteSide = [&](int mode) {
                return [&, mode] {
                    const auto start = Clock::now();
                    const SqliteProjection projection = sqliteProject(g.engines.sqliteIn(mode));
                    sqliteSeconds[mode] = since(start);
                    if (projection.nodes != persons || projection.edges != edges)
                        throw std::runtime_error("SQLite's projection differs");
                };
            };
            alternate(
                repetition,
                {[&] {
                    const auto start = Clock::now();
                    const qav::Result result =
                        runQav(*g.engines.qav, "CALL gds.graph.project('social', 'Person', 'KNOWS')");
                    if (!result.hasNext()) throw std::runtime_error("qav's projection gives no row");
                    result.next();
                    const int64_t nodes = integerOf(result.get("nodeCount"));
                    const int64_t projected = integerOf(result.get("edgeCount"));
                    qavSeconds = since(start);
                    if (nodes != persons || projected != edges)
                        throw std::runtime_error("qav's projection differs");
                    runQav(*g.engines.qav, "CALL gds.graph.drop('social')");
                },
                 sqliteSide(kSqliteDefault), sqliteSide(kSqliteMapped)});
            r.qav.push_back(1 / qavSeconds);
            for (int mode = 0; mode < kSqliteModes; ++mode) sqliteRates(r, mode).push_back(1 / sqliteSeconds[mode]);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        setCounters(state, r);
    });
}

// ---------------------------------------------------------------------------
// The open: a new connection to the kept files (in the OS page cache) and
// one lookup by id, the first answer a program gets.
void BM_Open(benchmark::State& state) {
    const std::string statement = "open + one lookup by id, in this process (files in the OS page cache)";
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "s");
        KeyStream keys(7100);
        int repetition = 0;
        for (auto _ : state) {
            g.engines.close();
            const int64_t key = keys.next(1)[0];
            const int64_t age = g.synthetic.age(key);
            double qavSeconds = 0;
            double sqliteSeconds[kSqliteModes] = {};
            auto sqliteSide = [&](int mode) {
                return [&, mode] {
                    const auto start = Clock::now();
                    SqliteDatabase& db = g.engines.sqliteIn(mode);
                    db = openSqlite(g.engines.dir / kSqliteFile, static_cast<SqliteMode>(mode));
                    SqliteStatement lookup(db, kLookupByIdSql);
                    const int64_t got = lookup.bind(1, key).single();
                    sqliteSeconds[mode] = since(start);
                    if (got != age) throw std::runtime_error("SQLite's lookup after the open differs");
                };
            };
            alternate(
                repetition,
                {[&] {
                     const auto start = Clock::now();
                     g.engines.qav = std::make_unique<qav::Database>((g.engines.dir / kQavFile).string());
                     g.engines.qav->open();
                     const int64_t got = singleQav(runQav(*g.engines.qav, kLookupByIdCypher, {{"id", key}}));
                     qavSeconds = since(start);
                     if (got != age) throw std::runtime_error("qav's lookup after the open differs");
                 },
                 sqliteSide(kSqliteDefault), sqliteSide(kSqliteMapped)});
            r.qav.push_back(1 / qavSeconds);
            for (int mode = 0; mode < kSqliteModes; ++mode) sqliteRates(r, mode).push_back(1 / sqliteSeconds[mode]);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        setCounters(state, r);
    });
}

// ---------------------------------------------------------------------------
// Writes, on copies of the kept files so that they stay as built.

// Copies a file in writes of piece bytes that meet at multiples of piece,
// so that the operating system caches the copy as it caches a file its
// engine wrote itself: a load leaves qav's file cached in 2 MiB pages,
// SQLite writes 4 KiB pages. The pages a file is cached in decide what a
// first touch through a mapping and what a small write cost.
void copyAsWritten(const fs::path& from, const fs::path& to, size_t piece) {
    const int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) throw std::runtime_error("cannot read " + from.string());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        ::close(in);
        throw std::runtime_error("cannot write " + to.string());
    }
    std::vector<char> buffer(piece);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(in, buffer.data(), piece, at);
        if (got <= 0) break;
        if (::pwrite(out, buffer.data(), static_cast<size_t>(got), at) != got) {
            ::close(in);
            ::close(out);
            throw std::runtime_error("cannot write " + to.string());
        }
        at += got;
    }
    // Written back before any clock starts: a first commit's sync would
    // otherwise wait for the whole copy.
    ::fdatasync(out);
    ::close(out);
    ::close(in);
}

struct Copies {
    qav::bench::ScratchDir scratch;
    std::unique_ptr<Engines> engines;
    int64_t nodesWritten = 0;
    int64_t edgesWritten = 0;

    Copies() {
        LargeGraph& g = openGraph();
        g.engines.close();
        const fs::path dir = scratch.file("copy");
        fs::create_directories(dir);
        for (const auto& entry : fs::directory_iterator(dataDir())) {
            if (!entry.is_regular_file()) continue;
            const fs::path target = dir / entry.path().filename();
            copyAsWritten(entry.path(), target, entry.path().filename() == kQavFile ? size_t{2} << 20 : size_t{4096});
        }
        g.engines.open();
        engines = std::make_unique<Engines>(dir, false);
    }
};

Copies& copies() {
    static Copies c;
    return c;
}

// Durable one-row write transactions: a new person each, qav's statement in
// a transaction of its own, SQLite's in autocommit.
void BM_DurableWrites(benchmark::State& state) {
    const std::string statement = "durable one-row write transactions";
    state.SetLabel("CREATE (:Person {id: $id, name: $name, age: $age})");
    guarded(state, {statement}, [&] {
        Copies& c = copies();
        Row& r = row(statement, "tx");
        Sfc32 ages(7200);
        int repetition = 0;
        for (auto _ : state) {
            std::vector<std::pair<int64_t, int64_t>> writes;  // (id, age)
            for (size_t i = 0; i < kWritesPerRepetition; ++i)
                writes.emplace_back(persons() + ++c.nodesWritten, ages.intIn(18, 80));
            double qavSeconds = 0, sqliteSeconds = 0;
            alternate(
                repetition,
                [&] {
                    const auto start = Clock::now();
                    for (const auto& [id, age] : writes)
                        runQav(*c.engines->qav, "CREATE (:Person {id: $id, name: $name, age: $age})",
                               {{"id", id}, {"name", SyntheticGraph::name(id)}, {"age", age}});
                    qavSeconds = since(start);
                },
                [&] {
                    const auto start = Clock::now();
                    SqliteStatement insert(c.engines->sqlite, "INSERT INTO person(id, name, age) VALUES (?1, ?2, ?3)");
                    for (const auto& [id, age] : writes) {
                        insert.bind(1, id).bind(2, SyntheticGraph::name(id)).bind(3, age);
                        insert.step();
                        insert.reset();
                    }
                    sqliteSeconds = since(start);
                });
            r.qav.push_back(static_cast<double>(writes.size()) / qavSeconds);
            r.sqlite.push_back(static_cast<double>(writes.size()) / sqliteSeconds);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        const int64_t expected = persons() + c.nodesWritten;
        if (singleQav(runQav(*c.engines->qav, "MATCH (n:Person) RETURN count(n) AS n")) != expected)
            throw std::runtime_error("qav's person count after the writes differs");
        if (SqliteStatement(c.engines->sqlite, "SELECT count(*) FROM person").single() != expected)
            throw std::runtime_error("SQLite's person count after the writes differs");
        setCounters(state, r);
    });
}

// Edges between random persons in batches of 10,000, each batch one
// transaction: qav by UNWIND ... MATCH ... CREATE, SQLite by an insert that
// finds both persons the same way.
void BM_UnwindEdgeLoad(benchmark::State& state) {
    const std::string statement = "edges by UNWIND $rows, batches of 10,000";
    const char* const cypher =
        "UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)";
    state.SetLabel(cypher);
    guarded(state, {statement}, [&] {
        Copies& c = copies();
        Row& r = row(statement, "edges");
        KeyStream ends(7300);
        int repetition = 0;
        for (auto _ : state) {
            std::vector<std::vector<std::pair<int64_t, int64_t>>> batches(kBatchesPerRepetition);
            std::vector<qav::Params> params;
            for (auto& batch : batches) {
                const std::vector<int64_t> sources = ends.next(kEdgeBatch);
                const std::vector<int64_t> targets = ends.next(kEdgeBatch);
                auto list = std::make_shared<qav::ValueList>();
                for (size_t i = 0; i < kEdgeBatch; ++i) {
                    batch.emplace_back(sources[i], targets[i]);
                    auto map = std::make_shared<qav::ValueMap>();
                    map->entries = {{"s", sources[i]}, {"d", targets[i]}};
                    list->items.emplace_back(std::move(map));
                }
                params.push_back({{"rows", list}});
            }
            double qavSeconds = 0, sqliteSeconds = 0;
            alternate(
                repetition,
                [&] {
                    const auto start = Clock::now();
                    for (const qav::Params& p : params) runQav(*c.engines->qav, cypher, p);
                    qavSeconds = since(start);
                },
                [&] {
                    const auto start = Clock::now();
                    SqliteStatement insert(c.engines->sqlite,
                                           "INSERT INTO knows(src, dst) SELECT a.id, b.id FROM person a, person b "
                                           "WHERE a.id = ?1 AND b.id = ?2");
                    for (const auto& batch : batches) {
                        c.engines->sqlite.exec("BEGIN");
                        for (const auto& [source, target] : batch) {
                            insert.bind(1, source).bind(2, target);
                            insert.step();
                            insert.reset();
                        }
                        c.engines->sqlite.exec("COMMIT");
                    }
                    sqliteSeconds = since(start);
                });
            const double edges = static_cast<double>(kEdgeBatch * kBatchesPerRepetition);
            c.edgesWritten += static_cast<int64_t>(edges);
            r.qav.push_back(edges / qavSeconds);
            r.sqlite.push_back(edges / sqliteSeconds);
            state.SetIterationTime(qavSeconds);
            ++repetition;
        }
        const int64_t expected = graph().synthetic.edgeCount() + c.edgesWritten;
        if (singleQav(runQav(*c.engines->qav, "MATCH ()-[k:KNOWS]->() RETURN count(k) AS n")) != expected)
            throw std::runtime_error("qav's edge count after the load differs");
        if (SqliteStatement(c.engines->sqlite, "SELECT count(*) FROM knows").single() != expected)
            throw std::runtime_error("SQLite's edge count after the load differs");
        setCounters(state, r);
    });
}

// ---------------------------------------------------------------------------
// Child processes: the import and the memory of a query process are measured
// in a new process each (this program run again with kChildFlag), so that
// neither the generator's graph nor the other engine is in it. A child
// writes its figures to descriptor 3, one item a line.

const char* const kChildFlag = "--large-graph-child";

// Runs this program as a child with args and answers what it wrote to
// descriptor 3; throws when it fails.
std::string runChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot make a pipe for a child.");
    std::vector<std::string> all{"bench_large_graph", kChildFlag};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("Cannot fork a child.");
    if (child == 0) {
        // dup2 onto itself would keep close-on-exec.
        if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fds[1], 3) < 0) ::_exit(126);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("The child " + args.front() + " failed (status " + std::to_string(status) + ").");
    return out;
}

// Standard output goes nowhere while it lives (the importer's summary).
class QuietOutput {
public:
    QuietOutput() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietOutput() { std::cout.rdbuf(saved_); }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

// What /proc/self/status says of the process's memory, in KiB.
struct StatusMemory {
    int64_t anonKiB = 0;
    int64_t rssKiB = 0;
    int64_t hwmKiB = 0;
};

StatusMemory statusMemory() {
    StatusMemory m;
    std::ifstream in("/proc/self/status");
    std::string key;
    int64_t value = 0;
    while (in >> key) {
        if (key == "RssAnon:" && in >> value) m.anonKiB = value;
        else if (key == "VmRSS:" && in >> value) m.rssKiB = value;
        else if (key == "VmHWM:" && in >> value) m.hwmKiB = value;
        else in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return m;
}

class AnonSampler {
public:
    AnonSampler() : thread_([this] {
        while (!stop_.load()) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~AnonSampler() {
        stop_ = true;
        thread_.join();
    }
    AnonSampler(const AnonSampler&) = delete;
    AnonSampler& operator=(const AnonSampler&) = delete;

    int64_t take() {
        const int64_t now = statusMemory().anonKiB;
        int64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        return now;
    }
    int64_t peak() const { return peak_.load(); }

private:
    std::atomic<int64_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// The import: the graph as CSV files in the import command's format, kept in
// the data directory beside the two files.

fs::path csvDir() { return dataDir() / "csv"; }
const char* const kPersonsCsv = "persons.csv";
const char* const kKnowsCsv = "knows.csv";
// The id column links the relationships; the id property is a column of its
// own, as the import's documentation says to keep it.
const char* const kPersonsHeader = "id:ID,id:int,name,age:int,:LABEL";
const char* const kKnowsHeader = ":START_ID,:END_ID,:TYPE";

void ensureCsv(const SyntheticGraph& synthetic) {
    const fs::path params = csvDir() / "parameters";
    {
        std::ifstream in(params);
        std::stringstream stored;
        stored << in.rdbuf();
        if (in && stored.str() == parametersText()) return;
    }
    std::error_code ec;
    fs::remove_all(csvDir(), ec);
    fs::create_directories(csvDir());
    auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
    };
    std::string text = std::string(kPersonsHeader) + "\n";
    for (int64_t id = 1; id <= synthetic.persons(); ++id) {
        const std::string number = std::to_string(id);
        text += number + "," + number + "," + SyntheticGraph::name(id) + "," + std::to_string(synthetic.age(id)) +
                ",Person\n";
    }
    write(csvDir() / kPersonsCsv, text);
    text = std::string(kKnowsHeader) + "\n";
    for (const auto& e : synthetic.edges()) text += std::to_string(e.source) + "," + std::to_string(e.target) + ",KNOWS\n";
    write(csvDir() / kKnowsCsv, text);
    std::ofstream(params) << parametersText();
}

// The fields of one CSV line without quotes (the bench's files have none).
void splitFields(const std::string& line, std::vector<std::string_view>& fields) {
    fields.clear();
    size_t start = 0;
    for (size_t cut; (cut = line.find(',', start)) != std::string::npos; start = cut + 1)
        fields.emplace_back(line.data() + start, cut - start);
    fields.emplace_back(line.data() + start, line.size() - start);
}

int64_t integerField(std::string_view field) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size())
        throw std::runtime_error("Not an integer in the CSV: " + std::string(field));
    return value;
}

// Sums of the ages found by id and by name for a few keys, and the counts:
// what a correct load answers.
struct LoadCheck {
    int64_t persons = -1;
    int64_t knows = -1;
    int64_t ageById = -1;
    int64_t ageByName = -1;
};

std::vector<int64_t> checkKeys(uint32_t seed) { return KeyStream(seed).next(100); }

// Child: `qav import` of the two files into database through the command's
// own entry point, then the two indexes through the public interface.
// Writes the seconds of the import, of everything, the peak anonymous
// memory until then and the checks.
int childImportQav(FILE* out, const std::string& database, uint32_t seed) {
    AnonSampler sampler;
    graph::cli::ImportOptions options;
    options.nodeFiles = {(csvDir() / kPersonsCsv).string()};
    options.relationshipFiles = {(csvDir() / kKnowsCsv).string()};
    options.databasePath = database;
    const auto start = Clock::now();
    {
        QuietOutput quiet;
        if (!graph::cli::runImportChecked(options)) return 1;
    }
    const double importSeconds = since(start);
    {
        qav::Database db(database);
        db.open();
        runQav(db, "CREATE INDEX ON :Person(id)");
        runQav(db, "CREATE INDEX ON :Person(name)");
        db.close();
    }
    const double totalSeconds = since(start);
    const int64_t peakAnonKiB = std::max(sampler.peak(), sampler.take());
    LoadCheck check;
    {
        qav::Database db(database);
        db.open();
        check.persons = singleQav(runQav(db, "MATCH (n:Person) RETURN count(n) AS n"));
        check.knows = singleQav(runQav(db, "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n"));
        check.ageById = check.ageByName = 0;
        for (const int64_t key : checkKeys(seed)) {
            check.ageById += singleQav(runQav(db, kLookupByIdCypher, {{"id", key}}));
            check.ageByName += singleQav(runQav(db, kLookupByNameCypher, {{"name", SyntheticGraph::name(key)}}));
        }
    }
    std::fprintf(out, "%.6f %.6f %lld %lld %lld %lld %lld\n", importSeconds, totalSeconds,
                 static_cast<long long>(peakAnonKiB),
                 static_cast<long long>(check.persons), static_cast<long long>(check.knows),
                 static_cast<long long>(check.ageById), static_cast<long long>(check.ageByName));
    return 0;
}

// Child: SQLite reads the same two files, line by line, into prepared
// INSERTs in one transaction, then builds its indexes.
int childLoadSqlite(FILE* out, const std::string& database, uint32_t seed) {
    AnonSampler sampler;
    const auto start = Clock::now();
    {
        SqliteDatabase db(database);
        qav::bench::createSyntheticTables(db);
        db.exec("BEGIN");
        std::string line;
        std::vector<std::string_view> fields;
        {
            std::ifstream in(csvDir() / kPersonsCsv);
            if (!std::getline(in, line) || line != kPersonsHeader) throw std::runtime_error("persons.csv header");
            SqliteStatement insert(db, qav::bench::kInsertPerson);
            while (std::getline(in, line)) {
                splitFields(line, fields);
                if (fields.size() != 5) throw std::runtime_error("persons.csv: a row of " + line);
                insert.bind(1, integerField(fields[1])).bind(2, std::string(fields[2])).bind(3, integerField(fields[3]));
                insert.step();
                insert.reset();
            }
        }
        {
            std::ifstream in(csvDir() / kKnowsCsv);
            if (!std::getline(in, line) || line != kKnowsHeader) throw std::runtime_error("knows.csv header");
            SqliteStatement insert(db, qav::bench::kInsertKnows);
            while (std::getline(in, line)) {
                splitFields(line, fields);
                if (fields.size() != 3) throw std::runtime_error("knows.csv: a row of " + line);
                insert.bind(1, integerField(fields[0])).bind(2, integerField(fields[1]));
                insert.step();
                insert.reset();
            }
        }
        db.exec("COMMIT");
    }
    const double rowsSeconds = since(start);
    {
        SqliteDatabase db(database);
        db.exec("BEGIN");
        qav::bench::createSyntheticIndexes(db);
        db.exec("COMMIT");
    }
    const double totalSeconds = since(start);
    const int64_t peakAnonKiB = std::max(sampler.peak(), sampler.take());
    LoadCheck check;
    {
        SqliteDatabase db(database);
        check.persons = SqliteStatement(db, "SELECT count(*) FROM person").single();
        check.knows = SqliteStatement(db, "SELECT count(*) FROM knows").single();
        SqliteStatement byId(db, kLookupByIdSql), byName(db, kLookupByNameSql);
        check.ageById = check.ageByName = 0;
        for (const int64_t key : checkKeys(seed)) {
            check.ageById += byId.bind(1, key).single();
            check.ageByName += byName.bind(1, SyntheticGraph::name(key)).single();
        }
    }
    std::fprintf(out, "%.6f %.6f %lld %lld %lld %lld %lld\n", rowsSeconds, totalSeconds,
                 static_cast<long long>(peakAnonKiB),
                 static_cast<long long>(check.persons), static_cast<long long>(check.knows),
                 static_cast<long long>(check.ageById), static_cast<long long>(check.ageByName));
    return 0;
}

// The import of the CSV files against SQLite's load of them, each into a
// new file in a child process; rows alone and with the indexes.
void BM_Import(benchmark::State& state) {
    const std::string rowsOnly = "import from CSV, rows only (qav import; SQLite INSERTs)";
    const std::string withIndexes = "import from CSV + indexes (qav: id, name; SQLite: name, src, dst)";
    const std::string memory = "peak anonymous memory of the import + indexes";
    state.SetLabel("qav import --nodes persons.csv --relationships knows.csv, then CREATE INDEX");
    guarded(state, {rowsOnly, withIndexes, memory}, [&] {
        LargeGraph& g = openGraph();
        ensureCsv(g.synthetic);
        Row& rowsRow = row(rowsOnly, "s");
        Row& totalRow = row(withIndexes, "s");
        totalRow.note = "time";
        Row& anonRow = row(memory, "MiB");
        const fs::path work = dataDir() / "import-run";
        auto clear = [&] {
            std::error_code ec;
            fs::remove_all(work, ec);
        };
        int repetition = 0;
        for (auto _ : state) {
            clear();
            fs::create_directories(work);
            const uint32_t seed = 7500 + static_cast<uint32_t>(repetition);
            const std::vector<int64_t> keys = checkKeys(seed);
            const int64_t ageSum = g.synthetic.ageSum(keys);
            auto verified = [&](const std::string& who, const std::string& out, std::vector<double>& anon) {
                std::istringstream in(out);
                double first = 0, total = 0, anonKiB = 0;
                LoadCheck check;
                if (!(in >> first >> total >> anonKiB >> check.persons >> check.knows >> check.ageById >>
                      check.ageByName))
                    throw std::runtime_error(who + "'s load child wrote nothing");
                if (check.persons != g.synthetic.persons() || check.knows != g.synthetic.edgeCount() ||
                    check.ageById != ageSum || check.ageByName != ageSum)
                    throw std::runtime_error(who + "'s loaded graph differs");
                anon.push_back(anonKiB / 1024.0);
                return std::make_pair(first, total);
            };
            std::pair<double, double> qavSeconds, sqliteSeconds;
            alternate(
                repetition,
                [&] {
                    qavSeconds = verified("qav",
                                          runChild({"import-qav", (work / "imported.db").string(), std::to_string(seed)}),
                                          anonRow.qav);
                },
                [&] {
                    sqliteSeconds = verified(
                        "SQLite",
                        runChild({"load-sqlite", (work / "loaded.sqlite").string(), std::to_string(seed)}),
                        anonRow.sqlite);
                });
            rowsRow.qav.push_back(1 / qavSeconds.first);
            rowsRow.sqlite.push_back(1 / sqliteSeconds.first);
            totalRow.qav.push_back(1 / qavSeconds.second);
            totalRow.sqlite.push_back(1 / sqliteSeconds.second);
            state.SetIterationTime(qavSeconds.second);
            ++repetition;
        }
        clear();
        setCounters(state, totalRow);
    });
}

// ---------------------------------------------------------------------------
// The memory of a query process: each engine alone in a new process opens
// the kept file and runs the query passes, lookups, hops and whole-graph
// statements, once each. RssAnon (anonymous memory resident: the heap,
// thread stacks, anonymous maps) is read from /proc/self/status every 5 ms
// by a thread and after each phase, the largest kept; VmHWM, the kernel's
// own peak of the resident set (file pages included), at the end.

// Child: one engine's query passes over the kept file. Writes per phase
// "phase <RssAnon KiB after it> <name>", the answers ("keyed <i> <sum>",
// "whole <i> <rows> <name n>..."), and "peak <anon KiB> <VmHWM KiB>".
int childQueryMemory(FILE* out, const std::string& engine, uint32_t seed) {
    AnonSampler sampler;
    const bool isQav = engine == "qav";
    std::unique_ptr<qav::Database> qavDb;
    SqliteDatabase sqliteDb;
    auto phase = [&](const std::string& name) {
        std::fprintf(out, "phase %lld %s\n", static_cast<long long>(sampler.take()), name.c_str());
    };
    phase("start");
    if (isQav) {
        qavDb = std::make_unique<qav::Database>((dataDir() / kQavFile).string());
        qavDb->open();
    } else {
        sqliteDb = openSqlite(dataDir() / kSqliteFile);
    }
    phase("open");
    KeyStream keys(seed);
    for (size_t i = 0; i < std::size(kKeyed); ++i) {
        const Keyed& k = kKeyed[i];
        const std::vector<int64_t> drawn = keys.next(k.keys);
        const int64_t sum = isQav ? qavSum(*qavDb, k, qavParams(k, drawn))
                                  : sqliteSum(sqliteDb, k, drawn, sqliteNames(k, drawn));
        std::fprintf(out, "keyed %zu %lld\n", i, static_cast<long long>(sum));
        phase(k.name);
    }
    for (size_t i = 0; i < std::size(kWhole); ++i) {
        const Answer answer = isQav ? qavAnswer(*qavDb, kWhole[i].cypher) : sqliteAnswer(sqliteDb, kWhole[i].sql);
        std::fprintf(out, "whole %zu %zu", i, answer.size());
        for (const auto& [name, n] : answer)
            std::fprintf(out, " %s %lld", name.empty() ? "-" : name.c_str(), static_cast<long long>(n));
        std::fprintf(out, "\n");
        phase(kWhole[i].name);
    }
    const StatusMemory end = statusMemory();
    std::fprintf(out, "peak %lld %lld\n", static_cast<long long>(std::max(sampler.peak(), end.anonKiB)),
                 static_cast<long long>(end.hwmKiB));
    return 0;
}

// The phases of the last repetition, per engine, for the table's foot.
std::vector<std::pair<std::string, std::string>>& memoryPhases() {
    static std::vector<std::pair<std::string, std::string>> phases;
    return phases;
}

void BM_QueryMemory(benchmark::State& state) {
    const std::string anonymous = "peak anonymous memory of a query process";
    const std::string resident = "peak RSS of a query process (file pages included)";
    state.SetLabel("each engine alone in a new process: open, the keyed passes, the whole-graph statements");
    guarded(state, {anonymous, resident}, [&] {
        LargeGraph& g = openGraph();
        Row& anonRow = row(anonymous, "MiB");
        Row& rssRow = row(resident, "MiB");
        // The child opens the kept files, and an open qav file is locked.
        g.engines.close();
        int repetition = 0;
        for (auto _ : state) {
            const uint32_t seed = 7600 + 10 * static_cast<uint32_t>(repetition);
            std::vector<int64_t> expectedKeyed;
            KeyStream keys(seed);
            for (const Keyed& k : kKeyed) expectedKeyed.push_back(expectedSum(k, keys.next(k.keys)));
            double totalSeconds = 0;
            auto measure = [&](const std::string& engine, std::vector<double>& anon, std::vector<double>& rss) {
                const auto start = Clock::now();
                const std::string out = runChild({"memory", engine, std::to_string(seed)});
                totalSeconds += since(start);
                std::istringstream in(out);
                std::string line, phases;
                bool peaked = false;
                while (std::getline(in, line)) {
                    std::istringstream fields(line);
                    std::string kind;
                    fields >> kind;
                    if (kind == "phase") {
                        std::string name;
                        long long kib = 0;
                        fields >> kib >> std::ws;
                        std::getline(fields, name);
                        phases += (phases.empty() ? "" : "; ") + name + " " +
                                  format("%.1f", static_cast<double>(kib) / 1024.0);
                    } else if (kind == "keyed") {
                        size_t i = 0;
                        long long sum = 0;
                        fields >> i >> sum;
                        if (i >= expectedKeyed.size() || sum != expectedKeyed[i])
                            throw std::runtime_error(engine + "'s answers differ in its memory run");
                    } else if (kind == "whole") {
                        size_t i = 0, count = 0;
                        fields >> i >> count;
                        Answer answer;
                        for (size_t j = 0; j < count; ++j) {
                            std::string name;
                            long long n = 0;
                            fields >> name >> n;
                            answer.emplace_back(name == "-" ? "" : name, n);
                        }
                        if (i >= std::size(kWhole) ||
                            !sameAnswer(answer, kWhole[i].expected(), std::string(kWhole[i].name) == kTopTenName))
                            throw std::runtime_error(engine + "'s whole-graph answer differs in its memory run");
                    } else if (kind == "peak") {
                        long long anonKiB = 0, hwmKiB = 0;
                        fields >> anonKiB >> hwmKiB;
                        anon.push_back(static_cast<double>(anonKiB) / 1024.0);
                        rss.push_back(static_cast<double>(hwmKiB) / 1024.0);
                        peaked = true;
                    }
                }
                if (!peaked) throw std::runtime_error(engine + "'s memory child wrote no peak");
                auto& shown = memoryPhases();
                auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& p) { return p.first == engine; });
                if (it == shown.end()) shown.emplace_back(engine, phases);
                else it->second = phases;
            };
            alternate(
                repetition, [&] { measure("qav", anonRow.qav, rssRow.qav); },
                [&] { measure("SQLite", anonRow.sqlite, rssRow.sqlite); });
            state.SetIterationTime(totalSeconds);
            ++repetition;
        }
        g.engines.open();
        state.counters["qav_anon_MiB"] = median(anonRow.qav);
        state.counters["sqlite_anon_MiB"] = median(anonRow.sqlite);
        state.counters["anon_ratio"] = median(ratios(anonRow));
        state.counters["rss_ratio"] = median(ratios(rssRow));
    });
}

// ---------------------------------------------------------------------------
// The first work of a new process: each engine in a process of its own, the
// files in the OS page cache, its time from the open (or from the first
// statement) to the answer. SQLite runs twice, with its default cache and
// with the file mapped.

struct FirstWork {
    const char* name;
    const Keyed* keyed;  // a pass over keys from the open on; else:
    const Whole* whole;  // one statement, the first after an untimed open; else:
                         // an open, one lookup by id and the close
};

const Keyed* keyedOf(const char* cypher) {
    for (const Keyed& k : kKeyed)
        if (std::string_view(k.cypher) == cypher) return &k;
    throw std::logic_error(std::string("No keyed statement ") + cypher);
}

const Whole* wholeOf(const char* name) {
    for (const Whole& w : kWhole)
        if (std::string_view(w.name) == name) return &w;
    throw std::logic_error(std::string("No whole-graph statement ") + name);
}

const FirstWork kFirstWork[] = {
    {"new process: open + first 1,000 1-hop counts (a:Person {id: $id}), (b:Person)",
     keyedOf(kOneHopPatternCypher), nullptr},
    {"new process: open + first 200 2-hop distinct counts (a:Person {id: $id}), (c:Person)",
     keyedOf(kTwoHopPatternCypher), nullptr},
    {"new process: count(r) of KNOWS as the first statement", nullptr, wholeOf("count(r) of KNOWS")},
    {"new process: count(n) of Person as the first statement", nullptr, wholeOf("count(n) of Person")},
    {"new process: age > 50 count as the first statement", nullptr, wholeOf("age > 50 count")},
    {"new process: open + one lookup by id + close", nullptr, nullptr},
};

std::vector<int64_t> firstKeys(const FirstWork& f, uint32_t seed) {
    return KeyStream(seed).next(f.keyed != nullptr ? f.keyed->keys : 1);
}

// Child: one engine ("qav", "cache", "mmap") does the work once. Writes its
// seconds and its answer (the sum of the pass, the count, the age found).
int childFirstWork(FILE* out, const std::string& engine, uint32_t seed, const FirstWork& f) {
    const bool isQav = engine == "qav";
    const SqliteMode mode = engine == "mmap" ? kSqliteMapped : kSqliteDefault;
    const fs::path qavFile = dataDir() / kQavFile;
    const fs::path sqliteFile = dataDir() / kSqliteFile;
    const std::vector<int64_t> keys = firstKeys(f, seed);
    double seconds = 0;
    int64_t answer = -1;
    if (f.keyed != nullptr) {
        const std::vector<qav::Params> params = qavParams(*f.keyed, keys);
        const std::vector<std::string> names = sqliteNames(*f.keyed, keys);
        const auto start = Clock::now();
        if (isQav) {
            qav::Database db(qavFile.string());
            db.open();
            answer = qavSum(db, *f.keyed, params, Way::Autocommit);
            seconds = since(start);
        } else {
            SqliteDatabase db = openSqlite(sqliteFile, mode);
            answer = sqliteSum(db, *f.keyed, keys, names, Way::Autocommit);
            seconds = since(start);
        }
    } else if (f.whole != nullptr) {
        if (isQav) {
            qav::Database db(qavFile.string());
            db.open();
            const auto start = Clock::now();
            const Answer got = qavAnswer(db, f.whole->cypher);
            seconds = since(start);
            if (got.size() == 1) answer = got[0].second;
        } else {
            SqliteDatabase db = openSqlite(sqliteFile, mode);
            const auto start = Clock::now();
            const Answer got = sqliteAnswer(db, f.whole->sql);
            seconds = since(start);
            if (got.size() == 1) answer = got[0].second;
        }
    } else {
        const auto start = Clock::now();
        if (isQav) {
            qav::Database db(qavFile.string());
            db.open();
            answer = singleQav(runQav(db, kLookupByIdCypher, {{"id", keys[0]}}));
            db.close();
        } else {
            SqliteDatabase db = openSqlite(sqliteFile, mode);
            SqliteStatement lookup(db, kLookupByIdSql);
            answer = lookup.bind(1, keys[0]).single();
        }
        seconds = since(start);
    }
    std::fprintf(out, "%.9f %lld\n", seconds, static_cast<long long>(answer));
    return 0;
}

// Reads a file through, so that its pages are in the OS page cache however
// the rows before left it.
void readThrough(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("Cannot read " + file.string() + ".");
    std::vector<char> buffer(size_t{4} << 20);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got <= 0) break;
        at += got;
    }
    ::close(fd);
}

// range(0): the work in kFirstWork.
void BM_FirstWork(benchmark::State& state) {
    const FirstWork& f = kFirstWork[state.range(0)];
    const std::string statement = f.name;
    state.SetLabel(f.keyed != nullptr ? f.keyed->cypher : f.whole != nullptr ? f.whole->cypher : kLookupByIdCypher);
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "s");
        r.note = "time";
        // The child opens the kept files, and an open qav file is locked.
        g.engines.close();
        static const bool cached = [] {
            for (const char* file : {kQavFile, kSqliteFile}) readThrough(dataDir() / file);
            return true;
        }();
        (void)cached;
        int repetition = 0;
        for (auto _ : state) {
            const uint32_t seed = 9000 + 100 * static_cast<uint32_t>(state.range(0)) + static_cast<uint32_t>(repetition);
            const std::vector<int64_t> keys = firstKeys(f, seed);
            int64_t expected = 0;
            if (f.keyed != nullptr) expected = expectedSum(*f.keyed, keys);
            else if (f.whole != nullptr) expected = f.whole->expected().at(0).second;
            else expected = g.synthetic.age(keys[0]);
            double seconds[3] = {};
            auto side = [&](int i, const char* engine) {
                return [&, i, engine] {
                    std::istringstream in(runChild({"first", engine, std::to_string(seed), std::to_string(state.range(0))}));
                    long long answer = -1;
                    if (!(in >> seconds[i] >> answer)) throw std::runtime_error(std::string(engine) + " child wrote nothing");
                    if (answer != expected)
                        throw std::runtime_error(std::string(i == 0 ? "qav" : "SQLite") + "'s answer differs: " + f.name);
                };
            };
            alternate(repetition, {side(0, "qav"), side(1, "cache"), side(2, "mmap")});
            r.qav.push_back(1 / seconds[0]);
            r.sqlite.push_back(1 / seconds[1]);
            r.sqliteMapped.push_back(1 / seconds[2]);
            state.SetIterationTime(seconds[0]);
            ++repetition;
        }
        g.engines.open();
        setCounters(state, r);
    });
}

// A child's work, chosen by its first argument; answers its exit code.
int childMain(int argc, char** argv) {
    FILE* out = ::fdopen(3, "w");
    if (out == nullptr || argc < 3) return 2;
    const std::string what = argv[0];
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    int status = 2;
    try {
        if (what == "first") {
            const size_t work = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : std::size(kFirstWork);
            if (work < std::size(kFirstWork)) status = childFirstWork(out, argv[1], seed, kFirstWork[work]);
        } else if (what == "import-qav") status = childImportQav(out, argv[1], seed);
        else if (what == "load-sqlite") status = childLoadSqlite(out, argv[1], seed);
        else if (what == "memory") status = childQueryMemory(out, argv[1] == std::string("qav") ? "qav" : "SQLite", seed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s child failed: %s\n", what.c_str(), e.what());
        status = 1;
    }
    std::fclose(out);
    return status;
}

// ---------------------------------------------------------------------------

void registerAll() {
    auto timed = [](benchmark::internal::Benchmark* b) {
        b->Iterations(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    timed(benchmark::RegisterBenchmark("BM_Open", BM_Open));
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kKeyed)); ++i)
        timed(benchmark::RegisterBenchmark("BM_Keyed", BM_Keyed)
                  ->Args({i, 0})
                  ->Args({i, 1})
                  ->Args({i, 2})
                  ->ArgNames({"statement", "way"}));
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kKeyed)); ++i) {
        if (!kKeyed[i].threaded) continue;
        auto* b = benchmark::RegisterBenchmark("BM_Threads", BM_Threads)->ArgNames({"statement", "threads"});
        for (const int64_t threads : kThreadCounts) b->Args({i, threads});
        timed(b);
    }
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kWhole)); ++i)
        timed(benchmark::RegisterBenchmark("BM_Whole", BM_Whole)->Arg(i)->ArgName("statement"));
    timed(benchmark::RegisterBenchmark("BM_Projection", BM_Projection));
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kFirstWork)); ++i)
        timed(benchmark::RegisterBenchmark("BM_FirstWork", BM_FirstWork)->Arg(i)->ArgName("work"));
    timed(benchmark::RegisterBenchmark("BM_DurableWrites", BM_DurableWrites));
    timed(benchmark::RegisterBenchmark("BM_UnwindEdgeLoad", BM_UnwindEdgeLoad));
    timed(benchmark::RegisterBenchmark("BM_Import", BM_Import));
    timed(benchmark::RegisterBenchmark("BM_QueryMemory", BM_QueryMemory));
}

std::string shown(double rate, const char* unit) {
    if (std::string(unit) == "MiB") return format("%.1f MiB", rate);
    if (std::string(unit) == "s") {
        if (rate <= 0) return "-";
        const double seconds = 1 / rate;
        if (seconds >= 1) return format("%.3f s", seconds);
        if (seconds >= 1e-3) return format("%.2f ms", seconds * 1e3);
        return format("%.1f us", seconds * 1e6);
    }
    return format("%.0f/s", rate);
}

void printTable(const std::string& loadAtStart) {
    if (rows().empty()) return;
    const LargeGraph& g = graph();
    std::printf("\nqav beside SQLite %s, %lld persons / %lld KNOWS", sqlite3_libversion(),
                static_cast<long long>(g.synthetic.persons()), static_cast<long long>(g.synthetic.edgeCount()));
    if (g.built.qav > 0)
        std::printf(" (built now: qav %.1f s by the batch path, SQLite %.1f s)", g.built.qav, g.built.sqlite);
    std::printf("\nmedian of %d repetitions, fresh keys each; ratio = qav rate / SQLite rate (above 1: qav faster)\n",
                kRepetitions);
    std::printf("load average at start %s, at end %s\n", loadAtStart.c_str(), loadAverage().c_str());
    {
        Engines& engines = openGraph().engines;
        const int64_t pages = SqliteStatement(engines.sqlite, "PRAGMA cache_size").single();
        const int64_t mapped = SqliteStatement(engines.sqliteMapped, "PRAGMA mmap_size").single();
        std::error_code ec;
        const auto fileBytes = fs::file_size(dataDir() / kSqliteFile, ec);
        std::printf("SQLite runs each read row twice: \"cache\", its page cache of %s; \"mmap\", the same with "
                    "mmap_size %lld bytes (its file: %llu bytes); the SQLite column is the faster, named beside it\n",
                    pages < 0 ? (std::to_string(-pages) + " KiB").c_str() : (std::to_string(pages) + " pages").c_str(),
                    static_cast<long long>(mapped), static_cast<unsigned long long>(ec ? 0 : fileBytes));
    }
    std::printf("thread rows: one read-only qav::Transaction per thread, one SQLite connection per thread in BEGIN "
                "... COMMIT; \"x1\" = that engine's rate over its own one-thread rate\n");
    size_t width = 9;
    for (const Row& r : rows()) width = std::max(width, r.statement.size());
    std::printf("%-*s | %12s | %12s | %5s | %s\n", static_cast<int>(width), "statement", "qav", "SQLite", "peer",
                "ratio (min-max)");
    for (const Row& r : rows()) {
        if (!r.error.empty() || r.sqlite.empty()) {
            std::printf("%-*s | fails: %s\n", static_cast<int>(width), r.statement.c_str(), r.error.c_str());
            continue;
        }
        const char* peer = r.sqliteMapped.empty() ? "" : kSqliteModeNames[bestSqliteMode(r)];
        if (!r.qavError.empty()) {
            std::printf("%-*s | %12s | %12s | %5s | qav fails: %s\n", static_cast<int>(width), r.statement.c_str(), "-",
                        shown(median(bestSqlite(r)), r.unit).c_str(), peer, r.qavError.c_str());
            continue;
        }
        const std::vector<double> each = ratios(r);
        std::string note;
        if (r.note != nullptr && median(each) > 0) note = format(": qav takes %.2f x its time", 1 / median(each));
        if (std::string(r.unit) == "MiB") note = ": qav MiB / SQLite MiB";
        if (!r.oneThread.empty()) {
            if (const Row* one = findRow(r.oneThread); one != nullptr && !one->qav.empty()) {
                note = format(": qav x1 %.2f", median(r.qav) / median(one->qav)) +
                       format(", SQLite x1 %.2f", median(bestSqlite(r)) / median(bestSqlite(*one)));
            }
        }
        std::printf("%-*s | %12s | %12s | %5s | %.3f (%.3f-%.3f)%s\n", static_cast<int>(width), r.statement.c_str(),
                    shown(median(r.qav), r.unit).c_str(), shown(median(bestSqlite(r)), r.unit).c_str(), peer,
                    median(each), *std::min_element(each.begin(), each.end()),
                    *std::max_element(each.begin(), each.end()), note.c_str());
    }
    if (std::any_of(rows().begin(), rows().end(), [](const Row& r) { return std::string(r.unit) == "MiB"; })) {
        std::printf("memory rows: each engine alone in a new process (the import's into a new file, the query "
                    "process's on the kept file); anonymous = RssAnon of /proc/self/status, read every 5 ms and "
                    "after each phase, the largest kept; RSS = VmHWM; ratio = qav / SQLite (below 1: qav smaller)\n");
    }
    if (!memoryPhases().empty()) {
        for (const auto& [engine, phases] : memoryPhases())
            std::printf("  %s, RssAnon MiB after each phase (last repetition): %s\n", engine.c_str(), phases.c_str());
    }
    std::printf("peak memory of the whole process (both engines and the generator's graph): %.0f MiB\n", peakMiB());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* general = std::getenv("QAV_BENCH_GENERAL"); general != nullptr && *general == '1')
        graph::query::PhysicalPlanConverter::setDegreeCounts(false);
    if (argc >= 2 && std::string(argv[1]) == kChildFlag) return childMain(argc - 2, argv + 2);
    const std::string loadAtStart = loadAverage();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    printTable(loadAtStart);
    benchmark::Shutdown();
    return 0;
}
