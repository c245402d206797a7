#pragma once

#include <cstdint>
#include <map>
#include <span>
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
    std::vector<uint32_t> nodeLabels_;
    std::vector<uint64_t> nodeProperty_;
    std::vector<uint32_t> headOut_;
    std::vector<uint32_t> headIn_;
    // The distinct label lists, in the order the nodes hold them.
    std::vector<std::vector<int64_t>> labelSets_;
    std::map<std::vector<int64_t>, uint32_t> labelSetIds_;
    // Per relationship, by id - firstEdge_: its ends as node positions, its
    // type, its property link and the later relationship of each chain
    // (position + 1, 0 = none). Its next links are the heads it found,
    // found again in finish.
    std::vector<uint32_t> source_;
    std::vector<uint32_t> target_;
    std::vector<uint32_t> type_;
    std::vector<uint64_t> edgeProperty_;
    std::vector<uint32_t> prevOut_;
    std::vector<uint32_t> prevIn_;
};

}  // namespace graph::storage
