/*
 * Walks and prunes the proximity graph, in two parallel forms. walk and pruneSlots address nodes
 * by slot in the in-memory image that graph() loads; greedySearch, prune and the distance
 * functions address them by id and read the registry each time. Both walks expand the nearest
 * known node first and keep a bounded list of the best; both prunes drop a candidate that lies
 * close to a neighbour already selected. A change to the rules of one form usually has to be made
 * in the other.
 */
#include <algorithm>
#include <queue>
#include <set>
#include <unordered_set>

#include "vector/diskann_index.hpp"
#include "vector/graph_mirror.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

namespace {

// Room the visited set is given up front; it grows past this as needed.
constexpr uint64_t kMaxVisitedReserve = 1 << 16;

} // namespace

// Members are initialised in the order of their declaration, so metric is parsed from the config
// already moved into place. The registry must not be null, as the body reads the quantizer from
// it.
DiskANNIndex::DiskANNIndex(std::shared_ptr<VectorIndexRegistry> registry_, DiskANNConfig config_)
    : registry(std::move(registry_)), config(std::move(config_)), metric(VectorMetric::parse(config.metric)) {
    quantizer = registry->loadQuantizer();
}



// The image is filled in a local and installed only once load has returned, so a load that throws
// leaves mirror empty and the next call tries again. Searches arriving meanwhile wait on the lock
// and then share the same image.
GraphMirror& DiskANNIndex::graph() const {
    std::lock_guard lock(mirrorLock);
    if (!mirror) {
        auto loaded = std::make_unique<GraphMirror>(config.dim);
        loaded->load(*registry);
        mirror = std::move(loaded);
    }
    return *mirror;
}

namespace {

// Equal distances are ordered by id, which gives nodes at the same distance a fixed order in the
// heaps and in the result.
bool before(float da, int64_t ia, float db, int64_t ib) { return da < db || (da == db && ia < ib); }

} // namespace

// Walk marks: a slot is visited in the current walk when its mark equals
// the walk's epoch, so nothing is cleared between walks.
struct VisitMarks {
    // Two bytes a slot keep the marks of a large graph in the nearer caches;
    // they are cleared once every 65,535 walks.
    std::vector<uint16_t> marks;
    uint16_t epoch = 0;

    // Marks added for a grown graph are 0, which is no walk's epoch. When the counter wraps from
    // 65,535 to 0, old marks could equal an epoch about to be reused, so they are cleared and
    // counting restarts at 1.
    void start(uint32_t slots) {
        if (marks.size() < slots) marks.resize(slots, 0);
        if (++epoch == 0) {
            std::fill(marks.begin(), marks.end(), 0);
            epoch = 1;
        }
    }
    // True only on the first visit in this walk. The slot must be below the count given to start.
    bool visit(uint32_t slot) {
        if (marks[slot] == epoch) return false;
        marks[slot] = epoch;
        return true;
    }
};

// Buffers lent to one walk at a time; their capacity carries over to the next. fresh and frontier
// come back with old contents, so the walk clears them before use.
struct DiskANNIndex::WalkScratch {
    VisitMarks visited;
    std::vector<uint32_t> fresh;
    std::vector<DiskANNIndex::Scored> frontier;
};

// Defined here because the header only declares the types its unique_ptr members own, and deleting
// them needs the complete types.
DiskANNIndex::~DiskANNIndex() = default;

