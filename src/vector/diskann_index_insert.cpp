#include <algorithm>
#include <limits>
#include <unordered_map>

#include "util/logger.hpp"
#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

namespace {

// A list is pruned again once it holds more than this many times maxDegree.
constexpr double kSlack = 1.2;

} // namespace

bool DiskANNIndex::unchanged(int64_t id, const std::vector<float>& vector) const {
    const VectorBlobPtrs p = registry->getBlobPtrs(id);
    if (p.raw == 0 || p.adj == 0) return false;
    const std::vector<BFloat16> stored = registry->loadRawVector(p.raw);
    if (stored.size() != vector.size()) return false;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i].bits != BFloat16(vector[i]).bits) return false;
    }
    return true;
}

void DiskANNIndex::insert(int64_t id, const std::vector<float>& vector_) {
    std::vector<float> vector = vector_;
    if (!prepare(vector)) {
        log::Log::error("Insert skipped: Vector dimension mismatch. Expected {}, got {}", config.dim, vector_.size());
        return;
    }
    if (unchanged(id, vector)) return;

    if (!isPQTrained()) {
        ++insertCount;
        if (insertCount == config.trainThreshold) {
            log::Log::info("Vector Index Auto-Training Triggered (Count: {})", insertCount);
            std::vector<std::vector<float>> samples = sampleVectors(config.trainThreshold);
            samples.push_back(vector);
            trainQuietly(samples);
        }
    }

    const int64_t raw = registry->saveRawVector(toBFloat16(vector));
    log::Log::debug("[DEBUG] Saved RawBlob ID: {} for Node {}", raw, id);
    const int64_t pq = isPQTrained() ? registry->savePQCodes(quantizer->encode(vector, nullptr)) : 0;

    const int64_t entry = registry->getConfig().entry;
    log::Log::debug("Insert Node {}. EntryPoint: {}", id, entry);
    if (entry == 0) {
        registry->updateEntryPoint(id);
        registry->setBlobPtrs(id, {raw, pq, registry->saveAdjacency({})});
        return;
    }
    // A re-inserted entry stays expandable while it is linked again: every
    // walk starts there, and without its list the walk would end at once.
    const int64_t linking = entry == id ? registry->getBlobPtrs(id).adj : 0;
    registry->setBlobPtrs(id, {raw, pq, linking});

    const Table table = tableFor(vector, nullptr);
    std::vector<int64_t> neighbours;
    for (const auto& [n, d] : greedySearch(vector, entry, config.searchListSize, table)) neighbours.push_back(n);
    prune(id, neighbours);
    registry->setBlobPtrs(id, {raw, pq, registry->saveAdjacency(neighbours)});

    const double limit = config.maxDegree * kSlack;
    for (int64_t n : neighbours) {
        VectorBlobPtrs np = registry->getBlobPtrs(n);
        if (np.adj == 0) continue;
        std::vector<int64_t> list = registry->loadAdjacency(np.adj);
        if (std::find(list.begin(), list.end(), id) != list.end()) continue;
        list.push_back(id);
        if (static_cast<double>(list.size()) > limit) prune(n, list);
        np.adj = registry->saveAdjacency(list);
        registry->setBlobPtrs(n, np);
    }
}

