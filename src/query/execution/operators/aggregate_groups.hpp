#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
//
// Keys are packed into each chunk's byte arena: a kind byte, then nulls
// nothing, booleans one byte, integers a zigzag varint, doubles their eight
// bytes as given (the first row's -0.0 or NaN comes out as it came in),
// strings a varint length and their bytes. Lists, maps, temporals,
// entities and strings of more than 4 KiB are kept whole beside the arena
// and compared as values. A key
// of a short string costs its length and two bytes instead of a value.
class AggregateGroups {
public:
    static constexpr size_t kChunkShift = 10;
    static constexpr size_t kChunkGroups = size_t{1} << kChunkShift;

    // Drops every group and sets the shape of the groups to come.
    void reset(size_t keyWidth, size_t accumulatorCount, size_t countWidth, bool entities);
    // Frees every chunk; the shape stays.
    void clear();

    size_t size() const { return size_; }
    // Bytes the groups' own storage takes; their accumulator objects aside.
    size_t memoryBytes() const;
    // A new group with these keys (keyWidth of them), no accumulators, zero
    // counts and no entities; returns its number. Pointers into earlier
    // groups stay valid.
    size_t add(const PropertyValue* const* keys);

    // Whether group's keys equal these under grouping equality: kinds
    // alike, integers and doubles apart (1 is not 1.0), 0.0 with -0.0,
    // NaN with NaN, lists and maps by their elements so.
    bool keysEqual(size_t group, const PropertyValue* const* keys) const;
    // Group's keys as values, keyWidth of them into out.
    void takeKeys(size_t group, PropertyValue* out);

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
        std::string arena;
        // Where each group's keys start in arena.
        std::vector<uint32_t> starts;
        std::vector<PropertyValue> whole;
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
    void encode(Chunk& c, const PropertyValue& value);

    std::vector<Chunk> chunks_;
    size_t size_ = 0;
    size_t keyWidth_ = 0;
    size_t accumulatorCount_ = 0;
    size_t countWidth_ = 0;
    bool entities_ = false;
};

}  // namespace graph::query::execution::operators
