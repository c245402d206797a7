#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::execution::operators {

// db.index.vector.queryNodes: one row (node, score) per nearest live node,
// ascending score (the index's distance: squared Euclidean for L2, the
// negated inner product for IP, -cosine for Cosine). Searches once; a
// negative topK, a query of another length and an unknown index are errors.
// searchBreadth is the walk's list size (0: the index's default, 150); the
// walk keeps at least 2 x topK nodes whatever it is.
class VectorSearchOperator : public PhysicalOperator {
public:
    VectorSearchOperator(std::shared_ptr<storage::DataManager> dataManager,
                         std::shared_ptr<indexes::IndexManager> indexManager, std::string indexName, int64_t topK,
                         std::vector<float> queryVector, uint64_t searchBreadth = 0);
    ~VectorSearchOperator() override;

    void open() override {}
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"node", "score"}; }
    std::string toString() const override;

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::string indexName;
    int64_t topK;
    std::vector<float> queryVector;
    uint64_t searchBreadth;
    bool done = false;
};

// db.index.vector.train: trains the index's quantizer on up to 5000 of its
// stored vectors; one row (status): "Success" or "Skipped (Empty Data)".
class TrainVectorIndexOperator : public PhysicalOperator {
public:
    TrainVectorIndexOperator(std::shared_ptr<indexes::IndexManager> indexManager, std::string indexName);
    ~TrainVectorIndexOperator() override;

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"status"}; }
    std::string toString() const override { return "TrainVectorIndex(" + indexName + ")"; }

private:
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::string indexName;
    bool done = false;
};

}  // namespace graph::query::execution::operators
