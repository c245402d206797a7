#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace graph::concurrent {
class ThreadPool;
}

namespace graph::vector {

// Compresses vectors of dim floats into M bytes: subspace m (components
// m*subDim up to (m+1)*subDim) is replaced by the index of its nearest
// centroid among K (at most 256) of that subspace. Trained once by k-means
// per subspace; a trained quantizer never changes, so it may be read from
// several threads at once.
//
// Stored form (little-endian): dim u64, M u64, K u64, trained u8, then when
// trained the centroids subspace by subspace, centroid by centroid, each
// subDim floats: 25 + 4*K*dim bytes.
class NativeProductQuantizer {
public:
    // Throws std::invalid_argument "Dimension must be divisible by number
    // of subspaces" when M is 0 or does not divide dim.
    NativeProductQuantizer(uint64_t dim, uint64_t M, uint64_t K);

    // The number of subspaces an index uses for a dimension: the largest
    // divisor of dim not above max(1, dim / 8), so dim / 8 for multiples
    // of 8 and always a divisor.
    static uint64_t subspacesFor(uint64_t dim);

    // Fills every codebook from the samples (each must have dim components)
    // and marks the quantizer trained; no samples leave it untrained. With a
    // pool of two or more threads the subspaces train in parallel.
    void train(const std::vector<std::vector<float>>& samples, concurrent::ThreadPool* pool);
    std::vector<uint8_t> encode(const std::vector<float>& vector, concurrent::ThreadPool* pool) const;
    // M*K squared Euclidean distances of the query's subspaces to the
    // centroids; rows in parallel only above 32 subspaces.
    std::vector<float> computeDistanceTable(const std::vector<float>& query, concurrent::ThreadPool* pool) const;
    // The same layout holding negated inner products, so that summing a
    // code's entries estimates the negated inner product with the query.
    std::vector<float> computeInnerProductTable(const std::vector<float>& query,
                                                concurrent::ThreadPool* pool) const;

    std::string serialize() const;
    // Throws std::invalid_argument for M 0 or not dividing dim, and
    // std::runtime_error for a record shorter than it announces or with
    // more than 256 centroids.
    static std::unique_ptr<NativeProductQuantizer> deserialize(std::string_view bytes);

    uint64_t getDim() const { return dim; }
    uint64_t getM() const { return M; }
    uint64_t getSubDim() const { return subDim; }
    uint64_t getK() const { return K; }
    bool isTrained() const { return trained; }
    const std::vector<std::vector<std::vector<float>>>& getCodebooks() const { return codebooks; }

private:
    void trainSubspace(uint64_t m, const std::vector<std::vector<float>>& samples, concurrent::ThreadPool* pool);
    std::vector<float> table(const std::vector<float>& query, concurrent::ThreadPool* pool, bool innerProduct) const;

    uint64_t dim;
    uint64_t M;
    uint64_t subDim;
    uint64_t K;
    bool trained = false;
    std::vector<std::vector<std::vector<float>>> codebooks;  // [m][c][subDim]
};

} // namespace graph::vector
