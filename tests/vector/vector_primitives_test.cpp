/*
 * Pins the numeric results that vector search builds on: narrowing to 16 bits, distances,
 * clustering and product quantization. Much of it compares exact bits or exact floats, since
 * stored indexes and reproducible training depend on them; tolerances appear where rounding may
 * differ. The quantizer tests go from training through encoding and distance tables to the
 * serialized record, and serial runs are set against runs on a thread pool.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/thread_pool.hpp"
#include "vector/bfloat16.hpp"
#include "vector/kmeans.hpp"
#include "vector/product_quantizer.hpp"
#include "vector/vector_metric.hpp"

namespace graph::vector {
namespace {

// Lets the table below name inputs by bit pattern, which is the only way to write a particular NaN
// or a value just under a rounding step.
float fromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(BFloat16, NarrowingTruncatesTowardZeroAndWideningIsExact) {
    struct Case {
        uint32_t in;
        uint16_t stored;
        uint32_t back;
    };
    const Case cases[] = {
        {0x3F800000, 0x3F80, 0x3F800000},  // 1.0 unchanged
        {0xC0200000, 0xC020, 0xC0200000},  // -2.5 unchanged
        {0x3DCCCCCD, 0x3DCC, 0x3DCC0000},  // 0.1 -> 0.099609375
        {0x3F80FFFF, 0x3F80, 0x3F800000},  // nearer to 0x3F81, still truncated
        {0xBF80FFFF, 0xBF80, 0xBF800000},  // the same below zero
        {0x7F800000, 0x7F80, 0x7F800000},  // +inf
        {0x80000000, 0x8000, 0x80000000},  // -0 keeps its sign
        {0x7F800001, 0x7F80, 0x7F800000},  // NaN with low mantissa only -> +inf
        {0x7F7FFFFF, 0x7F7F, 0x7F7F0000},  // largest finite stays finite
    };
    for (const Case& c : cases) {
        const BFloat16 b(fromBits(c.in));
        EXPECT_EQ(b.bits, c.stored) << std::hex << c.in;
        // Compared as bits, because as floats -0 equals +0 and a lost sign would pass.
        EXPECT_EQ(std::bit_cast<uint32_t>(b.toFloat()), c.back) << std::hex << c.in;
    }
    EXPECT_EQ(BFloat16(0.1f).toFloat(), 0.099609375f);
    const std::vector<float> widened = toFloat(toBFloat16({0.1f, -2.5f}));
    EXPECT_EQ(widened, (std::vector<float>{0.099609375f, -2.5f}));
}

TEST(VectorMetric, SumsGroupsOfFourBeforeAddingThemToTheTotal) {
    // 4096^2 = 2^24, where the float spacing is 2: two separate +1s vanish,
    // a group sum of 2 does not.
    struct Case {
        std::vector<float> a;
        float l2;
    };
    // In the third case the full second group sums to 2 first, giving 16777216 + 2 = 16777218. In
    // the fourth the two ones are a tail shorter than a group, are added singly, and each is
    // rounded away.
    const Case cases[] = {
        {{}, 0.0f},
        {{3, 4}, 25.0f},
        {{4096, 0, 0, 0, 1, 1, 0, 0}, 16777218.0f},
        {{4096, 0, 0, 0, 1, 1}, 16777216.0f},
    };
    for (const Case& c : cases) {
        const std::vector<float> zero(c.a.size(), 0.0f);
        EXPECT_EQ(VectorMetric::computeL2Sqr(c.a.data(), zero.data(), c.a.size()), c.l2);
        EXPECT_EQ(VectorMetric::computeL2Sqr(c.a.data(), c.a.data(), c.a.size()), 0.0f);
        // The product of a vector with itself adds the same squares as its distance from zero, so
        // this holds the inner product to the same grouping.
        EXPECT_EQ(VectorMetric::computeNegatedInnerProduct(c.a.data(), c.a.data(), c.a.size()), -c.l2);
    }
}

TEST(VectorMetric, NamesMatchInAnyCaseAndUnknownOnesAreRefused) {
    struct Case {
        std::string text;
        MetricKind kind;
    };
    const Case cases[] = {{"L2", MetricKind::L2},      {"l2", MetricKind::L2},
                          {"", MetricKind::L2},        {"IP", MetricKind::InnerProduct},
                          {"ip", MetricKind::InnerProduct}, {"Cosine", MetricKind::Cosine},
                          {"cosine", MetricKind::Cosine},   {"COSINE", MetricKind::Cosine}};
    for (const Case& c : cases) {
        EXPECT_EQ(VectorMetric::parse(c.text), c.kind) << c.text;
        // The code is what gets stored, so it must lead back to the same kind.
        EXPECT_EQ(VectorMetric::fromCode(VectorMetric::code(c.kind)), c.kind);
    }
    EXPECT_EQ(VectorMetric::code(MetricKind::Cosine), 2u);
    EXPECT_THROW(VectorMetric::parse("euclidean"), std::runtime_error);

    std::vector<float> v{3, 4};
    // Works in place: (3, 4) has length 5 and becomes (0.6, 0.8). A zero vector has no direction,
    // which is reported by returning false.
    ASSERT_TRUE(VectorMetric::normalize(v));
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    std::vector<float> zero{0, 0};
    EXPECT_FALSE(VectorMetric::normalize(zero));
}

TEST(KMeans, DrawsMatchTheDivisionlessUniformMethod) {
    // The standard library's distribution uses the same method for a full
    // 32-bit generator, which makes it an independent reference here.
    for (uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 31) + 1, (1ULL << 32) - 1}) {
        // Both generators start from the same seed, so the sequences stay equal only if both
        // methods also reject and redraw at the same points. The bound 2^31 + 1 tests this
        // hardest, as nearly half of the raw outputs are rejected there.
        std::mt19937 ours(42);
        std::mt19937 reference(42);
        std::uniform_int_distribution<uint64_t> dist(0, n - 1);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(KMeans::draw(ours, n), dist(reference)) << n;
    }
    std::mt19937 g(42);
    std::mt19937 same(42);
    // With the full 32-bit range as bound, a draw is simply the next raw output.
    EXPECT_EQ(KMeans::draw(g, 1ULL << 32), same());
}

TEST(KMeans, ClustersReproduciblyAndKeepsItsEdgeCases) {
    // No data gives no centroids, whatever number was asked for.
    EXPECT_TRUE(KMeans::run({}, 4, 15, nullptr).empty());

    const std::vector<std::vector<float>> equal(5, {1.5f, -2.0f});
    // Identical points leave no distance to choose seeds by, yet the requested three centroids
    // must still come back, all on that point.
    const auto same = KMeans::run(equal, 3, 15, nullptr);
    ASSERT_EQ(same.size(), 3u);
    for (const auto& c : same) EXPECT_EQ(c, equal[0]);

    std::vector<std::vector<float>> data;
    std::mt19937 g(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (int i = 0; i < 300; ++i) {
        const float centre = i % 2 == 0 ? 0.0f : 10.0f;
        data.push_back({centre + noise(g), centre + noise(g)});
    }
    // With zero iterations the starting centroids are returned unrefined, so each must be one of
    // the data points.
    const auto initial = KMeans::run(data, 2, 0, nullptr);
    for (const auto& c : initial) EXPECT_NE(std::find(data.begin(), data.end(), c), data.end());

    const auto serial = KMeans::run(data, 2, 15, nullptr);
    EXPECT_EQ(serial, KMeans::run(data, 2, 15, nullptr));
    // The order of the centroids depends on which cluster was seeded first, so they are sorted
    // before being matched to 0 and 10.
    std::vector<float> xs{serial[0][0], serial[1][0]};
    std::sort(xs.begin(), xs.end());
    EXPECT_NEAR(xs[0], 0.0f, 0.1f);
    EXPECT_NEAR(xs[1], 10.0f, 0.1f);

    concurrent::ThreadPool pool(4);
    // Pool runs must equal each other exactly, but the serial result only within 1e-4, since float
    // sums depend on the order of addition.
    const auto parallel = KMeans::run(data, 2, 15, &pool);
    EXPECT_EQ(parallel, KMeans::run(data, 2, 15, &pool));
    for (size_t c = 0; c < 2; ++c) {
        for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(parallel[c][j], serial[c][j], 1e-4f);
    }

    // More clusters than points still gives the full number of centroids.
    const auto many = KMeans::run({{1.0f}, {2.0f}}, 5, 15, nullptr);
    EXPECT_EQ(many.size(), 5u);
}

TEST(ProductQuantizer, SubspacesAlwaysDivideTheDimension) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},   {5, 1},    {7, 1},    {12, 1},  {16, 2},
                                                   {24, 3},  {36, 4},   {44, 4},   {100, 10}, {128, 16},
                                                   {384, 48}, {5101, 1}};
    for (const auto& [dim, m] : cases) {
        // These values fit the largest divisor of the dimension that is at most dim / 8, with 1 as
        // the floor. For 100 the limit is 12; 12 and 11 do not divide it, so the result is 10. The
        // prime 5101 falls to 1.
        EXPECT_EQ(NativeProductQuantizer::subspacesFor(dim), m) << dim;
        EXPECT_EQ(dim % m, 0u);
    }
    EXPECT_THROW(NativeProductQuantizer(16, 3, 256), std::invalid_argument);
    EXPECT_THROW(NativeProductQuantizer(16, 0, 256), std::invalid_argument);
}

TEST(ProductQuantizer, TrainingFailuresLeaveItUntrained) {
    NativeProductQuantizer q(4, 2, 256);
    // Training on nothing is not an error; it just leaves the quantizer untrained, and encoding is
    // what throws.
    q.train({}, nullptr);
    EXPECT_FALSE(q.isTrained());
    try {
        q.encode({1, 2, 3, 4}, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PQ not trained");
    }
    try {
        // The second sample is one component short. The flag is checked again afterwards, so a
        // failed training must not count as a finished one.
        q.train({{1, 2, 3, 4}, {1, 2, 3}}, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Training vector dimension mismatch");
    }
    EXPECT_FALSE(q.isTrained());
}

TEST(ProductQuantizer, CodesNameTheNearestAndLowestEqualCentroid) {
    const std::vector<std::vector<float>> samples{{0, 0, 5, 5}, {1, 1, 6, 6}, {9, 9, 0, 0}};
    // Four dimensions in two subspaces, so each centroid has two components. Three samples cannot
    // fill 256 distinct centroids, hence the books contain duplicates and the choice among equals
    // matters.
    NativeProductQuantizer q(4, 2, 256);
    q.train(samples, nullptr);
    ASSERT_TRUE(q.isTrained());
    ASSERT_EQ(q.getCodebooks().size(), 2u);
    for (const auto& book : q.getCodebooks()) EXPECT_EQ(book.size(), 256u);
    for (const auto& s : samples) {
        const std::vector<uint8_t> code = q.encode(s, nullptr);
        const std::vector<float> table = q.computeDistanceTable(s, nullptr);
        for (uint64_t m = 0; m < 2; ++m) {
            const auto& book = q.getCodebooks()[m];
            // The part of the sample that subspace m sees: components 0 and 1 for m = 0, 2 and 3
            // for m = 1.
            const std::vector<float> slice(s.begin() + 2 * m, s.begin() + 2 * m + 2);
            EXPECT_EQ(book[code[m]], slice);
            // No centroid before the chosen one may equal the slice, which makes the code the
            // lowest among duplicates.
            for (uint8_t c = 0; c < code[m]; ++c) EXPECT_NE(book[c], slice);
            // The table is one flat array with 256 entries per subspace, so subspace m starts at m
            // * 256.
            EXPECT_EQ(table[m * 256 + code[m]], 0.0f);
        }
    }
    EXPECT_THROW(q.encode({1, 2, 3}, nullptr), std::runtime_error);

    const std::vector<float> query{1, 2, 3, 4};
    const std::vector<float> ip = q.computeInnerProductTable(query, nullptr);
    const auto& c0 = q.getCodebooks()[1][0];
    // Entry 256 is centroid 0 of the second subspace, which is paired with the query's components
    // 3 and 4. The product is negated so that smaller means nearer, as with distances.
    EXPECT_FLOAT_EQ(ip[256], -(3 * c0[0] + 4 * c0[1]));
}

TEST(ProductQuantizer, EmptyVectorsCodeAsZero) {
    // With no components every centroid is at distance 0, so the lowest code wins and the whole
    // table is zero.
    NativeProductQuantizer q(0, 1, 256);
    q.train({{}, {}}, nullptr);
    EXPECT_EQ(q.encode({}, nullptr), std::vector<uint8_t>{0});
    const std::vector<float> table = q.computeDistanceTable({}, nullptr);
    EXPECT_EQ(table, std::vector<float>(256, 0.0f));
}

TEST(ProductQuantizer, ParallelWorkEqualsSerialWork) {
    const uint64_t dim = 264;  // 33 subspaces: tables go to the pool
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::vector<float>> samples(20, std::vector<float>(dim));
    for (auto& s : samples)
        for (float& x : s) x = u(g);
    concurrent::ThreadPool pool(4);
    NativeProductQuantizer serial(dim, NativeProductQuantizer::subspacesFor(dim), 256);
    NativeProductQuantizer parallel(dim, NativeProductQuantizer::subspacesFor(dim), 256);
    serial.train(samples, nullptr);
    parallel.train(samples, &pool);
    // Exact equality is required here, unlike the tolerance in the KMeans test: training on the
    // pool must give the same codebooks bit for bit.
    EXPECT_EQ(serial.getCodebooks(), parallel.getCodebooks());
    EXPECT_EQ(serial.computeDistanceTable(samples[0], nullptr), serial.computeDistanceTable(samples[0], &pool));
}

TEST(ProductQuantizer, StoredBytesFollowTheRecordLayout) {
    // Three eight-byte numbers, low byte first, for dimension 16, 2 subspaces and 256 centroids,
    // then one byte for the trained flag. The length is passed because the text is full of zero
    // bytes.
    const std::string untrained("\x10\0\0\0\0\0\0\0"
                                "\x02\0\0\0\0\0\0\0"
                                "\0\x01\0\0\0\0\0\0"
                                "\0",
                                25);
    EXPECT_EQ(NativeProductQuantizer(16, 2, 256).serialize(), untrained);

    // dim 2, M 1, K 2, trained; centroids (1, 2) and (-0.5, 0.25).
    const std::string trained("\x02\0\0\0\0\0\0\0"
                              "\x01\0\0\0\0\0\0\0"
                              "\x02\0\0\0\0\0\0\0"
                              "\x01"
                              "\0\0\x80\x3F" "\0\0\0\x40"
                              "\0\0\0\xBF" "\0\0\x80\x3E",
                              41);
    const auto q = NativeProductQuantizer::deserialize(trained);
    ASSERT_TRUE(q->isTrained());
    EXPECT_EQ(q->getCodebooks()[0][1], (std::vector<float>{-0.5f, 0.25f}));
    // The squared distance to centroid 1 is 0.01 + 0.0025 = 0.0125, against 1.96 + 2.89 = 4.85 to
    // centroid 0.
    EXPECT_EQ(q->encode({-0.4f, 0.3f}, nullptr), std::vector<uint8_t>{1});
    EXPECT_EQ(q->serialize(), trained);

    std::string badSplit = untrained;
    // Byte 8 is the lowest byte of the subspace count, so this asks for 16 dimensions in 3 parts.
    badSplit[8] = 3;
    try {
        NativeProductQuantizer::deserialize(badSplit);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Dimension must be divisible by number of subspaces");
    }
    // The full record is 25 + 4 floats * 4 = 41 bytes. Cutting to 40 breaks the last float and
    // cutting to 20 ends inside the centroid count; both must throw instead of reading past the
    // end.
    EXPECT_THROW(NativeProductQuantizer::deserialize(trained.substr(0, 40)), std::runtime_error);
    EXPECT_THROW(NativeProductQuantizer::deserialize(trained.substr(0, 20)), std::runtime_error);
}

} // namespace
} // namespace graph::vector