// Returns at most listSize slots, nearest first; entry must be a slot of g. With listSize 2 and
// results at distances 1 and 3, a neighbour at 2 enters and 3 is evicted. When the frontier next
// yields the node at 3, it is farther than the worst kept, 2, and the walk ends.
std::vector<DiskANNIndex::Scored> DiskANNIndex::walk(const GraphMirror& g, const float* query, uint32_t entry,
                                                     uint64_t listSize) const {
    // Scratch is lent out rather than kept per thread: inside a shared
    // library each use of a thread_local looks its address up again, once
    // per measured neighbour.
    std::unique_ptr<WalkScratch> scratch;
    {
        std::lock_guard lock(scratchLock);
        if (!spareScratch.empty()) {
            scratch = std::move(spareScratch.back());
            spareScratch.pop_back();
        }
    }
    if (!scratch) scratch = std::make_unique<WalkScratch>();
    // Returns the scratch on every way out, exceptions included. It is declared after scratch and
    // so destroyed before it.
    struct GiveBack {
        const DiskANNIndex& index;
        std::unique_ptr<WalkScratch>& scratch;
        ~GiveBack() {
            std::lock_guard lock(index.scratchLock);
            index.spareScratch.push_back(std::move(scratch));
        }
    } giveBack{*this, scratch};
    VisitMarks& visited = scratch->visited;
    std::vector<uint32_t>& fresh = scratch->fresh;
    visited.start(g.size());
    const size_t limit = static_cast<size_t>(std::max<uint64_t>(listSize, 1));
    // A slot without a vector still joins the walk while the list has room, so the nodes behind it
    // can be reached.
    auto measure = [&](uint32_t slot) {
        return g.hasVector(slot) ? VectorMetric::fastDistance(metric, query, g.vector(slot), config.dim) : kNoDistance;
    };

    // As greedySearch: a frontier yielding its nearest pair first and a
    // result list of the listSize best pairs, here both binary heaps.
    auto nearer = [](const Scored& a, const Scored& b) { return before(a.distance, a.id, b.distance, b.id); };
    // The standard heaps keep the greatest element in front: ordering by nearer puts the worst
    // result there, ordering by farther the nearest frontier entry.
    auto farther = [](const Scored& a, const Scored& b) { return before(b.distance, b.id, a.distance, a.id); };
    std::vector<Scored>& frontier = scratch->frontier;
    std::vector<Scored> results;
    frontier.clear();
    // One more than the limit, since a new item is pushed before the worst is popped.
    results.reserve(std::min<size_t>(limit, g.size()) + 1);
    visited.visit(entry);
    const Scored first{measure(entry), g.idOf(entry), entry};
    frontier.push_back(first);
    results.push_back(first);

    while (!frontier.empty()) {
        const Scored c = frontier.front();
        if (results.size() >= limit && c.distance > results.front().distance) break;
        std::pop_heap(frontier.begin(), frontier.end(), farther);
        frontier.pop_back();
        if (g.ptrs(c.slot).adj == 0) continue;
        // Unvisited neighbours first, the start of their vectors fetched
        // ahead of the distances that read them.
        fresh.clear();
        for (uint32_t n : g.neighbours(c.slot)) {
            if (!visited.visit(n)) continue;
            fresh.push_back(n);
            __builtin_prefetch(g.vector(n));
        }
        for (uint32_t n : fresh) {
            const float d = measure(n);
            // Once the list is full, an equal distance does not displace the worst; the negated
            // comparison also turns away a NaN.
            if (results.size() >= limit && !(d < results.front().distance)) continue;
            const Scored item{d, g.idOf(n), n};
            frontier.push_back(item);
            std::push_heap(frontier.begin(), frontier.end(), farther);
            results.push_back(item);
            std::push_heap(results.begin(), results.end(), nearer);
            if (results.size() > limit) {
                std::pop_heap(results.begin(), results.end(), nearer);
                results.pop_back();
            }
        }
    }
    std::sort(results.begin(), results.end(), nearer);
    return results;
}

