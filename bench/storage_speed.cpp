// The storage engine's speed and memory over the synthetic graph, driven the
// way a host program drives it: through graph::Database, its transactions and
// the data manager's batch and single writes and reads.
//
//   Load/*        the whole graph into a new file: one write transaction with
//                 one addNodes and one addEdges call; the same in batches of
//                 10,000; single addNode/addNodeProperties and addEdge calls
//                 committed every 10,000. Each load runs in a forked child so
//                 its peak resident set (VmHWM) is its own.
//   ReadById      getNode and getNodeProperties of the id keys
//   OneHop        out-degree counts of the 1-hop keys
//   TwoHop        distinct nodes two outgoing steps from the 2-hop keys
//   FullRead      every node with its properties, avg(age) by age / 10
//   DurableWrites 1,000 write transactions of one node each
// Reads run warm (repeated passes) and as the first pass after a close and
// reopen (the operating system's cache stays warm). Every pass checks what it
// read against the generator's figures and fails the run when they differ.
//
// Sizes: 100,000 persons / 500,000 edges; QAV_BENCH_LARGE=1 adds
// 1,000,000 / 5,000,000. A summary table for notes is printed at the end.
// QAV_BENCH_TRACE=1 prints each load's named timings (commit, save steps).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "util/perf_trace.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/wal/wal_manager.hpp"
#include "scratch_dir.hpp"
#include "synthetic_graph.hpp"

namespace {

using namespace graph;
using qav::bench::SyntheticGraph;
using storage::DataManager;
using storage::OpenMode;
using Clock = std::chrono::steady_clock;

// Measures loading, reading and durable writing of one generated graph and checks the stored data
// as it goes. The main function registers the benchmarks for each size and fills a table that maps
// registered names to summary wording. Graphs and the loaded file are made on first use and shared
// by later benchmarks of the same size. Loads add their summary rows themselves, while the
// reporter adds those of reads and writes from finished runs, so the table can be printed only
// after all runs are over. A wrong result skips its benchmark and also sets a flag that decides
// the exit status.
constexpr unsigned long kPageCache = 10000;  // pages, as the APIs open a database
constexpr size_t kBatch = 10000;

// Set beside every SkipWithError call, because skipping only marks one benchmark's run; main turns
// this flag into exit status 1.
bool gFailed = false;

// Rows of the closing summary, in run order.
struct SummaryRow {
    std::string size;
    std::string figure;
    std::string value;
};
// The vector is a function-local static, so it exists from the first note on and keeps the rows in
// the order they were added.
std::vector<SummaryRow>& summary() {
    static std::vector<SummaryRow> rows;
    return rows;
}
// The pattern must hold exactly one conversion for a double, as "%.2f" does: 1.239 becomes "1.24".
// Text beyond 63 characters is cut.
std::string format(const char* fmt, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, v);
    return buffer;
}
void note(const std::string& size, const std::string& figure, const std::string& value) {
    summary().push_back({size, figure, value});
}

// Both points come from the steady clock, so a change of the system time during a run cannot
// distort the difference.
double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// User and system time of this process so far.
double cpuSeconds() {
    // RUSAGE_SELF adds up all threads of this process but leaves out child processes, which is why
    // a load measures its CPU time inside the child.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 2 s and 500,000 us give 2.5.
    auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// A field of /proc/self/status in MiB (the kernel reports kB).
double statusMiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        // The colon test keeps a name that is only the start of a longer field name from matching.
        // From "VmHWM:    2048 kB" strtod skips the blanks, reads 2048 and stops at the unit,
        // which gives 2.0 MiB.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtod(line.c_str() + length + 1, nullptr) / 1024.0;
    }
    // Reached when the file cannot be read or has no such field; the figure then shows as 0 and
    // the run goes on.
    return 0;
}

