/*
 * Copies the part of the stored graph picked by a node label and an edge type into memory, and
 * answers neighbour queries from that copy. The build marks the selected nodes, gathers the edges
 * between them as source and target pairs, regroups these by source with a counting sort, and
 * fills the out- and in-lists in one walk over the grouped array. The order is fixed: gathering
 * edges needs the finished node marks, and the grouping needs the out-degrees counted while
 * gathering.
 */
#include "query/algorithm/graph_projection.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/query_context.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::algorithm {

const std::vector<ProjectedEdge> GraphProjection::EMPTY_EDGES;

namespace {

// 0: no filter; -1: a name without a token, which nothing matches.
int64_t tokenFilter(const storage::DataManager& dm, const std::string& name) {
    if (name.empty()) return 0;
    const int64_t token = dm.resolveTokenId(name);
    // A token of 0 stands for an unknown name here but for "no filter" in the result, so it is
    // turned into -1; passed on as it is, a misspelt label would select every node.
    return token == 0 ? -1 : token;
}

// An integer is widened to double, so 3 weighs 3.0 and a magnitude above 2^53 may be rounded.
double weightOf(const PropertyMap& properties, const std::string& key) {
    auto it = properties.find(key);
    if (it == properties.end()) return 1.0;
    if (it->second.holds<int64_t>()) return static_cast<double>(it->second.get<int64_t>());
    if (it->second.holds<double>()) return it->second.get<double>();
    return 1.0;
}

}  // namespace

