#include <algorithm>
#include <queue>
#include <set>
#include <unordered_set>

#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

namespace {

// Room the visited set is given up front; it grows past this as needed.
constexpr uint64_t kMaxVisitedReserve = 1 << 16;

} // namespace

DiskANNIndex::DiskANNIndex(std::shared_ptr<VectorIndexRegistry> registry_, DiskANNConfig config_)
    : registry(std::move(registry_)), config(std::move(config_)), metric(VectorMetric::parse(config.metric)) {
    quantizer = registry->loadQuantizer();
}

DiskANNIndex::~DiskANNIndex() = default;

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

float DiskANNIndex::distRaw(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return kNoDistance;
    return VectorMetric::computeL2Sqr(a.data(), b.data(), a.size());
}

float DiskANNIndex::distPQ(const Table& table, int64_t id) const {
    const VectorBlobPtrs p = registry->getBlobPtrs(id);
    if (p.pq == 0) return kNoDistance;
    const std::vector<uint8_t> codes = registry->loadPQCodes(p.pq);
    const uint64_t M = quantizer ? quantizer->getM() : codes.size();
    if (codes.size() != M || M == 0) return kNoDistance;
    const uint64_t K = table.size() / M;
    float total = 0.0f;
    for (uint64_t m = 0; m < M; ++m) {
        if (codes[m] >= K) return kNoDistance;
        total += table[m * K + codes[m]];
    }
    return total;
}

float DiskANNIndex::computeDistance(const std::vector<float>& query, int64_t id) const { return distRaw(query, id); }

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

void DiskANNIndex::prune(int64_t p, std::vector<int64_t>& list) const {
    const VectorBlobPtrs pp = registry->getBlobPtrs(p);
    if (pp.raw == 0) return;
    const std::vector<float> vp = storedVector(pp.raw);

    std::vector<std::pair<int64_t, float>> scored;
    scored.reserve(list.size());
    for (int64_t c : list) {
        if (c != p) scored.emplace_back(c, computeDistance(vp, c));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::vector<int64_t> selection;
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
