/*
 * Computes PageRank, weakly connected components, closeness and betweenness over a projection,
 * none of them looking at edge weights. Each one first renumbers the projected ids to positions,
 * then flattens the neighbour lists into rows of positions, and from there works on plain vectors
 * indexed by position. Ids come back only when the result is built. The builders receive the same
 * guard counter as the main loops, so a query limit can also stop a run while it is still setting
 * up. An empty projection returns before any adjacency is built.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <unordered_map>

#include "query/algorithm/graph_algorithm.hpp"
#include "query/algorithm/graph_projection.hpp"
#include "query/query_context.hpp"

namespace graph::query::algorithm {

namespace {

// The projection renumbered 0..N-1 in set order, with adjacency as flat
// position arrays, so the inner loops touch no hash map.
// The builders take the guard's step counter, as the algorithms do.
using Checkpoint = std::function<void(uint32_t)>;

// The two members are inverses: index.at(ids[i]) == i. Every per-node vector in this code relies
// on that numbering, so neither may change once built.
struct Positions {
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, uint32_t> index;

    Positions(const GraphProjection& projection, const Checkpoint& checkpoint) {
        ids.assign(projection.nodeIds.begin(), projection.nodeIds.end());
        index.reserve(ids.size());
        for (uint32_t i = 0; i < ids.size(); ++i) {
            checkpoint(1);
            index.emplace(ids[i], i);
        }
    }
    size_t size() const { return ids.size(); }
};

// Row i lists the positions adjacent to node i, entries whose id is not
// projected left out: its out-list, then (when undirected) its in-list.
struct Adjacency {
    // Row i is targets[start[i]] up to but not including targets[start[i + 1]]. Rows of length 2,
    // 0 and 3 give start = 0, 2, 2, 5, the empty row having equal bounds.
    std::vector<size_t> start;  // size N + 1
    std::vector<uint32_t> targets;

    Adjacency(const GraphProjection& projection, const Positions& positions, bool undirected,
              const Checkpoint& checkpoint) {
        const size_t n = positions.size();
        start.assign(n + 1, 0);
        auto append = [&](const std::vector<ProjectedEdge>& edges) {
            checkpoint(guardWork(edges.size()));
            for (const ProjectedEdge& edge : edges) {
                auto it = positions.index.find(edge.nodeId);
                if (it != positions.index.end()) targets.push_back(it->second);
            }
        };
        // An undirected adjacency stores an edge in the rows of both its ends, hence the factor 2.
        // Dropped entries leave some of this capacity unused.
        targets.reserve(static_cast<size_t>(projection.edgeCount) * (undirected ? 2 : 1));
        for (size_t i = 0; i < n; ++i) {
            start[i] = targets.size();
            append(projection.getOutNeighbors(positions.ids[i]));
            if (undirected) append(projection.getInNeighbors(positions.ids[i]));
        }
        // The closing bound lets the last row be read with start[i + 1] like the others.
        start[n] = targets.size();
    }
};

// The sort is stable, so equal scores stay in the projection's set order and ties come out the
// same way for the same projection.
template <class Score>
void sortHighestFirst(std::vector<std::pair<int64_t, Score>>& result) {
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace

// Each round gives a node (1 - d) / N, an equal part of the rank held by nodes without out-edges,
// and d * rank / degree from each incoming edge. For two nodes A -> B with d = 0.85, both start at
// 0.5. The first round gives A 0.075 + 0.2125 = 0.2875 and B the same plus 0.425 = 0.7125, so the
// ranks still sum to 1.
std::vector<std::pair<int64_t, double>> GraphAlgorithm::pageRank(const GraphProjection& projection,
                                                                 int maxIterations, double dampingFactor,
                                                                 double tolerance) const {
    const Checkpoint guard = [this](uint32_t work) { checkpoint(work); };
    const Positions positions(projection, guard);
    const size_t n = positions.size();
    if (n == 0) return {};
    const double count = static_cast<double>(n);
    std::vector<double> rank(n, 1.0 / count);
    // The out-degree is the length of the whole out-list, even where an entry
    // is not projected; such entries are skipped when ranks are handed out.
    std::vector<size_t> degree(n);
    for (size_t i = 0; i < n; ++i) degree[i] = projection.getOutNeighbors(positions.ids[i]).size();
    const Adjacency out(projection, positions, false, guard);
    const double teleport = (1.0 - dampingFactor) / count;

    // Without a round the uniform starting rank 1 / N is the result.
    if (maxIterations > 0) {
        std::vector<double> next(n);
        int iterations = 0;
        for (;;) {
            // After the swap below, next holds the ranks of an earlier round, and contributions
            // are added to it, so it must be zeroed first.
            std::fill(next.begin(), next.end(), 0.0);
            double dangling = 0.0;
            for (size_t k = 0; k < n; ++k) {
                if (degree[k] == 0) dangling += rank[k];
            }
            const double share = dangling * dampingFactor / count;
            for (size_t k = 0; k < n; ++k) {
                checkpoint(guardWork(degree[k]));
                // Such a node's rank has already gone into dangling, and going on would divide by
                // zero.
                if (degree[k] == 0) continue;
                const double contribution = dampingFactor * rank[k] / static_cast<double>(degree[k]);
                for (size_t e = out.start[k]; e < out.start[k + 1]; ++e) next[out.targets[e]] += contribution;
            }
            double diff = 0.0;
            for (size_t k = 0; k < n; ++k) {
                next[k] += share + teleport;
                diff += std::fabs(next[k] - rank[k]);
            }
            rank.swap(next);  // the last computed vector is the result
            // The comparison is strict, so a tolerance of 0 never stops the loop and maxIterations
            // rounds are run.
            if (diff < tolerance) break;
            if (++iterations >= maxIterations) break;
        }
    }

    std::vector<std::pair<int64_t, double>> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) result.emplace_back(positions.ids[i], rank[i]);
    checkpoint(guardWork(n));
    sortHighestFirst(result);
    return result;
}

// Joining two sets has no direction, so reading the out-lists alone is enough to find weak
// components.
std::vector<std::pair<int64_t, int64_t>> GraphAlgorithm::connectedComponents(const GraphProjection& projection) const {
    const Checkpoint guard = [this](uint32_t work) { checkpoint(work); };
    const Positions positions(projection, guard);
    const size_t n = positions.size();
    if (n == 0) return {};
    std::vector<uint32_t> parent(n);
    std::vector<int32_t> rank(n, 0);
    for (uint32_t i = 0; i < n; ++i) parent[i] = i;
    auto find = [&](uint32_t x) {
        uint32_t root = x;
        while (parent[root] != root) root = parent[root];
        // The second pass points every position on the way straight at the root, which keeps later
        // lookups short.
        while (parent[x] != root) {  // full path compression
            const uint32_t up = parent[x];
            parent[x] = root;
            x = up;
        }
        return root;
    };

    const Adjacency out(projection, positions, false, guard);
    for (uint32_t u = 0; u < n; ++u) {
        checkpoint(guardWork(out.start[u + 1] - out.start[u]));
        for (size_t e = out.start[u]; e < out.start[u + 1]; ++e) {
            uint32_t ru = find(u);
            uint32_t rv = find(out.targets[e]);
            if (ru == rv) continue;
            // The root of lower rank goes under the other, which keeps trees shallow. Edge 0 -> 1
            // makes 0 the parent of 1 and raises its rank to 1; edge 2 -> 1 then finds roots 2 and
            // 0, swaps them and hangs 2 under 0.
            if (rank[ru] < rank[rv]) std::swap(ru, rv);
            parent[rv] = ru;
            // Only joining two trees of equal rank can make the result taller.
            if (rank[ru] == rank[rv]) ++rank[ru];
        }
    }

    std::vector<std::pair<int64_t, int64_t>> result;
    result.reserve(n);
    // The root decides the component's id, so it depends on the order of the unions and need not
    // be the smallest id in the component.
    for (uint32_t i = 0; i < n; ++i) result.emplace_back(positions.ids[i], positions.ids[find(i)]);
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return result;
}

std::vector<std::pair<int64_t, double>> GraphAlgorithm::closenessCentrality(const GraphProjection& projection) const {
    const Checkpoint guard = [this](uint32_t work) { checkpoint(work); };
    const Positions positions(projection, guard);
    const size_t n = positions.size();
    if (n == 0) return {};
    const Adjacency both(projection, positions, true, guard);
    std::vector<int32_t> dist(n);
    // The source of the search that last set dist[i], so dist needs no reset.
    std::vector<uint32_t> seenBy(n, UINT32_MAX);
    // A position is marked in seenBy when it is queued, so it enters at most once per source and n
    // slots are enough without wrapping round.
    std::vector<uint32_t> queue(n);

    std::vector<std::pair<int64_t, double>> result;
    result.reserve(n);
    for (uint32_t s = 0; s < n; ++s) {
        size_t head = 0, tail = 0;
        dist[s] = 0;
        seenBy[s] = s;
        queue[tail++] = s;
        int32_t reached = 0;
        double total = 0.0;
        while (head < tail) {
            const uint32_t u = queue[head++];
            checkpoint(guardWork(both.start[u + 1] - both.start[u]));
            for (size_t e = both.start[u]; e < both.start[u + 1]; ++e) {
                const uint32_t v = both.targets[e];
                // Also skips self-loops, parallel edges and the way back to the source, so each
                // node adds its distance once.
                if (seenBy[v] == s) continue;
                seenBy[v] = s;
                dist[v] = dist[u] + 1;
                ++reached;
                total += dist[v];
                queue[tail++] = v;
            }
        }
        // The source itself is not in reached. On a path a - b - c, node a reaches 2 nodes at
        // distances 1 and 2 and scores 2 / 3, while b scores 2 / 2 = 1. An isolated node has a
        // total of 0 and must not be divided by it.
        const double score = reached >= 1 && total > 0.0 ? static_cast<double>(reached) / total : 0.0;
        result.emplace_back(positions.ids[s], score);
    }
    sortHighestFirst(result);
    return result;
}

// For each source a breadth-first search counts the shortest paths to every node in sigma and
// records the predecessors on them. A backward pass then adds up in delta how much each node lies
// between the source and the others. The working vectors are allocated once and reset per source.
std::vector<std::pair<int64_t, double>> GraphAlgorithm::betweennessCentrality(const GraphProjection& projection,
                                                                              int samplingSize) const {
    const Checkpoint guard = [this](uint32_t work) { checkpoint(work); };
    const Positions positions(projection, guard);
    const size_t n = positions.size();
    if (n == 0) return {};
    const Adjacency both(projection, positions, true, guard);

    std::vector<uint32_t> sources(n);
    for (uint32_t i = 0; i < n; ++i) sources[i] = i;
    const bool sampled = samplingSize > 0 && static_cast<size_t>(samplingSize) < n;
    if (sampled) {
        // Shuffling the ids in set order, not their positions, keeps the
        // sources those of a shuffle of the node set itself.
        std::vector<int64_t> ids = positions.ids;
        // The fixed seed makes repeated runs over the same projection pick the same sources. The
        // standard leaves the algorithm of std::shuffle open, so another standard library may pick
        // others.
        std::mt19937 engine(42);
        std::shuffle(ids.begin(), ids.end(), engine);
        ids.resize(static_cast<size_t>(samplingSize));
        sources.clear();
        for (int64_t id : ids) sources.push_back(positions.index.at(id));
    }

    std::vector<double> centrality(n, 0.0);
    std::vector<double> sigma(n);
    std::vector<int32_t> dist(n);
    std::vector<double> delta(n);
    std::vector<std::vector<uint32_t>> predecessors(n);
    std::vector<uint32_t> queue(n);
    std::vector<uint32_t> stack;
    stack.reserve(n);
    for (uint32_t s : sources) {
        checkpoint(guardWork(n));  // the resets below touch every node
        std::fill(sigma.begin(), sigma.end(), 0.0);
        std::fill(dist.begin(), dist.end(), -1);
        for (auto& list : predecessors) list.clear();
        sigma[s] = 1.0;
        dist[s] = 0;
        size_t head = 0, tail = 0;
        queue[tail++] = s;
        stack.clear();
        while (head < tail) {
            const uint32_t v = queue[head++];
            checkpoint(guardWork(both.start[v + 1] - both.start[v]));
            stack.push_back(v);
            for (size_t e = both.start[v]; e < both.start[v + 1]; ++e) {
                const uint32_t w = both.targets[e];
                if (dist[w] < 0) {
                    dist[w] = dist[v] + 1;
                    queue[tail++] = w;
                }
                // Tested after the discovery step, so a node found just now passes as well. A
                // parallel edge passes again, adding sigma[v] and the predecessor a second time,
                // so it counts as a separate path. A self-loop never passes.
                if (dist[w] == dist[v] + 1) {
                    sigma[w] += sigma[v];
                    predecessors[w].push_back(v);
                }
            }
        }
        std::fill(delta.begin(), delta.end(), 0.0);
        // The stack yields nodes farthest first, so delta[w] is complete before it is shared among
        // w's predecessors. On a path a - b - c with source a, c has delta 0 and gives b 1 * (1 +
        // 0) = 1.
        while (!stack.empty()) {
            const uint32_t w = stack.back();
            stack.pop_back();
            for (uint32_t v : predecessors[w]) delta[v] += (sigma[v] / sigma[w]) * (1.0 + delta[w]);
            // The source is an end point of its paths, not a node between them, so its delta is
            // not credited.
            if (w != s) centrality[w] += delta[w];
        }
    }

    std::vector<std::pair<int64_t, double>> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        double score = centrality[i] * 0.5;  // each pair of end points was counted from both ends
        // Extrapolates from the sample to all sources: with 100 nodes and 25 samples, scores are
        // multiplied by 4.
        if (sampled) score *= static_cast<double>(n) / static_cast<double>(samplingSize);
        result.emplace_back(positions.ids[i], score);
    }
    sortHighestFirst(result);
    return result;
}

}  // namespace graph::query::algorithm