GraphProjection GraphProjection::build(const std::shared_ptr<storage::DataManager>& dataManager,
                                       const std::string& nodeLabel, const std::string& edgeType,
                                       const std::string& weightProperty, const QueryContext* context) {
    const storage::DataManager& dm = *dataManager;
    GraphProjection projection;
    projection.weighted = !weightProperty.empty();
    auto checkpoint = [context](size_t work) {
        if (context != nullptr) context->checkGuard(guardWork(work));
    };

    const std::shared_ptr<storage::IDAllocator> allocator = dm.getIdAllocator(EntityType::Node);
    const int64_t maxId = allocator->getCurrentMaxId();
    const int64_t labelFilter = tokenFilter(dm, nodeLabel);
    const int64_t typeFilter = tokenFilter(dm, edgeType);
    // Leaving here also keeps a negative maximum from reaching the size_t casts below, where it
    // would become a huge size.
    if (maxId < 1 || labelFilter < 0) return projection;

    // The nodes in id order, read a window at a time with each stored
    // segment looked up once; `selected` answers membership by id for the
    // edge pass without a hash probe.
    std::vector<bool> selected(static_cast<size_t>(maxId) + 1, false);
    const std::vector<int64_t> labels = labelFilter != 0 ? std::vector<int64_t>{labelFilter} : std::vector<int64_t>{};
    constexpr int64_t kWindow = 4096;
    // Both ends of a window are inclusive: a maximum of 5000 gives 1 to 4096 and then 4097 to
    // 5000.
    for (int64_t first = 1; first <= maxId; first += kWindow) {
        const int64_t last = std::min(maxId, first + kWindow - 1);
        checkpoint(static_cast<size_t>(last - first + 1));
        for (const Node& node : dm.getNodesWithSelectedProperties(first, last, {}, labels)) {
            projection.nodeIds.insert(node.getId());
            selected[static_cast<size_t>(node.getId())] = true;
        }
    }
    // An edge type without a token still returns the selected nodes, only without edges.
    if (projection.nodeIds.empty() || typeFilter < 0) return projection;
    // The range test has to come before the lookup, because an id below 1 or above maxId would
    // index outside the vector.
    auto isSelected = [&](int64_t id) { return id >= 1 && id <= maxId && selected[static_cast<size_t>(id)]; };

    // Without weights, one pass over the stored relationships in id order,
    // instead of one chain walk per node that reads its edges wherever they
    // lie.
    struct Candidate {
        int64_t source;
        int64_t target;
    };
    std::vector<Candidate> candidates;
    std::vector<double> weights;  // per candidate, when weighted
    std::vector<uint32_t> outDegree(static_cast<size_t>(maxId) + 1, 0);
    if (!projection.weighted) {
        if (const auto edges = dm.getIdAllocator(EntityType::Edge)) {
            // The highest edge id serves as the size estimate, so edges that are filtered out
            // leave spare room until the array is released below.
            candidates.reserve(static_cast<size_t>(std::max<int64_t>(edges->getCurrentMaxId(), 0)));
        }
        uint32_t seen = 0;
        dm.visitEdgeEnds(typeFilter, [&](int64_t source, int64_t target) {
            // True at visits 1024, 2048 and so on. The counter rises before the filter, so a long
            // run of rejected edges still reaches the guard.
            if ((++seen & 1023u) == 0) checkpoint(1024);
            if (!isSelected(source) || !isSelected(target)) return;
            candidates.push_back({source, target});
            ++outDegree[static_cast<size_t>(source)];
        });
    } else {
        // A weight needs the relationship's id for its properties: each
        // source's chain is walked, oldest relationship first as below.
        for (const int64_t source : projection.nodeIds) {
            std::vector<Edge> edges = dm.findEdgesByNode(source, "out");
            checkpoint(edges.size());
            // Reversed because the grouping below walks the candidates backwards; the two
            // reversals together restore the order of the chain.
            for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
                const int64_t target = it->getTargetNodeId();
                if (!isSelected(target) || (typeFilter != 0 && it->getTypeId() != typeFilter)) continue;
                // Pushed together with the candidate, so that index i means the same edge in both
                // arrays. The tests above come first and spare the property read for edges that
                // are dropped.
                weights.push_back(weightOf(dm.getEdgeProperties(it->getId()), weightProperty));
                candidates.push_back({source, target});
                ++outDegree[static_cast<size_t>(source)];
            }
        }
    }

    // Grouped by source, newest edge first within a source: the order of
    // its outgoing chain, which links each new edge at the head.
    std::vector<size_t> start(static_cast<size_t>(maxId) + 2, 0);
    // Running totals: the edges of a source will lie from start[id] up to, but not including,
    // start[id + 1]. Out-degrees 2, 0 and 3 for ids 1 to 3 give 0, 2, 2, 5 in start[1] to
    // start[4].
    for (int64_t id = 1; id <= maxId; ++id) {
        start[static_cast<size_t>(id) + 1] = start[static_cast<size_t>(id)] + outDegree[static_cast<size_t>(id)];
    }
    std::vector<ProjectedEdge> bySource(candidates.size());
    {
        // A write cursor for each source. It is a copy because start is read again below to find
        // the slices.
        std::vector<size_t> next(start.begin(), start.end() - 1);
        // The test reads i before lowering it, so the loop ends after index 0 and does not run at
        // all for an empty array.
        for (size_t i = candidates.size(); i-- > 0;) {
            const Candidate& c = candidates[i];
            bySource[next[static_cast<size_t>(c.source)]++] = {c.target, weights.empty() ? 1.0 : weights[i]};
        }
    }
    // Swapping with an empty temporary gives the memory back now, where clear() would keep the
    // capacity while the lists are built.
    std::vector<Candidate>().swap(candidates);
    std::vector<double>().swap(weights);
    checkpoint(bySource.size());

    // Lists filled in the order sources are iterated, each sized once.
    std::vector<uint32_t> inDegree(static_cast<size_t>(maxId) + 1, 0);
    for (const ProjectedEdge& edge : bySource) ++inDegree[static_cast<size_t>(edge.nodeId)];
    for (const int64_t source : projection.nodeIds) {
        const size_t begin = start[static_cast<size_t>(source)];
        const size_t end = start[static_cast<size_t>(source) + 1];
        // Skipping here keeps sources without edges from getting a key in outEdges.
        if (begin == end) continue;
        checkpoint(end - begin);
        projection.outEdges.emplace(source, std::vector<ProjectedEdge>(bySource.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                        bySource.begin() + static_cast<std::ptrdiff_t>(end)));
        for (size_t i = begin; i < end; ++i) {
            const ProjectedEdge& edge = bySource[i];
            auto [entry, created] = projection.inEdges.try_emplace(edge.nodeId);
            // Only the first edge that reaches a target creates its list, so the exact size is
            // reserved once and later pushes do not reallocate.
            if (created) entry->second.reserve(inDegree[static_cast<size_t>(edge.nodeId)]);
            entry->second.push_back({source, edge.weight});
        }
        projection.edgeCount += static_cast<int64_t>(end - begin);
    }
    return projection;
}

// The reference points into this projection or at the shared empty list, so the caller has to keep
// the projection alive while using it. An id outside the projection also yields the empty list.
const std::vector<ProjectedEdge>& GraphProjection::getOutNeighbors(int64_t nodeId) const {
    auto it = outEdges.find(nodeId);
    return it == outEdges.end() ? EMPTY_EDGES : it->second;
}

const std::vector<ProjectedEdge>& GraphProjection::getInNeighbors(int64_t nodeId) const {
    auto it = inEdges.find(nodeId);
    return it == inEdges.end() ? EMPTY_EDGES : it->second;
}

}  // namespace graph::query::algorithm
