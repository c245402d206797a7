#include <algorithm>
#include <limits>
#include <unordered_map>

#include "util/logger.hpp"
#include "vector/diskann_index.hpp"
#include "vector/graph_mirror.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

namespace {

// A list is pruned again once it holds more than this many times maxDegree.
constexpr double kSlack = 1.2;

} // namespace

bool DiskANNIndex::unchanged(uint32_t slot, const std::vector<float>& vector) const {
    const GraphMirror& g = *mirror;
    if (!g.hasVector(slot) || g.ptrs(slot).raw == 0 || g.ptrs(slot).adj == 0) return false;
    const uint16_t* stored = g.vector(slot);
    for (size_t i = 0; i < vector.size(); ++i) {
        if (stored[i] != BFloat16(vector[i]).bits) return false;
    }
    return true;
}

VectorBlobPtrs DiskANNIndex::storeVector(GraphMirror& g, uint32_t slot, const std::vector<float>& vector) {
    const VectorBlobPtrs old = g.ptrs(slot);
    const std::vector<BFloat16> narrowed = toBFloat16(vector);
    VectorBlobPtrs p{registry->rewriteRawVector(old.raw, narrowed), 0, old.adj};
    if (isPQTrained()) {
        p.pq = registry->rewritePQCodes(old.pq, quantizer->encode(vector, nullptr));
    } else {
        registry->freePayload(old.pq);
    }
    g.setVector(slot, narrowed);
    return p;
}

void DiskANNIndex::storePointers(GraphMirror& g, uint32_t slot, const VectorBlobPtrs& ptrs) {
    registry->setBlobPtrs(g.idOf(slot), ptrs);
    g.setPtrs(slot, ptrs);
}

void DiskANNIndex::storeNeighbours(GraphMirror& g, uint32_t slot, std::vector<uint32_t> list) {
    std::vector<int64_t> ids;
    ids.reserve(list.size());
    for (uint32_t s : list) ids.push_back(g.idOf(s));
    g.neighbours(slot) = std::move(list);
    VectorBlobPtrs p = g.ptrs(slot);
    const int64_t head = registry->rewriteAdjacency(p.adj, ids);
    if (head != p.adj) {
        p.adj = head;
        storePointers(g, slot, p);
    }
}

void DiskANNIndex::link(GraphMirror& g, uint32_t slot, VectorBlobPtrs ptrs, std::vector<uint32_t> neighbours) {
    if (ptrs.adj != 0) {
        storePointers(g, slot, ptrs);
        storeNeighbours(g, slot, std::move(neighbours));
        return;
    }
    std::vector<int64_t> ids;
    ids.reserve(neighbours.size());
    for (uint32_t n : neighbours) ids.push_back(g.idOf(n));
    ptrs.adj = registry->saveAdjacency(ids);
    storePointers(g, slot, ptrs);
    g.neighbours(slot) = std::move(neighbours);
}

void DiskANNIndex::insert(int64_t id, const std::vector<float>& vector_) {
    std::vector<float> vector = vector_;
    if (!prepare(vector)) {
        log::Log::error("Insert skipped: Vector dimension mismatch. Expected {}, got {}", config.dim, vector_.size());
        return;
    }
    GraphMirror& g = graph();
    const uint32_t slot = g.slotFor(id);
    if (unchanged(slot, vector)) return;

    if (!isPQTrained()) {
        ++insertCount;
        if (insertCount == config.trainThreshold) {
            log::Log::info("Vector Index Auto-Training Triggered (Count: {})", insertCount);
            std::vector<std::vector<float>> samples = sampleVectors(config.trainThreshold);
            samples.push_back(vector);
            trainQuietly(samples);
        }
    }

    VectorBlobPtrs p = storeVector(g, slot, vector);
    log::Log::debug("[DEBUG] Saved RawBlob ID: {} for Node {}", p.raw, id);

    const int64_t entry = registry->getConfig().entry;
    log::Log::debug("Insert Node {}. EntryPoint: {}", id, entry);
    const uint32_t entrySlot = entry == 0 ? GraphMirror::kNoSlot : g.find(entry);
    if (entrySlot == GraphMirror::kNoSlot) {
        registry->updateEntryPoint(id);
        link(g, slot, p, {});
        return;
    }
    // A re-inserted entry stays expandable while it is linked again: every
    // walk starts there, and without its list the walk would end at once.
    // Any other node being linked is not expanded.
    g.setPtrs(slot, {p.raw, p.pq, entry == id ? p.adj : 0});

    std::vector<uint32_t> neighbours;
    const std::vector<float> stored = g.widened(slot);
    for (const Scored& c : walk(g, stored.data(), entrySlot, config.searchListSize)) neighbours.push_back(c.slot);
    pruneSlots(g, slot, neighbours);
    link(g, slot, p, neighbours);

    const double limit = config.maxDegree * kSlack;
    for (uint32_t n : neighbours) {
        if (g.ptrs(n).adj == 0) continue;
        std::vector<uint32_t> list = g.neighbours(n);
        if (std::find(list.begin(), list.end(), slot) != list.end()) continue;
        list.push_back(slot);
        if (static_cast<double>(list.size()) > limit) pruneSlots(g, n, list);
        storeNeighbours(g, n, std::move(list));
    }
}

