#include "query/algorithm/graph_projection.hpp"

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/query_context.hpp"
#include "storage/data_manager.hpp"
#include "storage/id_allocator.hpp"

namespace graph::query::algorithm {

const std::vector<ProjectedEdge> GraphProjection::EMPTY_EDGES;

namespace {

// 0: no filter; -1: a name without a token, which nothing matches.
int64_t tokenFilter(const storage::DataManager& dm, const std::string& name) {
    if (name.empty()) return 0;
    const int64_t token = dm.resolveTokenId(name);
    return token == 0 ? -1 : token;
}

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

    const std::shared_ptr<storage::IDAllocator> allocator = dm.getIdAllocator(EntityType::Node);
    const int64_t maxId = allocator->getCurrentMaxId();
    const int64_t labelFilter = tokenFilter(dm, nodeLabel);
    const int64_t typeFilter = tokenFilter(dm, edgeType);

    for (int64_t id = 1; id <= maxId; ++id) {
        if (context != nullptr) context->checkGuard();
        const Node node = dm.getNode(id);
        if (node.getId() == 0 || !node.isActive()) continue;
        // Any label slot counts: a node labelled [B, A] belongs to A.
        if (labelFilter != 0 && !node.hasLabelId(labelFilter)) continue;
        projection.nodeIds.insert(id);
    }

    for (const int64_t source : projection.nodeIds) {
        const std::vector<Edge> edges = dm.findEdgesByNode(source, "out");
        if (context != nullptr) context->checkGuard(guardWork(edges.size()));
        for (const Edge& edge : edges) {
            const int64_t target = edge.getTargetNodeId();
            if (!projection.nodeIds.contains(target)) continue;
            if (typeFilter != 0 && edge.getTypeId() != typeFilter) continue;
            const double weight =
                projection.weighted ? weightOf(dm.getEdgeProperties(edge.getId()), weightProperty) : 1.0;
            projection.outEdges[source].push_back({target, weight});
            projection.inEdges[target].push_back({source, weight});
            ++projection.edgeCount;
        }
    }
    return projection;
}

const std::vector<ProjectedEdge>& GraphProjection::getOutNeighbors(int64_t nodeId) const {
    auto it = outEdges.find(nodeId);
    return it == outEdges.end() ? EMPTY_EDGES : it->second;
}

const std::vector<ProjectedEdge>& GraphProjection::getInNeighbors(int64_t nodeId) const {
    auto it = inEdges.find(nodeId);
    return it == inEdges.end() ? EMPTY_EDGES : it->second;
}

}  // namespace graph::query::algorithm