void DiskANNIndex::batchInsert(const std::vector<std::pair<long, std::vector<float>>>& items) {
    if (items.empty()) return;

    struct Work {
        int64_t id;
        std::vector<float> vector;
        VectorBlobPtrs ptrs;
    };
    std::vector<Work> work;
    std::vector<std::vector<float>> prepared;
    std::vector<bool> usable;
    prepared.reserve(items.size());
    for (const auto& [id, v] : items) {
        std::vector<float> vector = v;
        bool ok = vector.size() == config.dim;
        if (ok) {
            try {
                ok = prepare(vector);
            } catch (const std::exception& e) {
                log::Log::error("Batch insert skipped node {}: {}", id, e.what());
                ok = false;
            }
        } else {
            log::Log::error("Batch insert skipped node {}: dimension mismatch", id);
        }
        prepared.push_back(std::move(vector));
        usable.push_back(ok);
    }

    if (!isPQTrained()) {
        insertCount += items.size();
        if (insertCount >= config.trainThreshold) {
            log::Log::info("Vector Index Auto-Training Triggered (Count: {})", insertCount);
            std::vector<std::vector<float>> samples = sampleVectors(config.trainThreshold);
            for (size_t i = 0; i < prepared.size(); ++i) {
                if (usable[i]) samples.push_back(prepared[i]);
            }
            trainQuietly(samples);
        }
    }

    // Nodes the graph held before this batch, counted up to the batch's size.
    const uint64_t known = registry->getAllNodeIds(items.size()).size();
    for (size_t i = 0; i < items.size(); ++i) {
        if (!usable[i] || unchanged(items[i].first, prepared[i])) continue;
        const int64_t raw = registry->saveRawVector(toBFloat16(prepared[i]));
        const int64_t pq = isPQTrained() ? registry->savePQCodes(quantizer->encode(prepared[i], nullptr)) : 0;
        const VectorBlobPtrs ptrs{raw, pq, 0};
        registry->setBlobPtrs(items[i].first, ptrs);
        work.push_back({items[i].first, std::move(prepared[i]), ptrs});
    }
    if (work.empty()) return;

    int64_t entry = registry->getConfig().entry;
    size_t start = 0;
    uint64_t visible = std::max<uint64_t>(known, 1);
    if (entry == 0) {
        Work& first = work.front();
        registry->updateEntryPoint(first.id);
        first.ptrs.adj = registry->saveAdjacency({});
        registry->setBlobPtrs(first.id, first.ptrs);
        entry = first.id;
        start = 1;
        visible = 1;
    }

    // Back edges are merged once per neighbour for a run of nodes. A run is
    // never longer than the graph it links into, so a batch into a small
    // graph grows it in doubling stages instead of hanging every node on
    // the few nodes that were there before.
    std::unordered_map<int64_t, std::vector<int64_t>> pending;
    const auto limit = static_cast<size_t>(config.maxDegree * kSlack);
    auto mergePending = [&] {
        for (auto& [n, ids] : pending) {
            VectorBlobPtrs np = registry->getBlobPtrs(n);
            if (np.adj == 0) continue;
            std::vector<int64_t> list = registry->loadAdjacency(np.adj);
            for (int64_t id : ids) {
                if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
            }
            if (list.size() > limit) prune(n, list);
            np.adj = registry->saveAdjacency(list);
            registry->setBlobPtrs(n, np);
        }
        pending.clear();
    };
    uint64_t run = 0;
    for (size_t i = start; i < work.size(); ++i) {
        Work& w = work[i];
        const Table table = tableFor(w.vector, nullptr);
        std::vector<int64_t> neighbours;
        for (const auto& [n, d] : greedySearch(w.vector, entry, config.searchListSize, table)) {
            neighbours.push_back(n);
        }
        prune(w.id, neighbours);
        w.ptrs.adj = registry->saveAdjacency(neighbours);
        registry->setBlobPtrs(w.id, w.ptrs);
        for (int64_t n : neighbours) pending[n].push_back(w.id);
        if (++run >= visible) {
            mergePending();
            visible += run;
            run = 0;
        }
    }
    mergePending();
}

int64_t DiskANNIndex::liveNodeOtherThan(int64_t removed, const std::vector<int64_t>& preferred) const {
    for (int64_t n : preferred) {
        if (n != removed && registry->getBlobPtrs(n).adj != 0) return n;
    }
    for (int64_t n : registry->getAllNodeIds(std::numeric_limits<uint64_t>::max())) {
        if (n != removed && registry->getBlobPtrs(n).adj != 0) return n;
    }
    return 0;
}

void DiskANNIndex::remove(int64_t id) {
    const VectorBlobPtrs old = registry->getBlobPtrs(id);
    registry->setBlobPtrs(id, {0, 0, 0});
    if (registry->getConfig().entry != id) return;
    // Every walk starts at the entry: it must be a live node.
    registry->updateEntryPoint(liveNodeOtherThan(id, registry->loadAdjacency(old.adj)));
}

} // namespace graph::vector
