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

std::vector<int64_t> idsOf(const GraphMirror& g, const std::vector<uint32_t>& slots) {
    std::vector<int64_t> ids;
    ids.reserve(slots.size());
    for (uint32_t s : slots) ids.push_back(g.idOf(s));
    return ids;
}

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
    const std::vector<int64_t> ids = idsOf(g, g.setNeighbours(slot, std::move(list)));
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
    ptrs.adj = registry->saveAdjacency(idsOf(g, g.setNeighbours(slot, std::move(neighbours))));
    storePointers(g, slot, ptrs);
}

void DiskANNIndex::bypass(GraphMirror& g, uint32_t slot, const std::vector<uint32_t>& via,
                          const std::vector<uint32_t>& from) {
    const auto limit = static_cast<size_t>(config.maxDegree * kSlack);
    for (uint32_t n : from) {
        if (n == slot || g.ptrs(n).adj == 0) continue;
        std::vector<uint32_t> list;
        list.reserve(g.neighbours(n).size() + via.size());
        for (uint32_t s : g.neighbours(n)) {
            if (s != slot) list.push_back(s);
        }
        const size_t kept = list.size();
        for (uint32_t q : via) {
            if (q == n || q == slot || !g.hasVector(q)) continue;
            if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept), q) == list.begin() + static_cast<std::ptrdiff_t>(kept)) list.push_back(q);
        }
        // The list keeps what it had; of the slot's neighbours it takes
        // those its own do not already cover, as prune chooses them.
        // Appending them all would fill lists with far nodes and spoil the
        // walks; choosing afresh from the union would drop near nodes that
        // the walks reach this node by.
        if (list.size() > kept) pruneSlots(g, n, list, kept);
        if (list.size() > limit) pruneSlots(g, n, list);
        storeNeighbours(g, n, std::move(list));
    }
}

void DiskANNIndex::leave(GraphMirror& g, uint32_t slot) {
    const std::vector<uint32_t> via = g.neighbours(slot);
    const std::vector<uint32_t> from = g.inbound(slot);
    g.setNeighbours(slot, {});
    bypass(g, slot, via, from);
    int64_t entry = registry->getConfig().entry;
    if (entry == g.idOf(slot)) {
        // Every walk starts at the entry: it must be a live node. A node
        // that led here now also leads to all this one led to.
        std::vector<uint32_t> preferred = from;
        preferred.insert(preferred.end(), via.begin(), via.end());
        entry = liveNodeOtherThan(slot, preferred);
        registry->updateEntryPoint(entry);
    }
    // Nothing led here but the slot itself (it was the entry, or out of
    // reach): the nodes it alone led to hang on the entry instead.
    const uint32_t entrySlot = entry == 0 ? GraphMirror::kNoSlot : g.find(entry);
    if (entrySlot == GraphMirror::kNoSlot || g.ptrs(entrySlot).adj == 0) return;
    std::vector<uint32_t> list = g.neighbours(entrySlot);
    const size_t kept = list.size();
    for (uint32_t x : via) {
        if (x == slot || x == entrySlot || !g.hasVector(x) || !g.inbound(x).empty()) continue;
        if (std::find(list.begin(), list.end(), x) == list.end()) list.push_back(x);
    }
    if (list.size() == kept) return;
    if (list.size() > static_cast<size_t>(config.maxDegree * kSlack)) pruneSlots(g, entrySlot, list);
    storeNeighbours(g, entrySlot, std::move(list));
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

    // A linked node that moves leaves its place first, as a removed one
    // does, and is then linked as a new one.
    if (g.ptrs(slot).adj != 0) leave(g, slot);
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
    // Not expanded until linked.
    g.setPtrs(slot, {p.raw, p.pq, 0});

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
    // A node named twice ends with its last vector.
    std::unordered_map<long, size_t> lastOf;
    for (size_t i = 0; i < items.size(); ++i) lastOf[items[i].first] = i;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!usable[i] || lastOf[items[i].first] != i) continue;
        const uint32_t slot = g.slotFor(items[i].first);
        if (unchanged(slot, prepared[i])) continue;
        if (g.ptrs(slot).adj != 0) leave(g, slot);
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
    leave(g, slot);
    storePointers(g, slot, {0, 0, 0});
    g.clearVector(slot);
    // Nothing names a removed node's payloads any more.
    registry->freePayload(old.raw);
    registry->freePayload(old.pq);
    registry->freePayload(old.adj);
}

} // namespace graph::vector
