/*
 * Cuts a vector into M equal slices, learns K centroids for each slice position by k-means, and
 * stores the index of the nearest centroid in place of the slice. The codebooks must be filled, by
 * training or by reading a stored record, before vectors are encoded or query tables built. A
 * query becomes an M by K table, so the distance to a stored code can be estimated by adding M
 * entries. The byte form is assembled by shifts and so does not depend on the machine's byte
 * order.
 */
#include "vector/product_quantizer.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "util/thread_pool.hpp"
#include "vector/kmeans.hpp"
#include "vector/vector_metric.hpp"

namespace graph::vector {

namespace {

// Three 8-byte integers and the one-byte trained flag: 3 * 8 + 1.
constexpr size_t kHeaderBytes = 25;
constexpr uint64_t kIterations = 15;

void putU64(std::string& out, uint64_t v) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// The caller must have checked that 8 bytes exist from at. The cast through uint8_t matters where
// char is signed: byte 0xFF would otherwise widen to a value with all upper bits set and spoil the
// OR.
uint64_t getU64(std::string_view in, size_t at) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + b])) << (8 * b);
    return v;
}

} // namespace

// The initialisers run before the body can throw, so M 0 is caught in the subDim expression to
// avoid a division by zero. Dim 128 with M 16 gives subDim 8.
NativeProductQuantizer::NativeProductQuantizer(uint64_t dim_, uint64_t M_, uint64_t K_)
    : dim(dim_), M(M_), subDim(M_ == 0 ? 0 : dim_ / M_), K(K_) {
    if (M == 0 || dim % M != 0) throw std::invalid_argument("Dimension must be divisible by number of subspaces");
}

uint64_t NativeProductQuantizer::subspacesFor(uint64_t dim) {
    // For dim 100 the search starts at 12, rejects 12 and 11, and stops at 10. A dim below 16
    // starts at 1, which divides everything.
    uint64_t m = std::max<uint64_t>(1, dim / 8);
    while (m > 1 && dim % m != 0) --m;
    return m;
}

void NativeProductQuantizer::trainSubspace(uint64_t m, const std::vector<std::vector<float>>& samples,
                                           concurrent::ThreadPool* pool) {
    // As M divides dim, a nonzero dim fails this test just when m is M or more.
    if (dim < (m + 1) * subDim) throw std::runtime_error("PQ Subspace offset out of bounds");
    std::vector<std::vector<float>> slices;
    slices.reserve(samples.size());
    for (const auto& sample : samples) {
        // Checked before slicing, because the iterator offsets below assume dim components.
        if (sample.size() != dim) throw std::runtime_error("Training vector dimension mismatch");
        slices.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(m * subDim),
                            sample.begin() + static_cast<std::ptrdiff_t>((m + 1) * subDim));
    }
    // The caller has ruled out empty samples, so the book gets K centroids, the count over which
    // encode and table loop.
    codebooks[m] = KMeans::run(slices, K, kIterations, pool);
}

void NativeProductQuantizer::train(const std::vector<std::vector<float>>& samples, concurrent::ThreadPool* pool) {
    if (samples.empty()) return;
    // The outer vector gets its full size before the work is shared out, so that each task writes
    // its own element and no lock is needed.
    codebooks.assign(M, {});
    if (pool != nullptr && pool->getThreadCount() > 1) {
        // The threads are spent on whole subspaces, so k-means gets no pool here. The serial
        // branch has no pool or a single thread, where k-means does not chunk either, so the
        // codebooks do not vary with the thread count.
        pool->parallelFor(0, M, [&](unsigned long m) { trainSubspace(m, samples, nullptr); });
    } else {
        for (uint64_t m = 0; m < M; ++m) trainSubspace(m, samples, pool);
    }
    // Set last: an exception during training leaves the flag as it was.
    trained = true;
}

std::vector<uint8_t> NativeProductQuantizer::encode(const std::vector<float>& vector, concurrent::ThreadPool*) const {
    if (!trained) throw std::runtime_error("PQ not trained");
    if (vector.size() != dim) throw std::runtime_error("Encode vector dimension mismatch");
    std::vector<uint8_t> code(M, 0);
    for (uint64_t m = 0; m < M; ++m) {
        const float* slice = vector.data() + m * subDim;
        uint64_t best = 0;
        float bestDistance = kNoDistance;
        for (uint64_t c = 0; c < K; ++c) {
            const float d = VectorMetric::computeL2Sqr(slice, codebooks[m][c].data(), subDim);
            // The strict comparison gives a tie to the lower index. If no distance beats the
            // starting value, the code stays 0.
            if (d < bestDistance) {
                best = c;
                bestDistance = d;
            }
        }
        // One byte holds indexes 0 to 255, hence the limit of 256 centroids.
        code[m] = static_cast<uint8_t>(best);
    }
    return code;
}

