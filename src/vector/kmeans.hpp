#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace graph::concurrent {
class ThreadPool;
}

namespace graph::vector {

// Lloyd's k-means over rows of one length (that of the first row; the
// caller guarantees the rest). Reproducible: every call seeds its own
// mt19937 with 42, draws the initial centroids with replacement and
// re-seeds empty clusters from the same sequence. With a pool of two or
// more threads and at least 256 rows the assignment step runs in chunks
// with one accumulator slot per chunk; the result then depends on the
// thread count only.
class KMeans {
public:
    // k centroids (none for empty data or k 0), at most maxIter updates.
    static std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& data, uint64_t k,
                                               uint64_t maxIter, concurrent::ThreadPool* pool);

    // A uniform integer in [0, n) for n >= 1, by the nearly divisionless
    // multiply-and-reject method on the generator's 32-bit outputs.
    static uint64_t draw(std::mt19937& generator, uint64_t n);
};

} // namespace graph::vector
