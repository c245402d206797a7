#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vector/vector_metric.hpp"

namespace graph::concurrent {
class ThreadPool;
}

namespace graph::vector {

class NativeProductQuantizer;
class VectorIndexRegistry;

struct DiskANNConfig {
    uint32_t dim = 0;
    uint32_t searchListSize = 100;  // walk size of insertion; search takes max(this, 2k)
    uint32_t maxDegree = 64;        // neighbours kept by prune; re-pruned past 1.2x
    float alpha = 1.2f;
    uint64_t trainThreshold = 2000;
    std::string metric = "L2";      // "L2", "IP" or "Cosine", any case
};

// A DiskANN proximity graph over one vector index. Nothing of the graph is
// held in memory: vectors, codes and neighbour lists are read and written
// through the registry, walks start from the registry's entry node.
//
// Distances are floats, smaller nearer, kNoDistance for a node without a
// stored vector. A walk prices nodes by their PQ codes once a quantizer is
// trained (the table is in the index metric: squared Euclidean or negated
// inner product), otherwise by their stored vectors; search re-ranks the
// candidates exactly.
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
    // zero one throws std::runtime_error.
    void insert(int64_t id, const std::vector<float>& vector);
    // Stores every vector first, then links the nodes in runs no longer
    // than the graph they link into, merging back edges once per neighbour
    // and run.
    void batchInsert(const std::vector<std::pair<long, std::vector<float>>>& items);
    // Tombstones the node; when it was the entry, a live node takes over.
    void remove(int64_t id);

    // --- Search and training ---
    // At most k (node id, distance) pairs, ascending. Throws
    // std::runtime_error for a query whose length is not dim, or a zero
    // query on a Cosine index.
    Candidates search(const std::vector<float>& query, uint64_t k) const;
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
    // The vector as the index stores it: checked for length (false when it
    // does not fit) and normalised for Cosine.
    bool prepare(std::vector<float>& vector) const;
    std::vector<float> storedVector(int64_t rawHead) const;
    Table tableFor(const std::vector<float>& query, concurrent::ThreadPool* tablePool) const;
    bool unchanged(int64_t id, const std::vector<float>& vector) const;
    // Auto-training that never loses the vector being inserted.
    void trainQuietly(const std::vector<std::vector<float>>& samples);
    int64_t liveNodeOtherThan(int64_t removed, const std::vector<int64_t>& preferred) const;

    std::shared_ptr<VectorIndexRegistry> registry;
    DiskANNConfig config;
    MetricKind metric;
    std::unique_ptr<NativeProductQuantizer> quantizer;
    concurrent::ThreadPool* pool = nullptr;  // not owned
    uint64_t insertCount = 0;
};

} // namespace graph::vector