// Candidates are tried nearest first, and c is dropped when alpha times its distance to a selected
// s is no more than its distance to p. With alpha 1.2 and c at 13 from p, an s at 10 from c
// rejects it (12 <= 13), while one at 11 does not (13.2). Without a vector for p the list stays as
// it is.
void DiskANNIndex::pruneSlots(const GraphMirror& g, uint32_t p, std::vector<uint32_t>& list, size_t kept) const {
    if (!g.hasVector(p)) return;
    const std::vector<float> widened = g.widened(p);
    const float* vp = widened.data();
    std::vector<uint32_t> selection;
    selection.reserve(std::max<size_t>(std::min<size_t>(list.size(), config.maxDegree), kept));
    kept = std::min(kept, list.size());
    // Kept ids skip the distance test and the degree limit, but p itself, duplicates and slots
    // without a vector are still left out.
    for (size_t i = 0; i < kept; ++i) {
        const uint32_t c = list[i];
        if (c == p || !g.hasVector(c)) continue;
        if (std::find(selection.begin(), selection.end(), c) == selection.end()) selection.push_back(c);
    }
    std::vector<std::pair<uint32_t, float>> scored;
    scored.reserve(list.size() - kept);
    for (size_t i = kept; i < list.size(); ++i) {
        const uint32_t c = list[i];
        if (c == p || !g.hasVector(c)) continue;
        scored.emplace_back(c, VectorMetric::fastDistance(metric, vp, g.vector(c), config.dim));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::vector<float> vc(config.dim);
    for (const auto& [c, dc] : scored) {
        // Kept ids count towards maxDegree, so they leave less room for the others.
        if (selection.size() >= config.maxDegree) break;
        if (std::find(selection.begin(), selection.end(), c) != selection.end()) continue;
        const uint16_t* bits = g.vector(c);
        // The kernel takes its first vector as floats and its second in stored form, so c is
        // widened once for all comparisons with the selection.
        for (size_t i = 0; i < config.dim; ++i) vc[i] = BFloat16::fromBits(bits[i]).toFloat();
        bool rejected = false;
        for (uint32_t s : selection) {
            if (config.alpha * VectorMetric::fastL2Sqr(vc.data(), g.vector(s), config.dim) <= dc) {
                rejected = true;
                break;
            }
        }
        if (!rejected) selection.push_back(c);
    }
    // A node that only p leads to stays: dropped, nothing would reach it.
    for (const auto& [c, dc] : scored) {
        // An empty inbound list passes this test too, so a candidate nothing leads to yet is also
        // retained. These additions may take the list past maxDegree.
        const auto& from = g.inbound(c);
        if (std::any_of(from.begin(), from.end(), [p](uint32_t n) { return n != p; })) continue;
        if (std::find(selection.begin(), selection.end(), c) == selection.end()) selection.push_back(c);
    }
    list = std::move(selection);
}

bool DiskANNIndex::isPQTrained() const { return quantizer && quantizer->isTrained(); }

std::vector<float> DiskANNIndex::storedVector(int64_t rawHead) const {
    return toFloat(registry->loadRawVector(rawHead));
}

float DiskANNIndex::distRaw(const std::vector<float>& query, int64_t id) const {
    const VectorBlobPtrs p = registry->getBlobPtrs(id);
    if (p.raw == 0) return kNoDistance;
    const std::vector<float> v = storedVector(p.raw);
    // A stored vector of another length is damage, never a neighbour.
    if (v.size() != query.size()) return kNoDistance;
    return VectorMetric::distance(metric, query.data(), v.data(), v.size());
}

// Squared L2 whatever the index's metric; prune uses it to compare two candidates with each other.
float DiskANNIndex::distRaw(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return kNoDistance;
    return VectorMetric::computeL2Sqr(a.data(), b.data(), a.size());
}

// The table holds M rows of K distances, one row per code position. With M = 2 and K = 256, codes
// 3 and 7 add up table[3] and table[263].
float DiskANNIndex::distPQ(const Table& table, int64_t id) const {
    const VectorBlobPtrs p = registry->getBlobPtrs(id);
    if (p.pq == 0) return kNoDistance;
    const std::vector<uint8_t> codes = registry->loadPQCodes(p.pq);
    const uint64_t M = quantizer ? quantizer->getM() : codes.size();
    if (codes.size() != M || M == 0) return kNoDistance;
    const uint64_t K = table.size() / M;
    float total = 0.0f;
    for (uint64_t m = 0; m < M; ++m) {
        // A code past the row's end would read an entry of the next row, or beyond the table.
        if (codes[m] >= K) return kNoDistance;
        total += table[m * K + codes[m]];
    }
    return total;
}

float DiskANNIndex::computeDistance(const std::vector<float>& query, int64_t id) const { return distRaw(query, id); }

// Uses the codes when a trained quantizer, a table and stored codes are all there, and falls back
// to the stored vector when they give no distance. One walk may therefore mix approximate and
// exact distances.
float DiskANNIndex::computeDistance(const std::vector<float>& query, const Table& table, int64_t id) const {
    if (isPQTrained() && !table.empty()) {
        const VectorBlobPtrs p = registry->getBlobPtrs(id);
        if (p.pq != 0) {
            const float d = distPQ(table, id);
            if (d < kNoDistance) return d;
        }
    }
    return distRaw(query, id);
}

DiskANNIndex::Candidates DiskANNIndex::greedySearch(const std::vector<float>& query, int64_t entry,
                                                    uint64_t listSize, const Table& table) const {
    using Pair = std::pair<float, int64_t>;
    std::unordered_set<int64_t> visited;
    // Four ids per list entry, so 400 for a list of 100. Comparing with a quarter of the cap first
    // keeps the multiplication from overflowing.
    visited.reserve(std::max<uint64_t>(1, listSize > kMaxVisitedReserve / 4 ? kMaxVisitedReserve : 4 * listSize));
    visited.insert(entry);

    const float d0 = computeDistance(query, table, entry);
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> frontier;
    std::set<Pair> results;  // rbegin() is the worst: largest distance, then largest id
    frontier.emplace(d0, entry);
    results.emplace(d0, entry);

    while (!frontier.empty()) {
        const Pair c = frontier.top();
        frontier.pop();
        if (results.size() >= listSize && c.first > results.rbegin()->first) break;
        const VectorBlobPtrs p = registry->getBlobPtrs(c.second);
        if (p.adj == 0) continue;
        for (int64_t n : registry->loadAdjacency(p.adj)) {
            // Marked before it is measured, so a node reached over several edges is priced once.
            if (!visited.insert(n).second) continue;
            const float d = computeDistance(query, table, n);
            if (results.size() < listSize || d < results.rbegin()->first) {
                frontier.emplace(d, n);
                results.emplace(d, n);
                if (results.size() > listSize) results.erase(std::prev(results.end()));
            }
        }
    }

    Candidates out;
    out.reserve(results.size());
    for (const auto& [d, id] : results) out.emplace_back(id, d);
    return out;
}

// The same selection by id, with two differences from pruneSlots: it never exceeds maxDegree, and
// it does not retain nodes that only p leads to.
void DiskANNIndex::prune(int64_t p, std::vector<int64_t>& list) const {
    const VectorBlobPtrs pp = registry->getBlobPtrs(p);
    if (pp.raw == 0) return;
    const std::vector<float> vp = storedVector(pp.raw);

    std::vector<std::pair<int64_t, float>> scored;
    scored.reserve(list.size());
    for (int64_t c : list) {
        if (c != p) scored.emplace_back(c, computeDistance(vp, c));
    }
    // Stable, so candidates at equal distance keep their order in the list and the selection is
    // repeatable.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::vector<int64_t> selection;
    // The vectors of selection, index for index, held so that later candidates are compared
    // without loading them again.
    std::vector<std::vector<float>> selected;
    for (const auto& [c, dc] : scored) {
        if (selection.size() >= config.maxDegree) break;
        const VectorBlobPtrs pc = registry->getBlobPtrs(c);
        if (pc.raw == 0 || std::find(selection.begin(), selection.end(), c) != selection.end()) continue;
        std::vector<float> vc = storedVector(pc.raw);
        bool rejected = false;
        for (const auto& vs : selected) {
            if (config.alpha * distRaw(vc, vs) <= dc) {
                rejected = true;
                break;
            }
        }
        if (rejected) continue;
        selection.push_back(c);
        selected.push_back(std::move(vc));
    }
    list = std::move(selection);
}

} // namespace graph::vector
