#pragma once
// Loads the synthetic graph through the data manager in batches of 10,000,
// in one write transaction, then saves: Person nodes (id, name, age) get the
// ids 1..persons in order and KNOWS edges the generator's ends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "database/database.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "synthetic_graph.hpp"

namespace qav::bench {

inline void loadSyntheticGraph(graph::Database& db, const SyntheticGraph& synthetic) {
    constexpr int64_t kBatch = 10000;
    graph::storage::DataManager& dm = *db.getStorage()->getDataManager();
    graph::Transaction tx = db.beginTransaction();
    const int64_t person = dm.getOrCreateTokenId("Person");
    const int64_t knows = dm.getOrCreateTokenId("KNOWS");
    for (int64_t first = 1; first <= synthetic.persons(); first += kBatch) {
        std::vector<graph::Node> nodes;
        for (int64_t id = first; id < first + kBatch && id <= synthetic.persons(); ++id) {
            graph::Node node(0, person);
            node.setProperties({{"id", graph::PropertyValue(id)},
                                {"name", graph::PropertyValue(SyntheticGraph::name(id))},
                                {"age", graph::PropertyValue(synthetic.age(id))}});
            nodes.push_back(std::move(node));
        }
        dm.addNodes(nodes);
    }
    const auto& edges = synthetic.edges();
    for (size_t first = 0; first < edges.size(); first += static_cast<size_t>(kBatch)) {
        std::vector<graph::Edge> batch;
        for (size_t i = first; i < first + static_cast<size_t>(kBatch) && i < edges.size(); ++i) {
            batch.emplace_back(0, edges[i].source, edges[i].target, knows);
        }
        dm.addEdges(batch);
    }
    tx.commit();
    db.getStorage()->flush();
}

}  // namespace qav::bench
