/*
 * Keeps the graph image in arrays indexed by slot, with a hash map from id to slot. slotFor grows
 * all the arrays together, so a slot below size() is valid in each of them. Neighbour lists change
 * through setNeighbours, which updates the inbound lists in the same call, and load fills the
 * image through these same methods.
 */
#include "vector/graph_mirror.hpp"

#include <algorithm>
#include <limits>

namespace graph::vector {

uint32_t GraphMirror::find(int64_t id) const {
    const auto it = slots.find(id);
    return it == slots.end() ? kNoSlot : it->second;
}

// Growing may move the arrays, so a pointer from vector() or a reference from ptrs() or
// neighbours() must not be kept across a call that adds an id.
uint32_t GraphMirror::slotFor(int64_t id) {
    const auto [it, added] = slots.try_emplace(id, static_cast<uint32_t>(ids.size()));
    if (added) {
        ids.push_back(id);
        pointers.emplace_back();
        present.push_back(0);
        vectors.resize(vectors.size() + dim);
        adjacency.emplace_back();
        inbound_.emplace_back();
        marks.push_back(0);
    }
    return it->second;
}

void GraphMirror::setVector(uint32_t slot, const std::vector<BFloat16>& stored) {
    if (stored.size() != dim) {
        present[slot] = 0;
        return;
    }
    uint16_t* at = vectors.data() + static_cast<size_t>(slot) * dim;
    for (size_t i = 0; i < dim; ++i) at[i] = stored[i].bits;
    present[slot] = 1;
}

std::vector<float> GraphMirror::widened(uint32_t slot) const {
    std::vector<float> out(dim);
    const uint16_t* at = vector(slot);
    for (size_t i = 0; i < dim; ++i) out[i] = BFloat16::fromBits(at[i]).toFloat();
    return out;
}

uint32_t GraphMirror::nextEpoch() {
    if (++epoch == 0) {
        // New slots are marked 0, so 0 cannot serve as an epoch. Once the counter wraps, old marks
        // could match again and are wiped.
        std::fill(marks.begin(), marks.end(), 0);
        epoch = 1;
    }
    return epoch;
}

// Two marking passes find the difference between the lists. With old {1, 2} and new {2, 3, 3}, the
// list becomes {2, 3}, the slot leaves the inbound list of 1 and joins that of 3, and 2 is
// untouched. Each slot named must already exist, as it indexes marks.
const std::vector<uint32_t>& GraphMirror::setNeighbours(uint32_t slot, std::vector<uint32_t> list) {
    std::vector<uint32_t>& old = adjacency[slot];
    // Marked: the new list's members, repeats dropped on the way.
    const uint32_t kept = nextEpoch();
    size_t unique = 0;
    for (uint32_t n : list) {
        if (marks[n] == kept) continue;
        marks[n] = kept;
        list[unique++] = n;
    }
    list.resize(unique);
    for (uint32_t o : old) {
        if (marks[o] == kept) continue;
        auto& from = inbound_[o];
        const auto it = std::find(from.begin(), from.end(), slot);
        if (it != from.end()) {
            *it = from.back();
            from.pop_back();
        }
    }
    const uint32_t before = nextEpoch();
    for (uint32_t o : old) marks[o] = before;
    for (uint32_t n : list) {
        if (marks[n] != before) inbound_[n].push_back(slot);
    }
    old = std::move(list);
    return old;
}

std::vector<int64_t> GraphMirror::neighbourIds(uint32_t slot) const {
    std::vector<int64_t> out;
    out.reserve(adjacency[slot].size());
    for (uint32_t s : adjacency[slot]) out.push_back(ids[s]);
    return out;
}

void GraphMirror::setNeighbourIds(uint32_t slot, const std::vector<int64_t>& list) {
    std::vector<uint32_t> translated;
    translated.reserve(list.size());
    // An id not seen before gets an empty slot here, so during load a list may name nodes whose
    // own turn comes later.
    for (int64_t id : list) translated.push_back(slotFor(id));
    setNeighbours(slot, std::move(translated));
}

void GraphMirror::load(VectorIndexRegistry& registry) {
    for (int64_t id : registry.getAllNodeIds(std::numeric_limits<uint64_t>::max())) {
        const uint32_t slot = slotFor(id);
        const VectorBlobPtrs p = registry.getBlobPtrs(id);
        pointers[slot] = p;
        if (p.raw != 0) setVector(slot, registry.loadRawVector(p.raw));
        if (p.adj != 0) setNeighbourIds(slot, registry.loadAdjacency(p.adj));
    }
}

} // namespace graph::vector
