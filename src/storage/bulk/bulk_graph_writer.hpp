#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"

namespace graph::storage {

class DataManager;

// Writes the nodes and relationships of a bulk load into an empty graph,
// each record once, with its final chain links. Adding relationships a
// batch at a time rewrites every end node and the old chain heads at each
// batch, and each automatic save then writes nearly every node segment
// again; here a few numbers per node and per relationship are held until
// finish, which writes every node with its chain heads and every
// relationship with its links, all of them new slots.
//
// Ids, labels, property records, links and chain order are those addNodes
// and addEdges give for the same batches in the same order: each new
// relationship heads its source's outgoing and its target's incoming chain,
// its next link names the head before it, that head's prev link names it.
//
// Only for a data manager outside any write transaction whose file and
// change registry hold no node and no relationship, and whose nodes and
// relationships are all added through one writer until finish. Nothing
// reads the records back before finish.
class BulkGraphWriter {
public:
    explicit BulkGraphWriter(const DataManager& dm);

    // What addNodes / addEdges check and announce, in their order: the
    // read-only error, the storable check, the validators (a refusal stores
    // none of the batch), then consecutive new ids, onNodesAdded /
    // onEdgesAdded and the properties stored. The records wait for finish.
    // A relationship's ends must be nodes added here.
    void addNodes(std::vector<Node>& nodes);
    void addEdges(std::vector<Edge>& edges);

    // Stores every node and relationship added.
    void finish();

private:
    // A growing array in fixed blocks: no copy as it grows, so its peak is
    // what it holds, not twice that.
    template <class T>
    class Blocks {
    public:
        void push_back(T value) {
            if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
            blocks_.back()[size_ % kBlock] = value;
            ++size_;
        }
        T& operator[](size_t at) { return blocks_[at / kBlock][at % kBlock]; }
        size_t size() const { return size_; }

    private:
        static constexpr size_t kBlock = size_t{1} << 16;
        std::vector<std::unique_ptr<T[]>> blocks_;
        size_t size_ = 0;
    };

    size_t nodeCount() const { return nodeLabels_.size(); }
    size_t edgeCount() const { return source_.size(); }
    uint32_t labelSet(std::span<const int64_t> labels);
    void storeNodes();
    void storeEdges();

    const DataManager& dm_;
    int64_t firstNode_ = 0;
    int64_t firstEdge_ = 0;
    // Per node, by id - firstNode_: its label set, its property link
    // (record id << 8 | storage kind) and the relationship heading each of
    // its chains (position + 1, 0 = none).
    Blocks<uint32_t> nodeLabels_;
    Blocks<uint64_t> nodeProperty_;
    Blocks<uint32_t> headOut_;
    Blocks<uint32_t> headIn_;
    // The distinct label lists, in the order the nodes hold them.
    std::vector<std::vector<int64_t>> labelSets_;
    std::map<std::vector<int64_t>, uint32_t> labelSetIds_;
    // Per relationship, by id - firstEdge_: its ends as node positions, its
    // type and the later relationship of each chain (position + 1, 0 =
    // none). Its next links are the heads it found, found again in finish.
    // Property links only for those that have one, in position order.
    Blocks<uint32_t> source_;
    Blocks<uint32_t> target_;
    Blocks<uint32_t> type_;
    Blocks<uint32_t> prevOut_;
    Blocks<uint32_t> prevIn_;
    std::vector<std::pair<uint32_t, uint64_t>> edgeProperty_;
};

}  // namespace graph::storage
