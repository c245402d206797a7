/*
 * Answers nearest-neighbour queries over the in-memory graph and trains the product quantizer
 * whose codes are stored beside the vectors. A query is checked, put into the index's form by
 * prepare, walked through the graph from the entry node, then ranked by exact distances. Training
 * builds and saves a new quantizer, swaps it in and re-encodes the codes already stored. Inserts
 * also use prepare, sampleVectors and trainQuietly, so a change here reaches both paths.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/logger.hpp"
#include "util/thread_pool.hpp"
#include "vector/diskann_index.hpp"
#include "vector/graph_mirror.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

// Works in place, so callers pass a copy. A wrong length comes back as false, while a zero vector
// under Cosine throws, having no direction to normalise; callers must handle both.
bool DiskANNIndex::prepare(std::vector<float>& vector) const {
    if (vector.size() != config.dim) return false;
    if (metric == MetricKind::Cosine && !VectorMetric::normalize(vector)) {
        throw std::runtime_error("A Cosine vector index cannot take a zero vector.");
    }
    return true;
}

DiskANNIndex::Candidates DiskANNIndex::search(const std::vector<float>& query_, uint64_t k, uint64_t breadth) const {
    for (size_t i = 0; i < query_.size(); ++i) {
        // A NaN component would carry into the distances, and the sort below needs comparisons
        // that form a consistent order.
        if (!std::isfinite(query_[i])) {
            throw std::runtime_error("The query vector must hold finite numbers only, but component " +
                                     std::to_string(i) + " is " + (std::isnan(query_[i]) ? "NaN" : "infinite") + ".");
        }
    }
    std::vector<float> query = query_;
    if (!prepare(query)) {
        throw std::runtime_error("The query vector has " + std::to_string(query_.size()) +
                                 " components, but the vector index holds vectors of " + std::to_string(config.dim) +
                                 ".");
    }
    const int64_t entry = registry->getConfig().entry;
    if (entry == 0) return {};
    const GraphMirror& g = graph();
    const uint32_t entrySlot = g.find(entry);
    if (entrySlot == GraphMirror::kNoSlot) return {};
    const uint64_t doubled = k > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * k;
    // Twice k is the floor, so the exact ranking has candidates to choose among: k = 50 with
    // breadth 60 gives a list of 100, k = 10 with breadth 60 keeps 60.
    const uint64_t listSize = std::max<uint64_t>(breadth == 0 ? config.searchBreadth : breadth, doubled);

    // The walk's distances only choose the candidates; each is measured
    // again with the exact kernel, as the stored vector it reads back as.
    Candidates out;
    std::vector<float> stored(config.dim);
    for (const Scored& c : walk(g, query.data(), entrySlot, listSize)) {
        // Clearing a vector only drops its flag, so the bits of such a slot may be stale.
        if (!g.hasVector(c.slot)) continue;
        const uint16_t* bits = g.vector(c.slot);
        for (size_t i = 0; i < config.dim; ++i) stored[i] = BFloat16::fromBits(bits[i]).toFloat();
        out.emplace_back(c.id, VectorMetric::distance(metric, query.data(), stored.data(), config.dim));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Equal distances fall back to the lower id, which keeps the order repeatable.
        return a.second < b.second || (a.second == b.second && a.first < b.first);
    });
    if (out.size() > k) out.resize(k);
    return out;
}

std::vector<std::vector<float>> DiskANNIndex::sampleVectors(uint64_t n) const {
    // Twice as many ids are requested because nodes without a raw vector are skipped; fewer than n
    // samples can still come back.
    const uint64_t wanted = n > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * n;
    std::vector<std::vector<float>> samples;
    for (int64_t id : registry->getAllNodeIds(wanted)) {
        if (samples.size() >= n) break;
        const VectorBlobPtrs p = registry->getBlobPtrs(id);
        if (p.raw != 0) samples.push_back(storedVector(p.raw));
    }
    return samples;
}

void DiskANNIndex::train(const std::vector<std::vector<float>>& samples_) {
    std::vector<std::vector<float>> samples;
    samples.reserve(samples_.size());
    for (const auto& s : samples_) {
        if (s.size() == config.dim) samples.push_back(s);
    }
    if (samples.empty()) return;
    const uint64_t M = NativeProductQuantizer::subspacesFor(config.dim);
    log::Log::info("Training PQ Model: Dim={}, Subspaces={}, Samples={}", config.dim, M, samples.size());
    auto fresh = std::make_unique<NativeProductQuantizer>(config.dim, M, 256);
    fresh->train(samples, pool);
    registry->saveQuantizer(*fresh);
    // Asked before the swap, since it must tell of the old quantizer. If training or saving
    // throws, that one stays in place.
    const bool hadCodes = isPQTrained();
    quantizer = std::move(fresh);
    if (!hadCodes) return;
    // Codes of the old codebook would be priced against the new one. They
    // are rewritten where they are: a new chain for each would leave the
    // old ones unusable until the statement's transaction ends.
    GraphMirror& g = graph();
    for (uint32_t slot = 0; slot < g.size(); ++slot) {
        VectorBlobPtrs p = g.ptrs(slot);
        if (p.raw == 0 || p.pq == 0 || !g.hasVector(slot)) continue;
        const int64_t head = registry->rewritePQCodes(p.pq, quantizer->encode(g.widened(slot), nullptr));
        // An unchanged head means the pointer record still holds, so nothing needs writing.
        if (head == p.pq) continue;
        p.pq = head;
        storePointers(g, slot, p);
    }
}

void DiskANNIndex::trainQuietly(const std::vector<std::vector<float>>& samples) {
    try {
        train(samples);
    } catch (const std::exception& e) {
        log::Log::warn("Vector index training failed, vectors are stored without codes: {}", e.what());
    }
}

} // namespace graph::vector
