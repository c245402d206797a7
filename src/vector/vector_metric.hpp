#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace graph::vector {

// How an index measures distance; smaller is always nearer.
//   L2           squared Euclidean distance (no root)
//   InnerProduct the negated inner product
//   Cosine       the negated inner product of vectors normalised to unit
//                length on the way in, so the distance is -cosine
// Stored codes: 0 L2, 1 InnerProduct, 2 Cosine.
enum class MetricKind : uint32_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// The largest finite float: the distance of a node without a stored vector.
inline constexpr float kNoDistance = 3.40282347e38f;

class VectorMetric {
public:
    // Sums of four squared differences, each group summed left to right and
    // added to the total in group order; the rest added one by one. Every
    // squared Euclidean kernel of the vector index uses this order.
    static float computeL2Sqr(const float* a, const float* b, size_t n);
    // The inner product in the same grouping, negated.
    static float computeNegatedInnerProduct(const float* a, const float* b, size_t n);
    static float distance(MetricKind metric, const float* a, const float* b, size_t n);
    // The same distances over independent running sums, which the compiler
    // keeps in vector registers. Their rounding differs from the kernels
    // above, so they choose graph candidates and never give a score.
    static float fastL2Sqr(const float* a, const float* b, size_t n);
    static float fastNegatedInnerProduct(const float* a, const float* b, size_t n);
    static float fastDistance(MetricKind metric, const float* a, const float* b, size_t n) {
        return metric == MetricKind::L2 ? fastL2Sqr(a, b, n) : fastNegatedInnerProduct(a, b, n);
    }
    // The same against a vector held as BFloat16 bit patterns, widened as
    // it is read.
    static float fastL2Sqr(const float* a, const uint16_t* b, size_t n);
    static float fastNegatedInnerProduct(const float* a, const uint16_t* b, size_t n);
    static float fastDistance(MetricKind metric, const float* a, const uint16_t* b, size_t n) {
        return metric == MetricKind::L2 ? fastL2Sqr(a, b, n) : fastNegatedInnerProduct(a, b, n);
    }

    // "L2", "IP" or "Cosine" in any letter case; the empty text is L2.
    // Throws std::runtime_error for any other name.
    static MetricKind parse(const std::string& text);
    static std::string name(MetricKind metric);
    static MetricKind fromCode(uint32_t code);
    static uint32_t code(MetricKind metric) { return static_cast<uint32_t>(metric); }

    // Scales the vector to unit length; false, and the vector unchanged,
    // when its length is zero or not finite.
    static bool normalize(std::vector<float>& v);
};

} // namespace graph::vector
