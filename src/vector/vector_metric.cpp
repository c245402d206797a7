/*
 * Computes vector distances, where smaller means nearer, and turns metric names and stored codes
 * into MetricKind and back. The compute kernels add in one fixed order, while the fast kernels run
 * the shared lane templates over plain floats or BFloat16 bits widened on reading. Cosine has no
 * kernel of its own: it uses the negated inner product, so both vectors must have passed through
 * normalize first.
 */
#include "vector/vector_metric.hpp"

#include <bit>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace graph::vector {

// Float addition is not associative, so the parentheses and the order of the groups are part of
// the result. For n = 10, components 0-3 and 4-7 form two groups, then 8 and 9 are added singly.
float VectorMetric::computeL2Sqr(const float* a, const float* b, size_t n) {
    float total = 0.0f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - b[i];
        const float d1 = a[i + 1] - b[i + 1];
        const float d2 = a[i + 2] - b[i + 2];
        const float d3 = a[i + 3] - b[i + 3];
        const float g = ((d0 * d0 + d1 * d1) + d2 * d2) + d3 * d3;
        total = total + g;
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        total = total + d * d;
    }
    return total;
}

float VectorMetric::computeNegatedInnerProduct(const float* a, const float* b, size_t n) {
    float total = 0.0f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float g = ((a[i] * b[i] + a[i + 1] * b[i + 1]) + a[i + 2] * b[i + 2]) + a[i + 3] * b[i + 3];
        total = total + g;
    }
    for (; i < n; ++i) total = total + a[i] * b[i];
    return -total;
}

namespace {

// Built for AVX2 as well where the compiler can: the loader picks the copy
// the processor runs, and the eight lanes then fill one vector register.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QAV_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QAV_LANE_CLONES
#endif

inline float widen(float x) { return x; }
// A BFloat16 is the upper half of a 32-bit float, so the shift restores it exactly: 0x3F80 becomes
// 0x3F800000, which is 1.0.
inline float widen(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

// Sixteen lanes: two registers of additions that do not wait on each other.
template <class B>
inline float lanesL2Sqr(const float* a, const B* b, size_t n) {
    float lanes[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (size_t j = 0; j < 16; ++j) {
            const float d = a[i + j] - widen(b[i + j]);
            lanes[j] += d * d;
        }
    }
    // Folds the upper eight lanes onto the lower eight, which the next loop goes on filling. That
    // loop runs at most once: n = 29 splits into 16, 8 and a tail of 5.
    for (size_t j = 0; j < 8; ++j) lanes[j] += lanes[j + 8];
    for (; i + 8 <= n; i += 8) {
        for (size_t j = 0; j < 8; ++j) {
            const float d = a[i + j] - widen(b[i + j]);
            lanes[j] += d * d;
        }
    }
    float total = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; i < n; ++i) {
        const float d = a[i] - widen(b[i]);
        total += d * d;
    }
    return total;
}

// Uses the lane layout and folding of lanesL2Sqr but returns the plain sum; the public callers
// negate it.
template <class B>
inline float lanesInnerProduct(const float* a, const B* b, size_t n) {
    float lanes[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (size_t j = 0; j < 16; ++j) lanes[j] += a[i + j] * widen(b[i + j]);
    }
    for (size_t j = 0; j < 8; ++j) lanes[j] += lanes[j + 8];
    for (; i + 8 <= n; i += 8) {
        for (size_t j = 0; j < 8; ++j) lanes[j] += a[i + j] * widen(b[i + j]);
    }
    float total = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; i < n; ++i) total += a[i] * widen(b[i]);
    return total;
}

QAV_LANE_CLONES float laneL2Sqr(const float* a, const float* b, size_t n) { return lanesL2Sqr(a, b, n); }
QAV_LANE_CLONES float laneL2Sqr16(const float* a, const uint16_t* b, size_t n) { return lanesL2Sqr(a, b, n); }
QAV_LANE_CLONES float laneInnerProduct(const float* a, const float* b, size_t n) {
    return lanesInnerProduct(a, b, n);
}
QAV_LANE_CLONES float laneInnerProduct16(const float* a, const uint16_t* b, size_t n) {
    return lanesInnerProduct(a, b, n);
}

} // namespace

float VectorMetric::fastL2Sqr(const float* a, const float* b, size_t n) { return laneL2Sqr(a, b, n); }

float VectorMetric::fastNegatedInnerProduct(const float* a, const float* b, size_t n) {
    return -laneInnerProduct(a, b, n);
}

float VectorMetric::fastL2Sqr(const float* a, const uint16_t* b, size_t n) { return laneL2Sqr16(a, b, n); }

float VectorMetric::fastNegatedInnerProduct(const float* a, const uint16_t* b, size_t n) {
    return -laneInnerProduct16(a, b, n);
}

float VectorMetric::distance(MetricKind metric, const float* a, const float* b, size_t n) {
    return metric == MetricKind::L2 ? computeL2Sqr(a, b, n) : computeNegatedInnerProduct(a, b, n);
}

MetricKind VectorMetric::parse(const std::string& text) {
    std::string lower;
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "l2") return MetricKind::L2;
    if (lower == "ip") return MetricKind::InnerProduct;
    if (lower == "cosine") return MetricKind::Cosine;
    throw std::runtime_error("Unknown vector index metric '" + text + "': expected L2, IP or Cosine.");
}

std::string VectorMetric::name(MetricKind metric) {
    switch (metric) {
        case MetricKind::InnerProduct: return "IP";
        case MetricKind::Cosine: return "Cosine";
        case MetricKind::L2: break;
    }
    return "L2";
}

// An unknown code reads as L2 without an error, unlike an unknown name in parse.
MetricKind VectorMetric::fromCode(uint32_t code) {
    if (code == 1) return MetricKind::InnerProduct;
    if (code == 2) return MetricKind::Cosine;
    return MetricKind::L2;
}

// Summing in double keeps large components from overflowing: 1e30 squared is 1e60, far beyond
// float.
bool VectorMetric::normalize(std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double length = std::sqrt(sum);
    // The negated comparison also catches NaN. The test comes before the first write, which is
    // what leaves a refused vector unchanged; (3, 4) has length 5 and becomes (0.6, 0.8).
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    for (float& x : v) x = static_cast<float>(x / length);
    return true;
}

} // namespace graph::vector
