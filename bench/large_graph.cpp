// The statements of a large graph's workload, measured beside SQLite holding
// the same data, in the same run and on the same keys. The synthetic graph
// (bench/synthetic_graph.hpp): 100,000 Person nodes and 500,000 KNOWS
// relationships by default, 1,000,000 and 5,000,000 with QAV_BENCH_LARGE=1
// (QAV_BENCH_PERSONS picks another size, edges stay five per person); qav
// with indexes on :Person(id) and :Person(name), SQLite as in
// bench/sqlite_graph.hpp (WAL, synchronous=FULL, its default page cache
// unless QAV_BENCH_SQLITE_CACHE_MIB sets one).
//
// qav runs through its public C++ interface (qav::Database::execute, each
// statement in a transaction of its own), SQLite through prepared
// statements bound per key; each side writes the statement as its users
// would, the far node of a hop labelled (so SQLite joins person for it too):
//   lookups by id and by name; 1-hop counts and 2-hop distinct counts in the
//   WHERE form and with the key in the pattern; the count of names beginning
//   with a key's name (STARTS WITH, for SQLite the range of the prefix);
//   each warm (after one pass of both over other keys) and as the first
//   pass after a reopen (the files in the OS page cache);
//   count(r) of KNOWS, count(n) of Person, the top ten by count(b), the
//   age > 50 count, each first after a reopen and then warm;
//   the open itself with one lookup;
//   the projection for the algorithms (CALL gds.graph.project) first after a
//   reopen, against SQLite reading persons and edges into adjacency lists;
//   durable one-row writes and UNWIND edge loading in batches of 10,000
//   (SQLite: one transaction per batch), on copies of the kept files;
//   the import of the graph written as CSV files (kept in csv/ beside the
//   files): `qav import` through the command's entry point and then its two
//   indexes, against SQLite reading the same files into prepared INSERTs in
//   one transaction and then its three indexes, each in a new process;
//   the memory of a query process: each engine alone in a new process opens
//   its kept file and runs the keyed passes and the whole-graph statements,
//   its peak anonymous memory and its peak resident set reported.
// Every repetition draws fresh keys from a seeded generator that advances
// across repetitions, alternating which engine goes first. Every answer of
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