void DiskANNIndex::batchInsert(const std::vector<std::pair<long, std::vector<float>>>& items) {
    if (items.empty()) return;

    struct Work {
        uint32_t slot;
        VectorBlobPtrs ptrs;  // adj: the list the node had before, if any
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

    GraphMirror& g = graph();
    // Nodes the graph held before this batch, counted up to the batch's size.
    const uint64_t known = registry->getAllNodeIds(items.size()).size();
    for (size_t i = 0; i < items.size(); ++i) {
        if (!usable[i]) continue;
        const uint32_t slot = g.slotFor(items[i].first);
        if (unchanged(slot, prepared[i])) continue;
        const VectorBlobPtrs p = storeVector(g, slot, prepared[i]);
        // Not expanded until linked.
        g.setPtrs(slot, {p.raw, p.pq, 0});
        work.push_back({slot, p});
    }
    if (work.empty()) return;

    const int64_t entry = registry->getConfig().entry;
    uint32_t entrySlot = entry == 0 ? GraphMirror::kNoSlot : g.find(entry);
    size_t start = 0;
    uint64_t visible = std::max<uint64_t>(known, 1);
    if (entrySlot == GraphMirror::kNoSlot) {
        const Work& first = work.front();
        registry->updateEntryPoint(g.idOf(first.slot));
        link(g, first.slot, first.ptrs, {});
        entrySlot = first.slot;
        start = 1;
        visible = 1;
    }

    // Back edges are merged once per neighbour for a run of nodes. A run is
    // never longer than the graph it links into, so a batch into a small
    // graph grows it in doubling stages instead of hanging every node on
    // the few nodes that were there before.
    std::unordered_map<uint32_t, std::vector<uint32_t>> pending;
    const auto limit = static_cast<size_t>(config.maxDegree * kSlack);
    auto mergePending = [&] {
        for (auto& [n, slots] : pending) {
            if (g.ptrs(n).adj == 0) continue;
            std::vector<uint32_t> list = g.neighbours(n);
            for (uint32_t s : slots) {
                if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
            }
            if (list.size() > limit) pruneSlots(g, n, list);
            storeNeighbours(g, n, std::move(list));
        }
        pending.clear();
    };
    uint64_t run = 0;
    for (size_t i = start; i < work.size(); ++i) {
        Work& w = work[i];
        std::vector<uint32_t> neighbours;
        const std::vector<float> stored = g.widened(w.slot);
        for (const Scored& c : walk(g, stored.data(), entrySlot, config.searchListSize)) {
            neighbours.push_back(c.slot);
        }
        pruneSlots(g, w.slot, neighbours);
        link(g, w.slot, w.ptrs, neighbours);
        for (uint32_t n : neighbours) pending[n].push_back(w.slot);
        if (++run >= visible) {
            mergePending();
            visible += run;
            run = 0;
        }
    }
    mergePending();
}

int64_t DiskANNIndex::liveNodeOtherThan(uint32_t removed, const std::vector<uint32_t>& preferred) const {
    const GraphMirror& g = *mirror;
    for (uint32_t n : preferred) {
        if (n != removed && g.ptrs(n).adj != 0) return g.idOf(n);
    }
    int64_t best = 0;
    for (uint32_t n = 0; n < g.size(); ++n) {
        if (n != removed && g.ptrs(n).adj != 0 && (best == 0 || g.idOf(n) < best)) best = g.idOf(n);
    }
    return best;
}

void DiskANNIndex::remove(int64_t id) {
    GraphMirror& g = graph();
    const uint32_t slot = g.slotFor(id);
    const VectorBlobPtrs old = g.ptrs(slot);
    const std::vector<uint32_t> formerNeighbours = g.neighbours(slot);
    storePointers(g, slot, {0, 0, 0});
    g.clearVector(slot);
    g.neighbours(slot).clear();
    // Nothing names a removed node's payloads any more.
    registry->freePayload(old.raw);
    registry->freePayload(old.pq);
    registry->freePayload(old.adj);
    if (registry->getConfig().entry != id) return;
    // Every walk starts at the entry: it must be a live node.
    registry->updateEntryPoint(liveNodeOtherThan(slot, formerNeighbours));
}

} // namespace graph::vector
