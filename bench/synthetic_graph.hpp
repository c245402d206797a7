#pragma once

// The deterministic synthetic graph the storage and query benchmarks run on,
// and the figures every read over it must produce.
//
// Graph: nodes Person with id 1..N (an integer property "id" equal to the
// node's number), name "p<id>" and age 18..80; M edges KNOWS between them,
// never from a node to itself. Everything is drawn from sfc32 generators
// seeded through splitmix32, so the same (N, M) always gives the same graph:
//   ages             sfc32(85): intIn(18, 80) per id, ids in order
//   edges            sfc32(86): src = intIn(1, N), dst = intIn(1, N - 1),
//                    dst + 1 when dst >= src
//   name keys of r   sfc32(1000 + r): 10,000 x intIn(1, N)
//   id keys of r     sfc32(2000 + r): 10,000 x intIn(1, N)
//   1-hop keys of r  sfc32(3000 + r): 1,000 x intIn(1, N)
//   2-hop keys of r  sfc32(4000 + r): 200 x intIn(1, N)
//   writes of r      sfc32(5000 + r): age 17 + intIn(1, 63) for the node with
//                    id N + 1000 r + i + 1, i = 0..999
// for the repetitions r = 0, 1, 2.
//
// The checks are sums over the key streams, so a reader can verify what it
// read: the ages of the keyed persons, the out-degrees of the 1-hop keys
// (parallel edges counted), the distinct nodes two outgoing steps away from
// each 2-hop key (the key itself included when a path returns to it), the
// persons whose name begins with a key's name, and avg(age) grouped by
// age / 10 over all persons.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qav::bench {

// sfc32 with its four words drawn from splitmix32 of the seed; the first 12
// outputs are dropped.
class Sfc32 {
public:
    explicit Sfc32(uint32_t seed) {
        uint32_t state = seed;
        auto splitmix = [&state] {
            state += 0x9e3779b9u;
            uint32_t z = state;
            z = (z ^ (z >> 16)) * 0x85ebca6bu;
            z = (z ^ (z >> 13)) * 0xc2b2ae35u;
            return z ^ (z >> 16);
        };
        a_ = splitmix();
        b_ = splitmix();
        c_ = splitmix();
        d_ = splitmix();
        for (int i = 0; i < 12; ++i) next();
    }

    uint32_t next() {
        const uint32_t t = a_ + b_ + d_;
        d_ += 1;
        a_ = b_ ^ (b_ >> 9);
        b_ = c_ + (c_ << 3);
        c_ = ((c_ << 21) | (c_ >> 11)) + t;
        return t;
    }

    // Uniform in [0, 1) with 53 bits from two outputs.
    double unit() {
        const double high = static_cast<double>(next());
        const double low = static_cast<double>(next() >> 11);
        return (high * 2097152.0 + low) / 9007199254740992.0;
    }

    // Uniform integer in [lo, hi].
    int64_t intIn(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(unit() * static_cast<double>(hi - lo + 1));
    }

private:
    uint32_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

struct SyntheticEdge {
    int64_t source;  // person ids, 1..N
    int64_t target;
};

// Per-repetition key counts and figures.
inline constexpr int kRepetitions = 3;
inline constexpr size_t kNameKeys = 10000;
inline constexpr size_t kIdKeys = 10000;
inline constexpr size_t kOneHopKeys = 1000;
inline constexpr size_t kTwoHopKeys = 200;
inline constexpr size_t kWrites = 1000;

class SyntheticGraph {
public:
    SyntheticGraph(int64_t persons, int64_t edges) : persons_(persons), edgeCount_(edges) {
        ages_.resize(static_cast<size_t>(persons) + 1, 0);
        Sfc32 ageStream(85);
        for (int64_t id = 1; id <= persons; ++id) ages_[static_cast<size_t>(id)] = ageStream.intIn(18, 80);

        edges_.reserve(static_cast<size_t>(edges));
        Sfc32 edgeStream(86);
        for (int64_t e = 0; e < edges; ++e) {
            const int64_t source = edgeStream.intIn(1, persons);
            int64_t target = edgeStream.intIn(1, persons - 1);
            if (target >= source) ++target;
            edges_.push_back({source, target});
        }
    }

    int64_t persons() const { return persons_; }
    int64_t edgeCount() const { return edgeCount_; }
    const std::vector<SyntheticEdge>& edges() const { return edges_; }
    int64_t age(int64_t id) const { return ages_[static_cast<size_t>(id)]; }
    static std::string name(int64_t id) { return "p" + std::to_string(id); }

    std::vector<int64_t> nameKeys(int r) const { return keys(1000 + r, kNameKeys); }
    std::vector<int64_t> idKeys(int r) const { return keys(2000 + r, kIdKeys); }
    std::vector<int64_t> oneHopKeys(int r) const { return keys(3000 + r, kOneHopKeys); }
    std::vector<int64_t> twoHopKeys(int r) const { return keys(4000 + r, kTwoHopKeys); }