// A size that cannot be read gives 0 through the error code, with no exception.
double fileMiB(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

struct Size {
    int64_t persons;
    int64_t edges;
    std::string label;  // "100k/500k"
};

// Generates a graph at the first request and hands out the same one later. The key is the person
// count alone, so two sizes with equal persons must also have equal edges. The reference stays
// valid until the program ends, as the map owns the graph through a pointer.
const SyntheticGraph& graphOf(const Size& size) {
    static std::map<int64_t, std::unique_ptr<SyntheticGraph>> graphs;
    auto& graph = graphs[size.persons];
    if (!graph) graph = std::make_unique<SyntheticGraph>(size.persons, size.edges);
    return *graph;
}

// ---------------------------------------------------------------------------
// Loading

enum class LoadKind { OneTransaction, Batches, PerEntity };

// Sent from the child to the parent as raw bytes, so it must stay trivially copyable: a
// std::string or another member that owns memory would arrive as a pointer into the other process.
// That is why the error text is a fixed array.
struct LoadFigures {
    double nodesSeconds = 0;   // node writes, without any commit
    double edgesSeconds = 0;   // edge writes, without any commit
    double commitSeconds = 0;  // all commits together
    double totalSeconds = 0;   // begin to last commit
    double cpuSeconds = 0;     // user + system time of the same span, comparable on a busy machine
    double rssBeforeMiB = 0;
    double peakMiB = 0;  // VmHWM at the end of the load
    double fileMiB = 0;  // database file after close
    // An empty text means success, so callers test the first byte. Messages are cut to 255
    // characters.
    char error[256] = {};
};

// All three ways of loading take their properties from here, so they store the same data. The "id"
// property repeats the node id, which lets a read prove that it got the right node.
PropertyMap personProperties(const SyntheticGraph& g, int64_t id) {
    return PropertyMap{{"id", PropertyValue(id)},
                       {"name", PropertyValue(SyntheticGraph::name(id))},
                       {"age", PropertyValue(g.age(id))}};
}

// Loads the graph into a new file at path and closes it. Node ids must come
// out as the persons' ids, which the reads rely on.
LoadFigures loadGraph(const SyntheticGraph& g, const std::string& path, LoadKind kind) {
    LoadFigures f;
    // Taken before the database opens, so memory the process already held, such as the generated
    // graph, can be told apart from what the load adds to the peak.
    f.rssBeforeMiB = statusMiB("VmRSS");
    Database db(path, OpenMode::CREATE_NEW, kPageCache);
    db.open();
    DataManager& dm = *db.getStorage()->getDataManager();
    if (std::getenv("QAV_BENCH_TRACE") != nullptr) debug::PerfTrace::setEnabled(true);
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    Transaction tx = db.beginTransaction();
    // On a new file these calls may have to create the names, so they come after the transaction
    // has begun. Their time falls in the total but in neither the node nor the edge figure.
    const int64_t person = dm.getOrCreateTokenId("Person");
    const int64_t knows = dm.getOrCreateTokenId("KNOWS");
    // Times the commit alone. Beginning the next transaction stays in the node or edge time,
    // because callers subtract just what was added to commitSeconds.
    auto commitAndBegin = [&] {
        const auto t = Clock::now();
        tx.commit();
        f.commitSeconds += seconds(t, Clock::now());
        tx = db.beginTransaction();
    };
    // Edges name their ends by person number, so a node with another id would be linked wrongly
    // and spoil the reads. The exception ends the load, and loadInChild passes its text on.
    auto checkId = [](int64_t got, int64_t want) {
        if (got != want)
            throw std::runtime_error("Node " + std::to_string(want) + " was given id " + std::to_string(got) + ".");
    };

    auto t = Clock::now();
    if (kind == LoadKind::PerEntity) {
        for (int64_t id = 1; id <= g.persons(); ++id) {
            // The node starts with id 0 and has its real id after addNode; the properties are
            // attached by that id, so the order of these calls matters.
            Node node(0, person);
            dm.addNode(node);
            checkId(node.getId(), id);
            dm.addNodeProperties(node.getId(), personProperties(g, id));
            // With 100,000 persons this commits ten times, the last time right after the last
            // node, so the edges start in a fresh transaction.
            if (id % static_cast<int64_t>(kBatch) == 0) commitAndBegin();
        }
    } else {
        // The batch size is the only difference between these two kinds: neither commits between
        // batches, so both write everything in one transaction. With one batch for all persons the
        // loop runs once.
        const size_t chunk = kind == LoadKind::Batches ? kBatch : static_cast<size_t>(g.persons());
        std::vector<Node> nodes;
        for (int64_t first = 1; first <= g.persons(); first += static_cast<int64_t>(chunk)) {
            // The range includes its last id. For 25,000 persons the batches are 1 to 10,000,
            // 10,001 to 20,000 and 20,001 to 25,000.
            const int64_t last = std::min<int64_t>(g.persons(), first + static_cast<int64_t>(chunk) - 1);
            nodes.clear();
            nodes.reserve(static_cast<size_t>(last - first + 1));
            for (int64_t id = first; id <= last; ++id) {
                Node node(0, person);
                // Here the properties travel inside the node through addNodes, while the
                // per-entity load adds them with a second call.
                node.setProperties(personProperties(g, id));
                nodes.push_back(std::move(node));
            }
            dm.addNodes(nodes);
            // The vector entry at index i must have received id first + i, so a batch has to get
            // consecutive ids in its own order.
            for (int64_t id = first; id <= last; ++id) checkId(nodes[static_cast<size_t>(id - first)].getId(), id);
        }
    }
    // All commits so far belong to the node phase, so the whole sum comes off: 3.0 s elapsed with
    // 0.5 s of commits leaves 2.5 s.
    f.nodesSeconds = seconds(t, Clock::now()) - f.commitSeconds;

    // Remembers the commit time of the node phase, so that the edge figure subtracts only the
    // commits made during its own phase.
    const double commitsBeforeEdges = f.commitSeconds;
    t = Clock::now();
    const auto& edges = g.edges();
    if (kind == LoadKind::PerEntity) {
        for (size_t i = 0; i < edges.size(); ++i) {
            Edge edge(0, edges[i].source, edges[i].target, knows);
            dm.addEdge(edge);
            // The index starts at 0, so the first commit follows i = 9,999, after 10,000 edges.
            if ((i + 1) % kBatch == 0) commitAndBegin();
        }
    } else {
        // Without edges the one-batch size would be 0, but the loop below is then not entered, so
        // the zero step does no harm.
        const size_t chunk = kind == LoadKind::Batches ? kBatch : edges.size();
        std::vector<Edge> batch;
        for (size_t first = 0; first < edges.size(); first += chunk) {
            const size_t last = std::min(edges.size(), first + chunk);
            batch.clear();
            batch.reserve(last - first);
            for (size_t i = first; i < last; ++i) batch.emplace_back(0, edges[i].source, edges[i].target, knows);
            dm.addEdges(batch);
        }
    }
    // If commits total 1.2 s and 0.5 s of that came before the edges, 0.7 s is taken off here.
    f.edgesSeconds = seconds(t, Clock::now()) - (f.commitSeconds - commitsBeforeEdges);

    t = Clock::now();
    // For the first two kinds this is the one commit that carries the whole graph. A per-entity
    // load whose edge count is a multiple of 10,000 has already committed its last edge, so
    // nothing is left for this one.
    tx.commit();
    const auto end = Clock::now();
    f.commitSeconds += seconds(t, end);
    f.totalSeconds = seconds(start, end);
    f.cpuSeconds = cpuSeconds() - cpuStart;
    // Read before the database closes, so memory used while closing does not raise the reported
    // peak.
    f.peakMiB = statusMiB("VmHWM");
    if (std::getenv("QAV_BENCH_TRACE") != nullptr) {
        // Copying the entries into an ordered map prints them by name, which makes the traces of
        // two loads easy to compare. They go to stderr, apart from the results on stdout.
        auto entries = debug::PerfTrace::snapshotAndReset();
        std::map<std::string, debug::PerfTrace::Entry> sorted(entries.begin(), entries.end());
        for (const auto& [name, e] : sorted)
            std::fprintf(stderr, "  %-20s %9.3f s  %8llu calls\n", name.c_str(), static_cast<double>(e.totalNs) / 1e9,
                         static_cast<unsigned long long>(e.count));
    }
    db.close();
    // The size is taken after the close, so whatever closing writes to the file is included.
    f.fileMiB = fileMiB(path);
    return f;
}

// Runs the load in a forked child, so the peak resident set and the heap
// are the load's own; the figures come back through a pipe.
LoadFigures loadInChild(const SyntheticGraph& g, const std::string& path, LoadKind kind) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("Cannot create a pipe.");
    // The child starts with a copy of this process's memory, so it can use the generated graph
    // directly. Only the figures have to travel back.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("Cannot fork.");
    if (pid == 0) {
        ::close(fds[0]);
        LoadFigures f;
        try {
            f = loadGraph(g, path, kind);
        } catch (const std::exception& e) {
            // An exception must not leave the child's branch, or the child would go on running the
            // parent's benchmarks. Its text goes into the struct and is sent like any other
            // result.
            std::snprintf(f.error, sizeof f.error, "%s", e.what());
        }
        // The struct takes 320 bytes (eight doubles and 256 characters), less than the 512 that
        // POSIX promises to write to a pipe in one piece. The child then leaves through _exit,
        // which runs no static destructors and flushes no inherited output; a normal exit would
        // delete directories the parent still uses.
        const ssize_t written = ::write(fds[1], &f, sizeof f);
        ::_exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    ::close(fds[1]);
    LoadFigures f;
    size_t got = 0;
    // A read may deliver fewer bytes than asked for, so the parts are collected until the struct
    // is full. If the child dies early, read returns 0, but only because the parent has closed its
    // own writing end; otherwise it would wait forever.
    while (got < sizeof f) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A short struct, a signal or a nonzero exit code counts as a failed load and replaces any
    // error text received. The number shown is the raw wait status, so on Linux exit code 1
    // appears as 256.
    if (got != sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::snprintf(f.error, sizeof f.error, "The load process ended abnormally (status %d).", status);
    return f;
}

// Reports the time the child measured through SetIterationTime, so the benchmark must be
// registered with UseManualTime. Forking, opening and closing the database lie outside that time.
void BM_Load(benchmark::State& state, Size size, LoadKind kind, std::string name) {
    const SyntheticGraph& g = graphOf(size);
    for (auto _ : state) {
        const std::string path = qav::bench::freshDatabasePath();
        const LoadFigures f = loadInChild(g, path, kind);
        // Comes before the error check, so a failed load leaves no directory behind either.
        qav::bench::removeDatabaseDir(path);
        if (f.error[0] != 0) {
            gFailed = true;
            state.SkipWithError(f.error);
            return;
        }
        state.SetIterationTime(f.totalSeconds);
        state.counters["nodes_s"] = f.nodesSeconds;
        state.counters["edges_s"] = f.edgesSeconds;
        state.counters["commit_s"] = f.commitSeconds;
        state.counters["cpu_s"] = f.cpuSeconds;
        state.counters["peak_MiB"] = f.peakMiB;
        state.counters["rss_before_MiB"] = f.rssBeforeMiB;
        state.counters["file_MiB"] = f.fileMiB;
        // Gives text such as "4.12 (1.20 + 2.30 + 0.60), CPU 5.00". The parts can add up to
        // slightly less than the total, which also holds the first begin and the two name lookups.
        note(size.label, "load, " + name + ", s (nodes + edges + commits)",
             format("%.2f", f.totalSeconds) + " (" + format("%.2f", f.nodesSeconds) + " + " +
                 format("%.2f", f.edgesSeconds) + " + " + format("%.2f", f.commitSeconds) + "), CPU " +
                 format("%.2f", f.cpuSeconds));
        note(size.label, "peak resident memory, " + name + ", MiB (before load)",
             format("%.0f", f.peakMiB) + " (" + format("%.0f", f.rssBeforeMiB) + ")");
        // One row per size is enough for the file, so only one of the three kinds adds it.
        if (kind == LoadKind::OneTransaction) note(size.label, "database file, MiB", format("%.1f", f.fileMiB));
    }
}

// ---------------------------------------------------------------------------
// Reads: one loaded file per size, made once (in a child, like the loads).

class LoadedFile {
public:
    // Loads a file on the first request for a person count and returns the same path afterwards.
    // Benchmarks must leave this file unchanged, since later ones check their reads against the
    // generator. Map entries do not move, so the returned reference stays valid.
    static const std::string& pathFor(const Size& size) {
        static std::map<int64_t, LoadedFile> files;
        LoadedFile& file = files[size.persons];
        if (file.path_.empty()) {
            file.path_ = qav::bench::freshDatabasePath();
            const LoadFigures f = loadInChild(graphOf(size), file.path_, LoadKind::OneTransaction);
            if (f.error[0] != 0) throw std::runtime_error(f.error);
        }
        return file.path_;
    }
    LoadedFile() = default;
    // A copy would remove the same directory a second time, perhaps while it is still in use. The
    // map builds its entries in place and needs just the default constructor.
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;
    // Runs when the static map is destroyed at normal program exit; an entry without a path has no
    // directory to remove.
    ~LoadedFile() {
        if (!path_.empty()) qav::bench::removeDatabaseDir(path_);
    }

private:
    std::string path_;
};

// A missing key and a value of another type both give -1. Person ids start at 1, so an absent "id"
// cannot pass for the key asked for.
int64_t integerProperty(const PropertyMap& properties, const std::string& key) {
    const auto it = properties.find(key);
    if (it == properties.end() || !it->second.holds<int64_t>()) return -1;
    return it->second.get<int64_t>();
}

// One pass of a read over one repetition's keys; returns the figure to check.
using Keys = std::vector<int64_t>;
using ReadPass = std::function<int64_t(const DataManager&, const Keys&)>;

int64_t readByIdPass(const DataManager& dm, const Keys& keys) {
    int64_t sum = 0;
    for (int64_t key : keys) {
        const Node node = dm.getNode(key);
        const PropertyMap properties = dm.getNodeProperties(key);
        // Compares both the node's own id and the stored "id" property with the key. A mismatch
        // ends the pass with -1 in place of the age sum the caller compares.
        if (node.getId() != key || integerProperty(properties, "id") != key) return -1;
        sum += integerProperty(properties, "age");
    }
    return sum;
}

// Counts by fetching the edge list for each key and taking its size, so the time includes building
// those lists.
int64_t oneHopPass(const DataManager& dm, const Keys& keys) {
    int64_t sum = 0;
    for (int64_t key : keys) sum += static_cast<int64_t>(dm.findEdgesByNode(key, "out").size());
    return sum;
}

int64_t twoHopPass(const DataManager& dm, const Keys& keys) {
    int64_t sum = 0;
    std::unordered_set<int64_t> reached;
    for (int64_t key : keys) {
        // Cleared for each key, so a node counts once per key however many paths lead to it. If 1
        // leads to 2 and 3 and both lead to 4, key 1 adds 1. The start node counts too when a path
        // returns to it.
        reached.clear();
        for (const Edge& first : dm.findEdgesByNode(key, "out"))
            for (const Edge& second : dm.findEdgesByNode(first.getTargetNodeId(), "out"))
                reached.insert(second.getTargetNodeId());
        sum += static_cast<int64_t>(reached.size());
    }
    return sum;
}

// Any name other than the first two means the two-hop read. BM_Read and expectedFor choose in the
// same way, so a new read needs its own case in all three.
Keys keysFor(const std::string& read, const SyntheticGraph& g, int r) {
    if (read == "ReadById") return g.idKeys(r);
    if (read == "OneHop") return g.oneHopKeys(r);
    return g.twoHopKeys(r);
}

// The figure comes from the generator and not from the database, so a faulty load or read cannot
// confirm itself.
int64_t expectedFor(const std::string& read, const SyntheticGraph& g, const Keys& keys) {
    if (read == "ReadById") return g.ageSum(keys);
    if (read == "OneHop") return g.oneHopSum(keys);
    return g.twoHopDistinctSum(keys);
}

// Every node, as a full scan reads them, with avg(age) by age / 10.
std::map<int64_t, double> fullReadPass(const DataManager& dm, int64_t maxId) {
    std::map<int64_t, std::pair<int64_t, int64_t>> sums;
    for (int64_t id = 1; id <= maxId; ++id) {
        const Node node = dm.getNode(id);
        // An id without an active node is passed over, so it adds nothing to either the sum or the
        // count.
        if (!node.isActive()) continue;
        const int64_t age = integerProperty(dm.getNodeProperties(id), "age");
        // Integer division forms the groups: ages 30 to 39 all land in 3. The names refer to the
        // map's entry, which starts at zero for both, so the additions below change it directly.
        auto& [sum, count] = sums[age / 10];
        sum += age;
        ++count;
    }
    std::map<int64_t, double> out;
    // An entry exists only once a node has been counted in it, so the divisor is at least 1.
    for (const auto& [decade, sc] : sums) out[decade] = static_cast<double>(sc.first) / static_cast<double>(sc.second);
    return out;
}

// The same averages from one full read: the nodes in id order with their
// complete maps, each segment looked up once.
std::map<int64_t, double> bulkFullReadPass(const DataManager& dm, int64_t maxId) {
    std::map<int64_t, std::pair<int64_t, int64_t>> sums;
    // Covers ids 1 to maxId like the by-id loop, so the same expected averages hold for both.
    for (const Node& node : dm.getNodesWithProperties(1, maxId)) {
        const int64_t age = integerProperty(node.getProperties(), "age");
        auto& [sum, count] = sums[age / 10];
        sum += age;
        ++count;
    }
    std::map<int64_t, double> out;
    for (const auto& [decade, sc] : sums) out[decade] = static_cast<double>(sc.first) / static_cast<double>(sc.second);
    return out;
}

bool sameAverages(const std::map<int64_t, double>& a, const std::map<int64_t, double>& b) {
    // With equal sizes, finding every key of one map in the other proves that both have the same
    // groups, so one loop is enough.
    if (a.size() != b.size()) return false;
    for (const auto& [decade, average] : a) {
        const auto it = b.find(decade);
        // The small tolerance allows for rounding when the two sides add and divide in a different
        // way.
        if (it == b.end() || std::fabs(it->second - average) > 1e-9) return false;
    }
    return true;
}

// An open database on the loaded file with a read-only transaction; reopen()
// closes and opens it again.
class OpenRead {
public:
    // The first reopen finds both pointers null, so its close step does nothing and it just opens.
    explicit OpenRead(const std::string& path) : path_(path) { reopen(); }
    ~OpenRead() { close(); }
    void reopen() {
        close();
        db_ = std::make_unique<Database>(path_, OpenMode::OPEN_EXISTING, kPageCache);
        db_->open();
        // The transaction stays open across passes, so the warm reads pay for no begin or commit.
        tx_ = std::make_unique<Transaction>(db_->beginReadOnlyTransaction());
    }
    // The reference belongs to the database now open and dies with it at the next reopen, so
    // callers ask for it again at each pass.
    const DataManager& dm() const { return *db_->getStorage()->getDataManager(); }

private:
    // The transaction ends and is destroyed before the database it was begun on closes. Null
    // checks let this run twice or before anything is open.
    void close() {
        if (tx_) tx_->commit();
        tx_.reset();
        if (db_) db_->close();
        db_.reset();
    }
    std::string path_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<Transaction> tx_;
};

// Marks the failure but does not leave the caller's loop; callers break right after it.
void fail(benchmark::State& state, const std::string& what) {
    gFailed = true;
    state.SkipWithError(what.c_str());
}

// warm: repeated passes over the same open database, keys of repetition
// iteration % 3. Otherwise each iteration is the first pass after a reopen.
void BM_Read(benchmark::State& state, Size size, std::string read, bool warm) {
    const SyntheticGraph& g = graphOf(size);
    const ReadPass pass = read == "ReadById" ? ReadPass(readByIdPass)
                          : read == "OneHop" ? ReadPass(oneHopPass)
                                             : ReadPass(twoHopPass);
    Keys keys[qav::bench::kRepetitions];
    int64_t expected[qav::bench::kRepetitions];
    // Keys and expected figures are worked out before the loop, so the generator's work is not
    // timed.
    for (int r = 0; r < qav::bench::kRepetitions; ++r) {
        keys[r] = keysFor(read, g, r);
        expected[r] = expectedFor(read, g, keys[r]);
    }
    OpenRead open(LoadedFile::pathFor(size));
    if (warm) {
        for (const Keys& k : keys) pass(open.dm(), k);  // fills the caches
    }
    int64_t keysRead = 0;
    int r = 0;
    for (auto _ : state) {
        if (!warm) {
            // The reopen is kept out of the measured time; what it costs to fill the new
            // database's caches again falls inside.
            state.PauseTiming();
            open.reopen();
            state.ResumeTiming();
        }
        const int64_t got = pass(open.dm(), keys[r]);
        keysRead += static_cast<int64_t>(keys[r].size());
        if (got != expected[r]) {
            fail(state, read + " read " + std::to_string(got) + ", expected " + std::to_string(expected[r]) + ".");
            break;
        }
        // Takes the key sets in turn and starts over after the last, so a warm run of any length
        // stays inside the arrays.
        r = (r + 1) % qav::bench::kRepetitions;
    }
    // As a rate this is divided by the run's time, which is wall time because the reads are
    // registered with UseRealTime.
    state.counters["keys_per_s"] = benchmark::Counter(static_cast<double>(keysRead), benchmark::Counter::kIsRate);
}

void BM_FullRead(benchmark::State& state, Size size, bool warm, bool bulk) {
    const SyntheticGraph& g = graphOf(size);
    const std::map<int64_t, double> expected = g.averageAgeByDecade();
    OpenRead open(LoadedFile::pathFor(size));
    // Asks for the data manager at each call, since a reopen between passes replaces the database.
    auto pass = [&] {
        return bulk ? bulkFullReadPass(open.dm(), g.persons()) : fullReadPass(open.dm(), g.persons());
    };
    if (warm) pass();
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            open.reopen();
            state.ResumeTiming();
        }
        // The comparison is inside the measured time, but it covers one entry per ten years of age
        // and not one per node.
        if (!sameAverages(pass(), expected)) {
            fail(state, "The full read gave other averages than the generator.");
            break;
        }
    }
    state.counters["nodes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * g.persons()), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Durable single writes: iteration r writes repetition r's 1,000 nodes, one
// write transaction each, on a copy of the loaded file.

void BM_DurableWrites(benchmark::State& state, Size size) {
    const SyntheticGraph& g = graphOf(size);
    qav::bench::ScratchDir dir;
    const std::string path = dir.file("writes.db");
    // The writes go to a copy because the read benchmarks expect the shared file to hold exactly
    // the generated graph.
    std::filesystem::copy_file(LoadedFile::pathFor(size), path);
    // The copy's pages reach the disk here, not in the first measured sync.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd != -1) {
        ::fsync(fd);
        ::close(fd);
    }
    Database db(path, OpenMode::OPEN_EXISTING, kPageCache);
    db.open();
    db.beginTransaction().commit();  // creates the log
    DataManager& dm = *db.getStorage()->getDataManager();
    const int64_t person = dm.getOrCreateTokenId("Person");
    // Both counts are taken after the setup transaction, so only the syncs that follow enter the
    // per-transaction figures.
    const uint64_t dataSyncs = db.getStorage()->getStorageIO()->getSyncCount();
    const uint64_t logSyncs = db.getWALManager()->getSyncCount();
    uint64_t transactions = 0;
    double cpu = 0;  // seconds, all threads of the process
    // Grows by one per iteration and is not wrapped, so the benchmark must run no more than
    // kRepetitions iterations, as main registers it.
    int r = 0;
    for (auto _ : state) {
        const auto writes = g.writes(r);
        // The file already holds the loaded nodes, so the new nodes' ids are remembered here for
        // reading them back.
        std::vector<int64_t> nodeIds;
        nodeIds.reserve(writes.size());
        const double cpuStart = cpuSeconds();
        const auto start = Clock::now();
        for (const auto& [id, age] : writes) {
            Transaction tx = db.beginTransaction();
            Node node(0, person);
            dm.addNode(node);
            nodeIds.push_back(node.getId());
            dm.addNodeProperties(node.getId(), PropertyMap{{"id", PropertyValue(id)},
                                                           {"name", PropertyValue(SyntheticGraph::name(id))},
                                                           {"age", PropertyValue(age)}});
            tx.commit();
        }
        // Stops the clock before the read-back below, so checking does not count as writing.
        state.SetIterationTime(seconds(start, Clock::now()));
        cpu += cpuSeconds() - cpuStart;
        transactions += writes.size();
        int64_t want = 0, got = 0;
        for (size_t i = 0; i < writes.size(); ++i) {
            want += writes[i].second;
            const PropertyMap properties = dm.getNodeProperties(nodeIds[i]);
            // An age counts only if the stored id is right. With ages 30 and 40 and a wrong id on
            // the second node, got is 30 and want is 70.
            if (integerProperty(properties, "id") == writes[i].first) got += integerProperty(properties, "age");
        }
        if (got != want) {
            fail(state, "The written nodes read back with an age sum of " + std::to_string(got) + ", expected " +
                            std::to_string(want) + ".");
            break;
        }
        ++r;
    }
    const double n = static_cast<double>(transactions);
    // Guards the divisions below when no transaction was completed.
    if (n > 0) {
        // The difference from the starting count, shared among the transactions: 3,000 syncs over
        // 3,000 transactions show as 1.
        state.counters["data_syncs_per_tx"] =
            static_cast<double>(db.getStorage()->getStorageIO()->getSyncCount() - dataSyncs) / n;
        state.counters["log_syncs_per_tx"] = static_cast<double>(db.getWALManager()->getSyncCount() - logSyncs) / n;
        state.counters["tx_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
        // Seconds to microseconds per transaction: 0.6 s over 3,000 transactions gives 200.
        state.counters["cpu_us_per_tx"] = cpu * 1e6 / n;
    }
    db.close();
}

// What the summary says of a read or write benchmark, by registered name.
struct SummaryLine {
    std::string size;
    std::string figure;
};
// Filled by main while it registers the benchmarks and looked up by SummaryReporter, so the key
// must be the registered name to the letter.
std::map<std::string, SummaryLine>& summaryLines() {
    static std::map<std::string, SummaryLine> lines;
    return lines;
}

// Collects the figures of the summary from the finished runs; the loads
// note theirs themselves.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keeps the usual console output; the rows for the summary are collected in addition.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs have no figure worth a row, and aggregates such as a mean would add
            // further rows for the same benchmark.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // function_name is the name given at registration, without suffixes such as
            // "/iterations:3" that the library adds for display. Loads have no entry here, so the
            // next line passes over them.
            const auto line = summaryLines().find(run.run_name.function_name);
            if (line == summaryLines().end()) continue;
            auto counter = [&run](const char* key) {
                const auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            // The CPU time of a pass (milliseconds) compares across runs on a
            // busy machine where the wall time does not.
            const double cpuMs = run.GetAdjustedCPUTime();
            std::string value;
            // The counters tell the kinds apart: key reads set keys_per_s and durable writes
            // tx_per_s. What remains are the full reads, shown as time per pass.
            if (run.counters.count("keys_per_s") != 0) {
                value = format("%.0f", counter("keys_per_s")) + " (CPU " + format("%.1f", cpuMs) + " ms/pass)";
            } else if (run.counters.count("tx_per_s") != 0) {
                value = format("%.0f", counter("tx_per_s")) + " (" + format("%.2f", counter("data_syncs_per_tx")) +
                        " + " + format("%.2f", counter("log_syncs_per_tx")) + "; CPU " +
                        format("%.0f", counter("cpu_us_per_tx")) + " us/tx)";
            } else {
                // Both times are per iteration in the registered unit, so the "ms" in the figure's
                // name relies on the full reads being registered in milliseconds.
                value = format("%.1f", run.GetAdjustedRealTime()) + " (CPU " + format("%.1f", cpuMs) + ")";
            }
            note(line->second.size, line->second.figure, value);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<Size> sizes = {{100000, 500000, "100k/500k"}};
    const char* large = std::getenv("QAV_BENCH_LARGE");
    // Any value except "0" adds the large size, even an empty one.
    if (large != nullptr && std::strcmp(large, "0") != 0) sizes.push_back({1000000, 5000000, "1M/5M"});

    for (const Size& size : sizes) {
        // The label has a slash of its own, so a full name reads "ReadById/warm/100k/500k".
        const std::string s = "/" + size.label;
        const std::pair<LoadKind, std::string> loads[] = {{LoadKind::OneTransaction, "one transaction"},
                                                          {LoadKind::Batches, "batches of 10,000"},
                                                          {LoadKind::PerEntity, "per-entity, commits of 10,000"}};
        // Goes by index with the array above, so both must keep the same order.
        const char* loadNames[] = {"Load/one_transaction", "Load/batches_of_10000", "Load/per_entity_commits_of_10000"};
        for (int i = 0; i < 3; ++i)
            benchmark::RegisterBenchmark((loadNames[i] + s).c_str(), BM_Load, size, loads[i].first, loads[i].second)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        const std::pair<const char*, const char*> reads[] = {{"ReadById", "reads by id (node and properties)"},
                                                             {"OneHop", "one-hop counts"},
                                                             {"TwoHop", "two-hop distinct counts"}};
        for (const auto& [read, figure] : reads) {
            const std::string warm = std::string(read) + "/warm" + s;
            const std::string cold = std::string(read) + "/after_reopen" + s;
            // The same string serves as key here and as name in the registration below; if they
            // differed, the row would be missing from the summary.
            summaryLines()[warm] = {size.label, std::string(figure) + ", warm, keys/s"};
            summaryLines()[cold] = {size.label, std::string(figure) + ", first pass after reopen, keys/s"};
            benchmark::RegisterBenchmark(warm.c_str(), BM_Read, size, std::string(read), true)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(cold.c_str(), BM_Read, size, std::string(read), false)
                ->Iterations(3)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        for (const bool bulk : {false, true}) {
            const std::string road = bulk ? "FullRead/bulk" : "FullRead";
            const std::string how = bulk ? "bulk read" : "by id";
            summaryLines()[road + "/warm" + s] = {size.label,
                                                  "all nodes with properties, " + how + ", avg(age) by age/10, warm, ms"};
            summaryLines()[road + "/after_reopen" + s] = {
                size.label, "all nodes with properties, " + how + ", first pass after reopen, ms"};
            benchmark::RegisterBenchmark((road + "/warm" + s).c_str(), BM_FullRead, size, true, bulk)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((road + "/after_reopen" + s).c_str(), BM_FullRead, size, false, bulk)
                ->Iterations(3)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        summaryLines()["DurableWrites" + s] = {size.label,
                                               "durable one-node write transactions, /s (data + log syncs each)"};
        // The iteration count equals the number of prepared write sets, which keeps the index used
        // by BM_DurableWrites in range.
        benchmark::RegisterBenchmark(("DurableWrites" + s).c_str(), BM_DurableWrites, size)
            ->Iterations(qav::bench::kRepetitions)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    // Initialize takes out the options it knows; an argument left over ends the program before a
    // long run starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    // The given reporter takes the place of the default console one, which is why it derives from
    // ConsoleReporter.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n| size | figure | value |\n|---|---|---|\n");
    for (const SummaryRow& row : summary())
        std::printf("| %s | %s | %s |\n", row.size.c_str(), row.figure.c_str(), row.value.c_str());
    // Checked after the table is printed, so the figures that were obtained still appear when a
    // benchmark has failed.
    if (gFailed) {
        std::fprintf(stderr, "A benchmark read or wrote a wrong result; see the errors above.\n");
        return 1;
    }
    return 0;
}
