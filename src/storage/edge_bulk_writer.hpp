#pragma once

#include <cstdint>
#include <vector>

#include "core/edge.hpp"

namespace graph::storage {

class DataManager;

// Writes the relationships of a bulk load into a graph that has none yet,
// each record once with its final chain links. Adding them one batch at a
// time rewrites every end node and the old chain heads at each batch, and
// each automatic save then writes nearly every node segment again; here
// only a few numbers per relationship are held until finish, which writes
// every relationship with its links and every end node with its heads once.
//
// The ids, links and chain order are those addEdges gives for the same
// batches in the same order: each new relationship heads its source's
// outgoing and its target's incoming chain, its next link names the head
// before it, that head's prev link names it.
//
// Only for a data manager outside any write transaction whose file and
// change registry hold no relationship, and whose relationships are all
// added through one writer until finish.
class EdgeBulkWriter {
public:
    explicit EdgeBulkWriter(const DataManager& dm);

    // What addEdges checks and announces, in its order: the read-only
    // error, the storable check, the validators (a refusal stores none of
    // the batch), then the edges get consecutive new ids, observers hear
    // onEdgesAdded and the properties are stored. The records themselves
    // wait for finish.
    void add(std::vector<Edge>& edges);

    // Stores every relationship added and the new chain heads of its end
    // nodes. An end node that no longer reads back, or that already heads a
    // chain, is an error (it would be a graph the writer was not made for).
    void finish();

    uint64_t size() const { return source_.size(); }

private:
    void storeHeads();
    void storeEdges();

    const DataManager& dm_;
    int64_t firstId_ = 0;
    // Per relationship, by id - firstId_: its ends and type, its property
    // link (record id << 8 | storage kind) and the later relationship of
    // each chain (position + 1, 0 = none). The next links are the heads as
    // they were when it was added, found again in finish.
    std::vector<uint32_t> source_;
    std::vector<uint32_t> target_;
    std::vector<uint32_t> type_;
    std::vector<uint64_t> property_;
    std::vector<uint32_t> prevOut_;
    std::vector<uint32_t> prevIn_;
    // Per node id, the relationship heading each chain so far (position + 1).
    std::vector<uint32_t> headOut_;
    std::vector<uint32_t> headIn_;
};

}  // namespace graph::storage
