/*
 * Groups vectors into k clusters by repeated passes: each point goes to its nearest centroid, then
 * each centroid with points moves to their mean. Sums gather in accumulators, one per chunk when a
 * thread pool is used, and are merged into the first before the update. Passes end when no point
 * changes cluster or maxIter is reached. Random choices come from one generator with a fixed seed,
 * used on the calling thread, so their sequence repeats.
 */
#include "vector/kmeans.hpp"

#include <atomic>

#include "util/thread_pool.hpp"
#include "vector/vector_metric.hpp"

namespace graph::vector {

namespace {

constexpr uint64_t kTwo32 = 1ULL << 32;

// Scales a 32-bit draw to 0..n-1 by taking the high half of the product. Products whose low half
// is below 2^32 mod n are drawn again, so each result has equally many draws behind it; for n = 10
// that threshold is 6. The threshold is less than n, so the modulo is needed only when low < n.
uint64_t draw32(std::mt19937& generator, uint64_t n) {
    uint64_t m = static_cast<uint64_t>(generator()) * n;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < n) {
        const uint32_t threshold = static_cast<uint32_t>((kTwo32 - n) % n);
        while (low < threshold) {
            m = static_cast<uint64_t>(generator()) * n;
            low = static_cast<uint32_t>(m);
        }
    }
    return m >> 32;
}

// Per-centroid sums and counts of one assignment pass.
struct Accumulator {
    std::vector<std::vector<float>> sums;
    std::vector<uint64_t> counts;

    Accumulator(uint64_t k, size_t dim) : sums(k, std::vector<float>(dim, 0.0f)), counts(k, 0) {}

    void add(uint64_t c, const std::vector<float>& p) {
        for (size_t j = 0; j < p.size() && j < sums[c].size(); ++j) sums[c][j] += p[j];
        ++counts[c];
    }
    void clear() {
        for (auto& s : sums) std::fill(s.begin(), s.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
    }
};

// Only a smaller distance replaces the best, so ties go to the lower index.
uint64_t nearest(const std::vector<float>& p, const std::vector<std::vector<float>>& centroids, size_t dim) {
    uint64_t best = 0;
    float bestDistance = kNoDistance;
    for (uint64_t c = 0; c < centroids.size(); ++c) {
        const float d = VectorMetric::computeL2Sqr(p.data(), centroids[c].data(), dim);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

} // namespace

uint64_t KMeans::draw(std::mt19937& generator, uint64_t n) {
    if (n == kTwo32) return generator();
    if (n < kTwo32) return draw32(generator, n);
    // Counts the values the high word can take: n = 2^32 + 5 gives 2. A high word of 1 then
    // accepts only low words 0 to 4, and anything above is drawn again whole.
    const uint64_t highCount = ((n - 1) >> 32) + 1;
    while (true) {
        const uint64_t high = draw32(generator, highCount);
        const uint64_t value = (high << 32) + generator();
        if (value <= n - 1 && (value >> 32) == high) return value;
    }
}

std::vector<std::vector<float>> KMeans::run(const std::vector<std::vector<float>>& data, uint64_t k,
                                            uint64_t maxIter, concurrent::ThreadPool* pool) {
    if (data.empty() || k == 0) return {};
    const uint64_t n = data.size();
    const size_t dim = data[0].size();
    std::vector<std::vector<float>> centroids(k, std::vector<float>(dim, 0.0f));
    std::vector<int32_t> assignment(n, 0);

    std::mt19937 generator(42);
    // Points are drawn with repeats, so k may exceed n. Of two equal centroids the lower index
    // wins each tie; the other stays empty and is drawn again in the update.
    for (uint64_t i = 0; i < k; ++i) centroids[i] = data[draw(generator, n)];

    const bool parallel = pool != nullptr && pool->getThreadCount() > 1 && n > 255;
    const uint64_t slots = parallel ? pool->getThreadCount() : 1;
    std::vector<Accumulator> accumulators(slots, Accumulator(k, dim));
    Accumulator& merged = accumulators[0];

    for (uint64_t iteration = 0; iteration < maxIter; ++iteration) {
        std::atomic<bool> changed{false};
        if (!parallel) {
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t best = nearest(data[i], centroids, dim);
                if (static_cast<int32_t>(best) != assignment[i]) {
                    changed = true;
                    assignment[i] = static_cast<int32_t>(best);
                }
                merged.add(best, data[i]);
            }
        } else {
            const uint64_t chunks = std::min<uint64_t>(slots, n);
            const uint64_t q = n / chunks;
            const uint64_t r = n % chunks;
            pool->parallelFor(0, chunks, [&](unsigned long chunk) {
                // The first r chunks take one extra point: n = 1000 over 3 chunks gives 0..333,
                // 334..666 and 667..999. The ranges do not overlap, so threads write assignment
                // without a lock.
                const uint64_t first = chunk * q + std::min<uint64_t>(chunk, r);
                const uint64_t last = first + q + (chunk < r ? 1 : 0);
                Accumulator& slot = accumulators[chunk];
                for (uint64_t i = first; i < last; ++i) {
                    const uint64_t best = nearest(data[i], centroids, dim);
                    if (static_cast<int32_t>(best) != assignment[i]) {
                        changed.store(true, std::memory_order_relaxed);
                        assignment[i] = static_cast<int32_t>(best);
                    }
                    slot.add(best, data[i]);
                }
            });
            // Slot 0 doubles as the merged total: adding the others to it
            // in slot order is the same as merging all into zeros.
            for (uint64_t s = 1; s < slots; ++s) {
                for (uint64_t c = 0; c < k; ++c) {
                    merged.counts[c] += accumulators[s].counts[c];
                    // Float addition depends on order, so another thread count may round the sums
                    // differently.
                    for (size_t j = 0; j < dim; ++j) merged.sums[c][j] += accumulators[s].sums[c][j];
                }
            }
        }
        if (!changed.load()) break;
        for (uint64_t c = 0; c < k; ++c) {
            if (merged.counts[c] > 0) {
                const float inv = 1.0f / static_cast<float>(merged.counts[c]);
                for (size_t j = 0; j < dim; ++j) centroids[c][j] = merged.sums[c][j] * inv;
            } else {
                // An empty cluster has no mean to take and restarts at a random point.
                centroids[c] = data[draw(generator, n)];
            }
        }
        // Slot 0 holds the merged totals by now and must start the next pass from zero like the
        // rest.
        for (auto& a : accumulators) a.clear();
    }
    return centroids;
}

} // namespace graph::vector
