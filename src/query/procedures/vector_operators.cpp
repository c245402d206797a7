/*
 * Runs nearest-neighbour searches and quantizer training against a named vector index, each as an
 * operator that answers in one batch. Both resolve the index by name on the first next(), not at
 * construction, so an unknown name surfaces only when the plan runs. The search then turns the
 * index's ids into full nodes through the data manager, whereas training touches the index alone
 * and reports a status row.
 */
#include "query/procedures/vector_operators.hpp"

#include <chrono>
#include <stdexcept>

#include "core/node.hpp"
#include "index/index_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/logger.hpp"
#include "vector/diskann_index.hpp"
#include "vector/vector_index_manager.hpp"

namespace graph::query::execution::operators {

namespace {

constexpr uint64_t kTrainingSamples = 5000;

// Asks hasIndex first so that an unknown name ends in an error carrying that name. The caller gets
// a shared_ptr and so holds its own share of the index while it works.
std::shared_ptr<vector::DiskANNIndex> findIndex(const std::shared_ptr<indexes::IndexManager>& indexManager,
                                                const std::string& name) {
    const std::shared_ptr<indexes::VectorIndexManager> vectors = indexManager->getVectorIndexManager();
    if (!vectors->hasIndex(name)) throw std::runtime_error("Vector index not found: " + name);
    return vectors->getIndex(name);
}

} // namespace

VectorSearchOperator::VectorSearchOperator(std::shared_ptr<storage::DataManager> dataManager_,
                                           std::shared_ptr<indexes::IndexManager> indexManager_,
                                           std::string indexName_, int64_t topK_, std::vector<float> queryVector_,
                                           uint64_t searchBreadth_)
    : dataManager(std::move(dataManager_)),
      indexManager(std::move(indexManager_)),
      indexName(std::move(indexName_)),
      topK(topK_),
      queryVector(std::move(queryVector_)),
      searchBreadth(searchBreadth_) {}

VectorSearchOperator::~VectorSearchOperator() = default;

std::string VectorSearchOperator::toString() const {
    return "VectorSearch(" + indexName + ", k=" + std::to_string(topK) + ")";
}

RecordBatch VectorSearchOperator::next() {
    if (done) return std::nullopt;
    // Set before the checks and the search, so a call that throws still uses up the operator: the
    // next call returns nullopt. open() does not clear the flag either.
    done = true;
    // Must come before the cast to uint64_t below, which would turn -1 into 18446744073709551615
    // requested neighbours. Zero passes.
    if (topK < 0) {
        throw std::runtime_error("db.index.vector.queryNodes: topK must not be negative, got " + std::to_string(topK) +
                                 ".");
    }
    const auto index = findIndex(indexManager, indexName);
    std::vector<Record> rows;
    for (const auto& [id, distance] : index->search(queryVector, static_cast<uint64_t>(topK), searchBreadth)) {
        Node node = dataManager->getNode(id);
        // Ids whose node is gone or inactive are dropped and not replaced: 10 hits with 2 deleted
        // nodes give 8 rows. Testing before the properties are loaded saves that read for dropped
        // nodes.
        if (node.getId() == 0 || !node.isActive()) continue;
        node.setProperties(dataManager->getNodeProperties(id));
        Record row;
        row.setNode("node", std::move(node));
        row.setValue("score", PropertyValue(static_cast<double>(distance)));
        rows.push_back(std::move(row));
    }
    return rows;
}

TrainVectorIndexOperator::TrainVectorIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager_,
                                                   std::string indexName_)
    : indexManager(std::move(indexManager_)), indexName(std::move(indexName_)) {}

TrainVectorIndexOperator::~TrainVectorIndexOperator() = default;

RecordBatch TrainVectorIndexOperator::next() {
    if (done) return std::nullopt;
    const auto index = findIndex(indexManager, indexName);
    log::Log::info("Sampling {} vectors for training index '{}'...", kTrainingSamples, indexName);
    const auto samples = index->sampleVectors(kTrainingSamples);
    std::string status;
    // An index without vectors is not an error: training is skipped and the caller still gets a
    // status row.
    if (samples.empty()) {
        log::Log::warn("Index '{}' has no data. Training skipped.", indexName);
        status = "Skipped (Empty Data)";
    } else {
        log::Log::info("Starting training on {} samples...", samples.size());
        const auto start = std::chrono::system_clock::now();
        index->train(samples);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
        log::Log::info("Training completed in {} ms.", elapsed);
        status = "Success";
    }
    // Reached only when nothing threw, so after a failed training the next call samples and trains
    // again.
    done = true;
    Record row;
    row.setValue("status", PropertyValue(status));
    return std::vector<Record>{std::move(row)};
}

}  // namespace graph::query::execution::operators