qav::Result runQav(const qav::Database& db, const std::string& text, const qav::Params& params = {}) {
    qav::Result result = db.execute(text, params);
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

// A connection with SQLite's own default page cache (about 2 MB), as users
// get it, unless QAV_BENCH_SQLITE_CACHE_MIB gives it another size (qav's is
// about 262 MB) to see what the budget is worth.
SqliteDatabase openSqlite(const fs::path& file) {
    SqliteDatabase db(file.string());
    if (const char* mib = std::getenv("QAV_BENCH_SQLITE_CACHE_MIB"); mib != nullptr && std::atoll(mib) > 0)
        db.exec(("PRAGMA cache_size=-" + std::to_string(std::atoll(mib) * 1024)).c_str());
    return db;
}

struct Engines {
    fs::path dir;
    std::unique_ptr<qav::Database> qav;
    SqliteDatabase sqlite;

    explicit Engines(fs::path directory) : dir(std::move(directory)) { open(); }
    void open() {
        qav = std::make_unique<qav::Database>((dir / kQavFile).string());
        qav->open();
        sqlite = openSqlite(dir / kSqliteFile);
    }
    void close() {
        qav.reset();
        sqlite.close();
    }
    void reopen() {
        close();
        open();
    }
    // After a benchmark that failed half-way through a reopen.
    void ensureOpen() {
        if (!qav || !sqlite.isOpen()) reopen();
    }
};

struct LargeGraph {
    SyntheticGraph synthetic{persons(), 5 * persons()};
    BuildSeconds built = ensureGraphs();
    Engines engines{dataDir()};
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
    std::vector<double> sqlite;
    std::string error;     // the row failed as a whole
    std::string qavError;  // qav failed; SQLite's figures stand
    const char* note = nullptr;  // "time": also print how many times SQLite's time qav takes
};

// A deque: rows are held by reference while later ones are added.
std::deque<Row>& rows() {
    static std::deque<Row> all;
    return all;
}

Row& row(const std::string& statement, const char* unit) {
    for (Row& r : rows())
        if (r.statement == statement) return r;
    rows().push_back({statement, unit, {}, {}, {}, {}});
    return rows().back();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> ratios(const Row& r) {
    std::vector<double> out;
    for (size_t i = 0; i < r.qav.size() && i < r.sqlite.size(); ++i) out.push_back(r.qav[i] / r.sqlite[i]);
    return out;
}

// The row's median rates and ratio as the benchmark's counters.
void setCounters(benchmark::State& state, const Row& r, const std::string& suffix = "") {
    state.counters["sqlite_per_s" + suffix] = median(r.sqlite);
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

// Runs the two sides of one repetition, alternating which goes first.
void alternate(int repetition, const std::function<void()>& qavSide, const std::function<void()>& sqliteSide) {
    if (repetition % 2 == 0) {
        qavSide();
        sqliteSide();
    } else {
        sqliteSide();
        qavSide();
    }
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

enum class Check { Age, OneHop, TwoHop, Prefix };

struct Keyed {
    const char* name;
    const char* cypher;
    const char* sql;
    bool byName;  // the key is the person's name, not its id
    Check check;
    size_t keys;  // per pass
};

const char* const kOneHopSql =
    "SELECT count(*) FROM person a JOIN knows k ON k.src = a.id JOIN person b ON b.id = k.dst WHERE a.id = ?1";
const char* const kTwoHopSql =
    "SELECT count(DISTINCT c.id) FROM person a JOIN knows k1 ON k1.src = a.id JOIN person b ON b.id = k1.dst "
    "JOIN knows k2 ON k2.src = b.id JOIN person c ON c.id = k2.dst WHERE a.id = ?1";

const Keyed kKeyed[] = {
    {"lookup by id", "MATCH (p:Person {id: $id}) RETURN p.age AS n", "SELECT age FROM person WHERE id = ?1", false,
     Check::Age, 10000},
    {"lookup by name", "MATCH (p:Person {name: $name}) RETURN p.age AS n", "SELECT age FROM person WHERE name = ?1",
     true, Check::Age, 10000},
    {"1-hop count, WHERE a.id = $id",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN count(*) AS n", kOneHopSql, false,
     Check::OneHop, 1000},
    {"1-hop count, (a:Person {id: $id})", "MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person) RETURN count(*) AS n",
     kOneHopSql, false, Check::OneHop, 1000},
    {"2-hop distinct, WHERE a.id = $id",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id = $id RETURN count(DISTINCT c) AS n",
     kTwoHopSql, false, Check::TwoHop, 200},
    {"2-hop distinct, (a:Person {id: $id})",
     "MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(DISTINCT c) AS n",
     kTwoHopSql, false, Check::TwoHop, 200},
    // Names are p and digits: ':' follows '9', so the range is the prefix's.
    {"prefix count, STARTS WITH $name", "MATCH (p:Person) WHERE p.name STARTS WITH $name RETURN count(p) AS n",
     "SELECT count(*) FROM person WHERE name >= ?1 AND name < ?1 || ':'", true, Check::Prefix, 1000},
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
        case Check::Prefix:
            return synthetic.prefixCountSum(keys);
    }
    return -1;
}

// One pass of each engine over the keys; each answers its seconds, and
// throws when its sum differs from the generator's.
std::vector<qav::Params> qavParams(const Keyed& k, const std::vector<int64_t>& keys) {
    std::vector<qav::Params> params;
    params.reserve(keys.size());
    for (const int64_t key : keys)
        params.push_back(k.byName ? qav::Params{{"name", SyntheticGraph::name(key)}} : qav::Params{{"id", key}});
    return params;
}

int64_t qavSum(const qav::Database& db, const Keyed& k, const std::vector<qav::Params>& params) {
    int64_t sum = 0;
    for (const qav::Params& p : params) sum += singleQav(runQav(db, k.cypher, p));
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

double qavPass(const qav::Database& db, const Keyed& k, const std::vector<int64_t>& keys, int64_t expected) {
    const std::vector<qav::Params> params = qavParams(k, keys);
    const auto start = Clock::now();
    const int64_t sum = qavSum(db, k, params);
    const double seconds = since(start);
    if (sum != expected) throw std::runtime_error(std::string("qav's answers differ: ") + k.name);
    return seconds;
}

double sqlitePass(SqliteDatabase& db, const Keyed& k, const std::vector<int64_t>& keys, int64_t expected) {
    const std::vector<std::string> names = sqliteNames(k, keys);
    const auto start = Clock::now();
    const int64_t sum = sqliteSum(db, k, keys, names);
    const double seconds = since(start);
    if (sum != expected) throw std::runtime_error(std::string("SQLite's answers differ: ") + k.name);
    return seconds;
}

// range(0): the statement in kKeyed; range(1): 0 warm, after one pass of
// both over other keys; 1 the first pass after a reopen of both.
void BM_Keyed(benchmark::State& state) {
    const Keyed& k = kKeyed[state.range(0)];
    const bool reopened = state.range(1) == 1;
    const std::string statement = std::string(k.name) + (reopened ? ", first pass after reopen" : ", warm");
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
                qavPass(*g.engines.qav, k, other, expected);
                sqlitePass(g.engines.sqlite, k, other, expected);
            }
            const std::vector<int64_t> measured = keys.next(k.keys);
            const int64_t expected = expectedSum(k, measured);
            double qavSeconds = 0, sqliteSeconds = 0;
            alternate(
                repetition, [&] { qavSeconds = qavPass(*g.engines.qav, k, measured, expected); },
                [&] { sqliteSeconds = sqlitePass(g.engines.sqlite, k, measured, expected); });
            r.qav.push_back(static_cast<double>(k.keys) / qavSeconds);
            r.sqlite.push_back(static_cast<double>(k.keys) / sqliteSeconds);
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
     "SELECT a.name, count(b.id) AS n FROM person a JOIN knows k ON k.src = a.id JOIN person b ON b.id = k.dst "
     "GROUP BY a.name ORDER BY n DESC LIMIT 10",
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
                double qavSeconds = 0, sqliteSeconds = 0;
                alternate(
                    repetition,
                    [&] {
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
                    [&] {
                        const auto start = Clock::now();
                        const Answer answer = sqliteAnswer(g.engines.sqlite, w.sql);
                        sqliteSeconds = since(start);
                        if (!sameAnswer(answer, expected, topTen))
                            throw std::runtime_error(std::string("SQLite's answer differs: ") + w.name);
                    });
                if (qavError.empty()) r->qav.push_back(1 / qavSeconds);
                r->sqlite.push_back(1 / sqliteSeconds);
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
            double qavSeconds = 0, sqliteSeconds = 0;
            alternate(
                repetition,
                [&] {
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
                [&] {
                    const auto start = Clock::now();
                    const SqliteProjection projection = sqliteProject(g.engines.sqlite);
                    sqliteSeconds = since(start);
                    if (projection.nodes != persons || projection.edges != edges)
                        throw std::runtime_error("SQLite's projection differs");
                });
            r.qav.push_back(1 / qavSeconds);
            r.sqlite.push_back(1 / sqliteSeconds);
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
    const std::string statement = "open + one lookup by id (files in the OS page cache)";
    guarded(state, {statement}, [&] {
        LargeGraph& g = openGraph();
        Row& r = row(statement, "s");
        KeyStream keys(7100);
        int repetition = 0;
        for (auto _ : state) {
            g.engines.close();
            const int64_t key = keys.next(1)[0];
            const int64_t age = g.synthetic.age(key);
            double qavSeconds = 0, sqliteSeconds = 0;
            alternate(
                repetition,
                [&] {
                    const auto start = Clock::now();
                    g.engines.qav = std::make_unique<qav::Database>((g.engines.dir / kQavFile).string());
                    g.engines.qav->open();
                    const int64_t got =
                        singleQav(runQav(*g.engines.qav, "MATCH (p:Person {id: $id}) RETURN p.age AS n", {{"id", key}}));
                    qavSeconds = since(start);
                    if (got != age) throw std::runtime_error("qav's lookup after the open differs");
                },
                [&] {
                    const auto start = Clock::now();
                    g.engines.sqlite = openSqlite(g.engines.dir / kSqliteFile);
                    SqliteStatement lookup(g.engines.sqlite, "SELECT age FROM person WHERE id = ?1");
                    const int64_t got = lookup.bind(1, key).single();
                    sqliteSeconds = since(start);
                    if (got != age) throw std::runtime_error("SQLite's lookup after the open differs");
                });
            r.qav.push_back(1 / qavSeconds);
            r.sqlite.push_back(1 / sqliteSeconds);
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
        engines = std::make_unique<Engines>(dir);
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
            check.ageById += singleQav(runQav(db, kKeyed[0].cypher, {{"id", key}}));
            check.ageByName += singleQav(runQav(db, kKeyed[1].cypher, {{"name", SyntheticGraph::name(key)}}));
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
        SqliteStatement byId(db, kKeyed[0].sql), byName(db, kKeyed[1].sql);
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

// A child's work, chosen by its first argument; answers its exit code.
int childMain(int argc, char** argv) {
    FILE* out = ::fdopen(3, "w");
    if (out == nullptr || argc < 3) return 2;
    const std::string what = argv[0];
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    int status = 2;
    try {
        if (what == "import-qav") status = childImportQav(out, argv[1], seed);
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
                  ->ArgNames({"statement", "reopened"}));
    for (int64_t i = 0; i < static_cast<int64_t>(std::size(kWhole)); ++i)
        timed(benchmark::RegisterBenchmark("BM_Whole", BM_Whole)->Arg(i)->ArgName("statement"));
    timed(benchmark::RegisterBenchmark("BM_Projection", BM_Projection));
    timed(benchmark::RegisterBenchmark("BM_DurableWrites", BM_DurableWrites));
    timed(benchmark::RegisterBenchmark("BM_UnwindEdgeLoad", BM_UnwindEdgeLoad));
    timed(benchmark::RegisterBenchmark("BM_Import", BM_Import));
    timed(benchmark::RegisterBenchmark("BM_QueryMemory", BM_QueryMemory));
}

std::string shown(double rate, const char* unit) {
    if (std::string(unit) == "MiB") return format("%.1f MiB", rate);
    if (std::string(unit) == "s") return format(rate > 0 ? "%.4f s" : "-", rate > 0 ? 1 / rate : 0);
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
    SqliteStatement cache(openGraph().engines.sqlite, "PRAGMA cache_size");
    const int64_t pages = cache.single();
    std::printf("SQLite's page cache: %s\n",
                pages < 0 ? (std::to_string(-pages) + " KiB").c_str() : (std::to_string(pages) + " pages").c_str());
    size_t width = 9;
    for (const Row& r : rows()) width = std::max(width, r.statement.size());
    std::printf("%-*s | %12s | %12s | %s\n", static_cast<int>(width), "statement", "qav", "SQLite",
                "ratio (min-max)");
    for (const Row& r : rows()) {
        if (!r.error.empty() || r.sqlite.empty()) {
            std::printf("%-*s | fails: %s\n", static_cast<int>(width), r.statement.c_str(), r.error.c_str());
            continue;
        }
        if (!r.qavError.empty()) {
            std::printf("%-*s | %12s | %12s | qav fails: %s\n", static_cast<int>(width), r.statement.c_str(), "-",
                        shown(median(r.sqlite), r.unit).c_str(), r.qavError.c_str());
            continue;
        }
        const std::vector<double> each = ratios(r);
        std::string note;
        if (r.note != nullptr && median(each) > 0) note = format(": qav takes %.2f x its time", 1 / median(each));
        if (std::string(r.unit) == "MiB") note = ": qav MiB / SQLite MiB";
        std::printf("%-*s | %12s | %12s | %.3f (%.3f-%.3f)%s\n", static_cast<int>(width), r.statement.c_str(),
                    shown(median(r.qav), r.unit).c_str(), shown(median(r.sqlite), r.unit).c_str(), median(each),
                    *std::min_element(each.begin(), each.end()), *std::max_element(each.begin(), each.end()),
                    note.c_str());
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
