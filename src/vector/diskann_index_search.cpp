#include <algorithm>
#include <chrono>
#include <limits>

#include "util/logger.hpp"
#include "util/thread_pool.hpp"
#include "vector/diskann_index.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::vector {

namespace {

// Candidate loops go to the pool only past this many candidates.
constexpr size_t kParallelCandidates = 16;

} // namespace

bool DiskANNIndex::prepare(std::vector<float>& vector) const {
    if (vector.size() != config.dim) return false;
    if (metric == MetricKind::Cosine && !VectorMetric::normalize(vector)) {
        throw std::runtime_error("A Cosine vector index cannot take a zero vector.");
    }
    return true;
}

DiskANNIndex::Table DiskANNIndex::tableFor(const std::vector<float>& query, concurrent::ThreadPool* tablePool) const {
    if (!isPQTrained()) return {};
    return metric == MetricKind::L2 ? quantizer->computeDistanceTable(query, tablePool)
                                    : quantizer->computeInnerProductTable(query, tablePool);
}

DiskANNIndex::Candidates DiskANNIndex::search(const std::vector<float>& query_, uint64_t k) const {
    std::vector<float> query = query_;
    if (!prepare(query)) {
        throw std::runtime_error("The query vector has " + std::to_string(query_.size()) +
                                 " components, but the vector index holds vectors of " + std::to_string(config.dim) +
                                 ".");
    }
    const int64_t entry = registry->getConfig().entry;
    if (entry == 0) return {};
    const Table table = tableFor(query, pool);
    const uint64_t doubled = k > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * k;
    const uint64_t listSize = std::max<uint64_t>(config.searchListSize, doubled);

    std::vector<int64_t> ids;
    for (const auto& [id, d] : greedySearch(query, entry, listSize, table)) ids.push_back(id);

    const size_t n = ids.size();
    std::vector<std::vector<float>> vectors(n);
    std::vector<float> distances(n, kNoDistance);
    auto load = [&](size_t i) {
        const VectorBlobPtrs p = registry->getBlobPtrs(ids[i]);
        if (p.raw != 0) vectors[i] = storedVector(p.raw);
    };
    auto measure = [&](size_t i) {
        if (vectors[i].size() == query.size() && !vectors[i].empty()) {
            distances[i] = VectorMetric::distance(metric, query.data(), vectors[i].data(), vectors[i].size());
        }
    };
    auto each = [&](auto&& body) {
        if (pool != nullptr && pool->getThreadCount() > 1 && n > kParallelCandidates) {
            const size_t chunks = std::min<size_t>(pool->getThreadCount(), n);
            const size_t q = n / chunks;
            const size_t r = n % chunks;
            pool->parallelFor(0, chunks, [&](unsigned long chunk) {
                const size_t first = chunk * q + std::min<size_t>(chunk, r);
                const size_t last = first + q + (chunk < r ? 1 : 0);
                for (size_t i = first; i < last; ++i) body(i);
            });
        } else {
            for (size_t i = 0; i < n; ++i) body(i);
        }
    };
    each(load);
    each(measure);

    Candidates out;
    for (size_t i = 0; i < n; ++i) {
        if (distances[i] < kNoDistance) out.emplace_back(ids[i], distances[i]);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second < b.second || (a.second == b.second && a.first < b.first);
    });
    if (out.size() > k) out.resize(k);
    return out;
}

std::vector<std::vector<float>> DiskANNIndex::sampleVectors(uint64_t n) const {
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
    const bool hadCodes = isPQTrained();
    quantizer = std::move(fresh);
    if (!hadCodes) return;
    // Codes of the old codebook would be priced against the new one.
    for (int64_t id : registry->getAllNodeIds(std::numeric_limits<uint64_t>::max())) {
        VectorBlobPtrs p = registry->getBlobPtrs(id);
        if (p.raw == 0 || p.pq == 0) continue;
        p.pq = registry->savePQCodes(quantizer->encode(storedVector(p.raw), nullptr));
        registry->setBlobPtrs(id, p);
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
