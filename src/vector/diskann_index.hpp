#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vector/vector_metric.hpp"

namespace graph::concurrent {
class ThreadPool;
}

namespace graph::vector {

class GraphMirror;
class NativeProductQuantizer;
class VectorIndexRegistry;
struct VectorBlobPtrs;

struct DiskANNConfig {
    uint32_t dim = 0;
    uint32_t searchListSize = 100;  // walk size of insertion
    uint32_t searchBreadth = 150;   // walk size of search unless asked otherwise; at least 2k
    uint32_t maxDegree = 64;        // neighbours kept by prune; re-pruned past 1.2x
    float alpha = 1.2f;
    uint64_t trainThreshold = 2000;
    std::string metric = "L2";      // "L2", "IP" or "Cosine", any case
};

// A DiskANN proximity graph over one vector index. Vectors, codes and
// neighbour lists are stored through the registry; walks start from the
// registry's entry node.
//
// The graph walks of insertion and search run over an in-memory image of
// the stored vectors and lists (GraphMirror), loaded from the registry on
// first use and written together with it, so a walk reads no storage and
// prices nodes by their stored vectors; search re-ranks its candidates with
// the exact metric kernel. The primitives below (distRaw, distPQ,
// greedySearch, prune) still read the registry itself.
//
// Distances are floats, smaller nearer, kNoDistance for a node without a
// stored vector.
//
// No lock of its own: insert, batchInsert, remove and train run one at a
// time and never beside a search of the same index (the manager's lock and
// the transaction gate see to it); searches may run concurrently.
class DiskANNIndex {
public:
    using Table = std::vector<float>;
    using Candidates = std::vector<std::pair<int64_t, float>>;

    // Throws std::runtime_error for an unknown metric name.
    DiskANNIndex(std::shared_ptr<VectorIndexRegistry> registry, DiskANNConfig config);
    ~DiskANNIndex();

    void setThreadPool(concurrent::ThreadPool* pool) { this->pool = pool; }
    const DiskANNConfig& getConfig() const { return config; }
    MetricKind getMetric() const { return metric; }
    const std::shared_ptr<VectorIndexRegistry>& getRegistry() const { return registry; }
    bool isPQTrained() const;
    uint64_t size() const { return insertCount; }

    // --- Insertion and removal ---
    // A vector of the wrong length is logged and skipped; an unchanged
    // vector of a linked node is skipped. Cosine vectors are normalised; a
    // zero one throws std::runtime_error. A re-inserted node leaves its old
    // place as a removed one does and is linked afresh; its payloads are
    // rewritten in place.
    void insert(int64_t id, const std::vector<float>& vector);
    // Stores every vector first, then links the nodes in runs no longer
    // than the graph they link into, merging back edges once per neighbour
    // and run.
    void batchInsert(const std::vector<std::pair<long, std::vector<float>>>& items);
    // Tombstones the node and releases its payloads; the nodes that led to
    // it lead on to its neighbours, and when it was the entry, a live node
    // takes over.
    void remove(int64_t id);

    // --- Search and training ---
    // At most k (node id, distance) pairs, ascending. The walk keeps the
    // best max(breadth, 2k) nodes, breadth 0 meaning searchBreadth: a wider
    // walk finds more of the true neighbours and takes longer. Throws
    // std::runtime_error for a query whose length is not dim, one holding
    // NaN or an infinity, or a zero query on a Cosine index.
    Candidates search(const std::vector<float>& query, uint64_t k, uint64_t breadth = 0) const;
    std::vector<std::vector<float>> sampleVectors(uint64_t n) const;
    // Builds, stores and installs a new quantizer, then re-encodes the nodes
    // coded under the old one. Samples of the wrong length are left out.
    // On failure the previous quantizer stays.
    void train(const std::vector<std::vector<float>>& samples);

    // --- Graph primitives ---
    float distRaw(const std::vector<float>& query, int64_t id) const;
    static float distRaw(const std::vector<float>& a, const std::vector<float>& b);
    float distPQ(const Table& table, int64_t id) const;
    float computeDistance(const std::vector<float>& query, int64_t id) const;
    float computeDistance(const std::vector<float>& query, const Table& table, int64_t id) const;
    Candidates greedySearch(const std::vector<float>& query, int64_t entry, uint64_t listSize,
                            const Table& table) const;
    void prune(int64_t p, std::vector<int64_t>& list) const;

private:
    struct Scored {
        float distance;
        int64_t id;
        uint32_t slot;
    };

    // The vector as the index stores it: checked for length (false when it
    // does not fit) and normalised for Cosine.
    bool prepare(std::vector<float>& vector) const;
    std::vector<float> storedVector(int64_t rawHead) const;
    bool unchanged(uint32_t slot, const std::vector<float>& vector) const;
    // Auto-training that never loses the vector being inserted.
    void trainQuietly(const std::vector<std::vector<float>>& samples);
    int64_t liveNodeOtherThan(uint32_t removed, const std::vector<uint32_t>& preferred) const;

    // The image, loaded on first use.
    GraphMirror& graph() const;
    // The walk of greedySearch over the image: the listSize best slots
    // seen, ascending by (distance, id).
    std::vector<Scored> walk(const GraphMirror& g, const float* query, uint32_t entry, uint64_t listSize) const;
    // prune over the image; the first kept ids of the list are selected as
    // they are, the rest tried against them. A candidate that no node but p
    // leads to is never dropped.
    void pruneSlots(const GraphMirror& g, uint32_t p, std::vector<uint32_t>& list, size_t kept = 0) const;
    // Stores the slot's vector and codes (rewriting its old payloads) and
    // puts the vector into the image; the pointer record is left to the
    // caller. Returns {raw, pq, old adj}.
    VectorBlobPtrs storeVector(GraphMirror& g, uint32_t slot, const std::vector<float>& vector);
    // Stores the slot's neighbour list (in place when it has one) and its
    // pointer record when the list's head is new.
    void storeNeighbours(GraphMirror& g, uint32_t slot, std::vector<uint32_t> list);
    void storePointers(GraphMirror& g, uint32_t slot, const VectorBlobPtrs& ptrs);
    // Gives a node stored by storeVector its neighbour list and pointer
    // record; ptrs.adj is its former list, rewritten in place, or 0.
    void link(GraphMirror& g, uint32_t slot, VectorBlobPtrs ptrs, std::vector<uint32_t> neighbours);
    // Takes the slot out of the paths through it: every node whose list
    // named it (from) chooses its list again from its own and the slot's
    // former neighbours (via), so that what was reachable through the slot
    // stays reachable without it.
    void bypass(GraphMirror& g, uint32_t slot, const std::vector<uint32_t>& via, const std::vector<uint32_t>& from);
    // The slot leaves the graph: its list is emptied, the nodes that led to
    // it are bypassed, and when it was the entry a live node takes over.
    // Its vector and pointer record stay for the caller to change.
    void leave(GraphMirror& g, uint32_t slot);

    std::shared_ptr<VectorIndexRegistry> registry;
    DiskANNConfig config;
    MetricKind metric;
    std::unique_ptr<NativeProductQuantizer> quantizer;
    concurrent::ThreadPool* pool = nullptr;  // not owned
    uint64_t insertCount = 0;
    mutable std::mutex mirrorLock;  // guards the loading of mirror
    mutable std::unique_ptr<GraphMirror> mirror;
    struct WalkScratch;
    mutable std::mutex scratchLock;  // guards spareScratch
    mutable std::vector<std::unique_ptr<WalkScratch>> spareScratch;
};

} // namespace graph::vector
