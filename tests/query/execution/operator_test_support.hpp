#pragma once

// Shared by the operator tests: a source handing out given batches, and the
// engine's way of handing pool and context down a tree and draining it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::testing {

// Hands out the given batches in order (empty ones too), then the end.
// Counts its calls; open after close starts again from the first batch.
class BatchSourceOperator : public PhysicalOperator {
public:
    BatchSourceOperator(std::vector<std::vector<Record>> batches, std::vector<std::string> variables = {})
        : batches_(std::move(batches)), variables_(std::move(variables)) {}

    void open() override {
        ++openCalls;
        position_ = 0;
    }
    RecordBatch next() override {
        ++nextCalls;
        if (position_ >= batches_.size()) return std::nullopt;
        return batches_[position_++];
    }
    void close() override { ++closeCalls; }
    std::vector<std::string> getOutputVariables() const override { return variables_; }
    std::string toString() const override { return "BatchSource"; }

    int openCalls = 0;
    int nextCalls = 0;
    int closeCalls = 0;

private:
    std::vector<std::vector<Record>> batches_;
    std::vector<std::string> variables_;
    size_t position_ = 0;
};

// Records binding one value each, split into batches of the given size.
inline std::vector<std::vector<Record>> valueBatches(const std::string& name, const std::vector<PropertyValue>& values,
                                                     size_t batchSize) {
    std::vector<std::vector<Record>> batches;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i % batchSize == 0) batches.emplace_back();
        Record r;
        r.setValue(name, values[i]);
        batches.back().push_back(std::move(r));
    }
    return batches;
}

// Depth first through getChildren, as the engine does.
inline void propagateThreadPool(PhysicalOperator* op, concurrent::ThreadPool* pool) {
    if (op == nullptr) return;
    op->threadPool = pool;
    for (PhysicalOperator* child : op->getChildren()) propagateThreadPool(child, pool);
}
inline void propagateQueryContext(PhysicalOperator* op, const QueryContext* context) {
    if (op == nullptr) return;
    op->queryContext = context;
    for (PhysicalOperator* child : op->getChildren()) propagateQueryContext(child, context);
}

// Opens the root, pulls until the end and closes it; all records in order.
inline std::vector<Record> drain(PhysicalOperator& root) {
    std::vector<Record> rows;
    root.open();
    while (RecordBatch batch = root.next()) {
        for (Record& r : *batch) rows.push_back(std::move(r));
    }
    root.close();
    return rows;
}

// The sizes of the batches the root hands out, empty ones included.
inline std::vector<size_t> drainBatchSizes(PhysicalOperator& root) {
    std::vector<size_t> sizes;
    root.open();
    while (RecordBatch batch = root.next()) sizes.push_back(batch->size());
    root.close();
    return sizes;
}

}  // namespace graph::query::execution::testing
