#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/execution/operators/aggregate_accumulators.hpp"
#include "query/execution/record.hpp"

namespace graph::query::execution::operators {

// The groups of one aggregation run, numbered in order of first appearance.
// Per group: one key value per grouping item, the accumulators of the
// aggregate items (a count of rows or values as a plain integer, any other
// as an accumulator object) and, only where some grouping item is a bare
// variable, the node or edge that item bound.
//
// Groups live in chunks of a fixed count, each chunk's slots allocated once
// and flat: adding a group never moves or copies the groups before it (a
// million groups never hold two copies of the store), a group costs no
// allocation of its own besides its accumulators, and a chunk that has been
// read out can be freed while later ones are still read.
class AggregateGroups {
public:
    static constexpr size_t kChunkShift = 10;
    static constexpr size_t kChunkGroups = size_t{1} << kChunkShift;

    // Drops every group and sets the shape of the groups to come.
    void reset(size_t keyWidth, size_t accumulatorCount, size_t countWidth, bool entities);
    // Frees every chunk; the shape stays.
    void clear();

    size_t size() const { return size_; }
    // A new group with null keys, no accumulators, zero counts and no
    // entities; returns its number. Pointers into earlier groups stay valid.
    size_t add();

    PropertyValue* keys(size_t group) { return slot(chunk(group).keys, group, keyWidth_); }
    const PropertyValue* keys(size_t group) const {
        return &chunks_[group >> kChunkShift].keys[(group & (kChunkGroups - 1)) * keyWidth_];
    }
    std::unique_ptr<AggregateAccumulator>* accumulators(size_t group) {
        return slot(chunk(group).accumulators, group, accumulatorCount_);
    }
    int64_t* counts(size_t group) { return slot(chunk(group).counts, group, countWidth_); }
    // Null unless the store was reset with entities.
    Record::SharedNode* nodes(size_t group) { return entities_ ? slot(chunk(group).nodes, group, keyWidth_) : nullptr; }
    Record::SharedEdge* edges(size_t group) { return entities_ ? slot(chunk(group).edges, group, keyWidth_) : nullptr; }

    // Frees the chunk holding group; no group of that chunk may be read
    // again.
    void releaseChunkOf(size_t group);

private:
    struct Chunk {
        std::vector<PropertyValue> keys;
        std::vector<std::unique_ptr<AggregateAccumulator>> accumulators;
        std::vector<int64_t> counts;
        std::vector<Record::SharedNode> nodes;
        std::vector<Record::SharedEdge> edges;
    };
    Chunk& chunk(size_t group) { return chunks_[group >> kChunkShift]; }
    template <class T>
    static T* slot(std::vector<T>& list, size_t group, size_t width) {
        return list.data() + (group & (kChunkGroups - 1)) * width;
    }

    std::vector<Chunk> chunks_;
    size_t size_ = 0;
    size_t keyWidth_ = 0;
    size_t accumulatorCount_ = 0;
    size_t countWidth_ = 0;
    bool entities_ = false;
};

}  // namespace graph::query::execution::operators
