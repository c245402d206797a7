#include "query/execution/operators/aggregate_groups.hpp"

namespace graph::query::execution::operators {

void AggregateGroups::reset(size_t keyWidth, size_t accumulatorCount, size_t countWidth, bool entities) {
    clear();
    keyWidth_ = keyWidth;
    accumulatorCount_ = accumulatorCount;
    countWidth_ = countWidth;
    entities_ = entities;
}

void AggregateGroups::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
}

size_t AggregateGroups::add() {
    if ((size_ & (kChunkGroups - 1)) == 0) {
        Chunk& fresh = chunks_.emplace_back();
        // Sized once: the slots of a chunk never move.
        fresh.keys.reserve(kChunkGroups * keyWidth_);
        fresh.accumulators.reserve(kChunkGroups * accumulatorCount_);
        fresh.counts.reserve(kChunkGroups * countWidth_);
        if (entities_) {
            fresh.nodes.reserve(kChunkGroups * keyWidth_);
            fresh.edges.reserve(kChunkGroups * keyWidth_);
        }
    }
    Chunk& last = chunks_.back();
    last.keys.resize(last.keys.size() + keyWidth_);
    last.accumulators.resize(last.accumulators.size() + accumulatorCount_);
    last.counts.resize(last.counts.size() + countWidth_);
    if (entities_) {
        last.nodes.resize(last.nodes.size() + keyWidth_);
        last.edges.resize(last.edges.size() + keyWidth_);
    }
    return size_++;
}

void AggregateGroups::releaseChunkOf(size_t group) {
    chunk(group) = Chunk();
}

}  // namespace graph::query::execution::operators
