#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vector/vector_index_registry.hpp"

namespace graph::vector {

// The in-memory image of one index's graph: for every node the registry
// knows (and every node a neighbour list names) a dense slot holding its
// pointer record, its stored vector in its stored BFloat16 bits (half the
// memory a walk reads, widened exactly on use), its neighbour list as slots
// and the slots whose lists name it (so that a node leaving the graph can
// hand its neighbours to every node that led to it). The registry stays the
// stored truth; the index writes both and walks the image, so a walk reads
// no storage.
//
// Slots are never given back: a removed node keeps its slot with an
// all-zero record. Not synchronised: writers are serialised by the caller
// and never run beside readers, as for the index itself.
class GraphMirror {
public:
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    explicit GraphMirror(uint32_t dim) : dim(dim) {}

    // Fills the image from the registry's node map and payloads.
    void load(VectorIndexRegistry& registry);

    uint32_t find(int64_t id) const;
    uint32_t slotFor(int64_t id);
    uint32_t size() const { return static_cast<uint32_t>(ids.size()); }
    int64_t idOf(uint32_t slot) const { return ids[slot]; }

    const VectorBlobPtrs& ptrs(uint32_t slot) const { return pointers[slot]; }
    void setPtrs(uint32_t slot, const VectorBlobPtrs& p) { pointers[slot] = p; }
    // A stored vector of dim components (the raw pointer alone is not
    // enough: a damaged payload of another length never takes part).
    bool hasVector(uint32_t slot) const { return present[slot] != 0; }
    const uint16_t* vector(uint32_t slot) const { return vectors.data() + static_cast<size_t>(slot) * dim; }
    std::vector<float> widened(uint32_t slot) const;
    void setVector(uint32_t slot, const std::vector<BFloat16>& stored);
    void clearVector(uint32_t slot) { present[slot] = 0; }

    const std::vector<uint32_t>& neighbours(uint32_t slot) const { return adjacency[slot]; }
    // Replaces the slot's list, repeats dropped, and keeps every inbound
    // list in step; returns the list as kept.
    const std::vector<uint32_t>& setNeighbours(uint32_t slot, std::vector<uint32_t> list);
    // The slots whose lists name this one, once each, in no fixed order.
    const std::vector<uint32_t>& inbound(uint32_t slot) const { return inbound_[slot]; }
    std::vector<int64_t> neighbourIds(uint32_t slot) const;
    void setNeighbourIds(uint32_t slot, const std::vector<int64_t>& list);

private:
    uint32_t dim;
    std::unordered_map<int64_t, uint32_t> slots;
    std::vector<int64_t> ids;
    std::vector<VectorBlobPtrs> pointers;
    std::vector<uint8_t> present;
    std::vector<uint16_t> vectors;  // dim BFloat16 bit patterns per slot
    std::vector<std::vector<uint32_t>> adjacency;
    std::vector<std::vector<uint32_t>> inbound_;
    // Scratch of setNeighbours: a slot is marked when its mark equals epoch.
    std::vector<uint32_t> marks;
    uint32_t epoch = 0;
    uint32_t nextEpoch();
};

} // namespace graph::vector