std::vector<float> NativeProductQuantizer::table(const std::vector<float>& query, concurrent::ThreadPool* pool,
                                                 bool innerProduct) const {
    // Unlike encode, a longer query is accepted and its components past dim are ignored.
    if (query.size() < dim) throw std::runtime_error("Query vector dimension mismatch");
    std::vector<float> out(M * K, 0.0f);
    // Row m fills entries m * K up to (m + 1) * K, so rows can run in parallel without a lock.
    // With K 256, subspace 2 and centroid 5 land at entry 517.
    auto row = [&](unsigned long m) {
        const float* slice = query.data() + m * subDim;
        for (uint64_t c = 0; c < K; ++c) {
            const float* centroid = codebooks[m][c].data();
            out[m * K + c] = innerProduct ? VectorMetric::computeNegatedInnerProduct(slice, centroid, subDim)
                                          : VectorMetric::computeL2Sqr(slice, centroid, subDim);
        }
    };
    if (pool != nullptr && pool->getThreadCount() > 1 && M > 32) {
        pool->parallelFor(0, M, row);
    } else {
        for (uint64_t m = 0; m < M; ++m) row(m);
    }
    return out;
}

std::vector<float> NativeProductQuantizer::computeDistanceTable(const std::vector<float>& query,
                                                                concurrent::ThreadPool* pool) const {
    return table(query, pool, false);
}

std::vector<float> NativeProductQuantizer::computeInnerProductTable(const std::vector<float>& query,
                                                                    concurrent::ThreadPool* pool) const {
    return table(query, pool, true);
}

std::string NativeProductQuantizer::serialize() const {
    std::string out;
    // M books of K centroids with subDim floats come to K * dim floats. Dim 128 with K 256 takes
    // 25 + 131072 bytes.
    out.reserve(kHeaderBytes + (trained ? 4 * K * dim : 0));
    putU64(out, dim);
    putU64(out, M);
    putU64(out, K);
    out.push_back(trained ? 1 : 0);
    if (!trained) return out;
    for (const auto& book : codebooks) {
        for (const auto& centroid : book) {
            for (float f : centroid) {
                const uint32_t bits = std::bit_cast<uint32_t>(f);
                for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
            }
        }
    }
    return out;
}

std::unique_ptr<NativeProductQuantizer> NativeProductQuantizer::deserialize(std::string_view bytes) {
    if (bytes.size() < kHeaderBytes) {
        throw std::runtime_error("Vector codebook record is corrupt: " + std::to_string(bytes.size()) +
                                 " bytes is shorter than its header.");
    }
    const uint64_t dim = getU64(bytes, 0);
    const uint64_t M = getU64(bytes, 8);
    const uint64_t K = getU64(bytes, 16);
    const bool trained = bytes[24] != 0;
    if (M == 0 || dim % M != 0) throw std::invalid_argument("Dimension must be divisible by number of subspaces");
    // Every M divides 0, so for an empty vector the divisibility test sets no limit on M, and
    // neither does the length test below. Only M 1 is accepted, before M sizes the codebooks.
    if (dim == 0 && M != 1) {
        throw std::runtime_error("Vector codebook record is corrupt: " + std::to_string(M) +
                                 " subspaces of an empty vector.");
    }
    auto q = std::make_unique<NativeProductQuantizer>(dim, M, K);
    q->trained = trained;
    if (!trained) return q;
    if (K > 256) {
        throw std::runtime_error("Vector codebook record is corrupt: " + std::to_string(K) +
                                 " centroids per subspace do not fit one code byte.");
    }
    // dim and K are bounded by the record's length before they size anything.
    const uint64_t available = (bytes.size() - kHeaderBytes) / 4;
    // Dividing avoids the overflow that K * dim could suffer. With dim 8 and K 256, 2048 floats
    // pass because 2048 / 256 is 8, while 2047 give 7 and are refused. Bytes beyond the announced
    // centroids are ignored.
    if (K != 0 && dim > available / K) {
        throw std::runtime_error("Vector codebook record is corrupt: it holds fewer centroids than its header announces.");
    }
    const uint64_t subDim = q->subDim;
    size_t at = kHeaderBytes;
    q->codebooks.assign(M, std::vector<std::vector<float>>(K, std::vector<float>(subDim)));
    for (uint64_t m = 0; m < M; ++m) {
        for (uint64_t c = 0; c < K; ++c) {
            for (uint64_t j = 0; j < subDim; ++j) {
                uint32_t bits = 0;
                for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + b])) << (8 * b);
                q->codebooks[m][c][j] = std::bit_cast<float>(bits);
                at += 4;
            }
        }
    }
    return q;
}

} // namespace graph::vector