    // The nodes written by the durable single-write transactions of
    // repetition r: (id property, age) pairs.
    std::vector<std::pair<int64_t, int64_t>> writes(int r) const {
        std::vector<std::pair<int64_t, int64_t>> out;
        out.reserve(kWrites);
        Sfc32 stream(static_cast<uint32_t>(5000 + r));
        for (size_t i = 0; i < kWrites; ++i) {
            const int64_t id = persons_ + 1000 * r + static_cast<int64_t>(i) + 1;
            out.emplace_back(id, 17 + stream.intIn(1, 63));
        }
        return out;
    }

    // The figures a correct read produces, computed from the generator alone.
    int64_t ageSum(const std::vector<int64_t>& keys) const {
        int64_t sum = 0;
        for (int64_t key : keys) sum += age(key);
        return sum;
    }
    // Persons whose name begins with the key's name: p12 begins p12, p120 to
    // p129, p1200 to p1299 and so on.
    int64_t prefixCountSum(const std::vector<int64_t>& keys) const {
        int64_t sum = 0;
        for (int64_t key : keys) {
            for (int64_t low = key, high = key; low <= persons_; low *= 10, high = high * 10 + 9) {
                sum += std::min(high, persons_) - low + 1;
                if (low > persons_ / 10) break;
            }
        }
        return sum;
    }
    int64_t oneHopSum(const std::vector<int64_t>& keys) const {
        buildAdjacency();
        int64_t sum = 0;
        for (int64_t key : keys) sum += static_cast<int64_t>(outDegree(key));
        return sum;
    }
    int64_t twoHopDistinctSum(const std::vector<int64_t>& keys) const {
        buildAdjacency();
        std::vector<uint32_t> seenBy(static_cast<size_t>(persons_) + 1, 0);
        int64_t sum = 0;
        uint32_t mark = 0;
        for (int64_t key : keys) {
            ++mark;
            for (size_t i = offsets_[key]; i < offsets_[key + 1]; ++i) {
                const int64_t mid = targets_[i];
                for (size_t j = offsets_[mid]; j < offsets_[mid + 1]; ++j) {
                    const int64_t far = targets_[j];
                    if (seenBy[far] != mark) {
                        seenBy[far] = mark;
                        ++sum;
                    }
                }
            }
        }
        return sum;
    }
    // avg(age) per age / 10, over all persons.
    std::map<int64_t, double> averageAgeByDecade() const {
        std::map<int64_t, std::pair<int64_t, int64_t>> sums;  // decade -> (sum, count)
        for (int64_t id = 1; id <= persons_; ++id) {
            auto& [sum, count] = sums[age(id) / 10];
            sum += age(id);
            ++count;
        }
        std::map<int64_t, double> out;
        for (const auto& [decade, sc] : sums)
            out[decade] = static_cast<double>(sc.first) / static_cast<double>(sc.second);
        return out;
    }

private:
    std::vector<int64_t> keys(int seed, size_t count) const {
        std::vector<int64_t> out;
        out.reserve(count);
        Sfc32 stream(static_cast<uint32_t>(seed));
        for (size_t i = 0; i < count; ++i) out.push_back(stream.intIn(1, persons_));
        return out;
    }

    size_t outDegree(int64_t id) const { return offsets_[id + 1] - offsets_[id]; }

    // Outgoing adjacency in compressed rows, built on first use.
    void buildAdjacency() const {
        if (!offsets_.empty()) return;
        offsets_.assign(static_cast<size_t>(persons_) + 2, 0);
        for (const SyntheticEdge& e : edges_) ++offsets_[static_cast<size_t>(e.source) + 1];
        for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
        targets_.resize(edges_.size());
        std::vector<size_t> fill(offsets_.begin(), offsets_.end() - 1);
        for (const SyntheticEdge& e : edges_) targets_[fill[static_cast<size_t>(e.source)]++] = e.target;
    }

    int64_t persons_;
    int64_t edgeCount_;
    std::vector<int64_t> ages_;  // indexed by id; [0] unused
    std::vector<SyntheticEdge> edges_;
    mutable std::vector<size_t> offsets_;
    mutable std::vector<int64_t> targets_;
};

// QAV_BENCH_PERSONS when it names more than minimum persons, else fallback:
// a smaller graph for a quick run.
inline int64_t personsFromEnv(int64_t fallback, int64_t minimum) {
    if (const char* env = std::getenv("QAV_BENCH_PERSONS")) {
        const long long n = std::atoll(env);
        if (n > minimum) return n;
    }
    return fallback;
}

}  // namespace qav::bench
