/*
 * Joins two inputs by holding the right one in memory and streaming the left past it. open reads
 * the right side and builds an index over it; next asks that index which right rows fit the
 * current left row and emits one joined record for each. leftIndex, rightIndex and partners
 * together form the cursor that lets next stop at a full batch and resume in the middle of a left
 * row.
 */
#include "query/execution/operators/cartesian_product_operator.hpp"

#include <utility>

#include "query/query_context.hpp"

namespace graph::query::execution::operators {

CartesianProductOperator::CartesianProductOperator(std::unique_ptr<PhysicalOperator> left,
                                                   std::unique_ptr<PhysicalOperator> right, bool drainsLeft)
    : left(std::move(left)), right(std::move(right)), drainsLeft(drainsLeft) {}

void CartesianProductOperator::open() {
    if (left) left->open();
    if (right) right->open();
    rightIndexByIds.reset();
    rightBuffer.clear();
    if (right) {
        while (RecordBatch batch = right->next()) {
            if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
            for (Record& record : *batch) rightBuffer.push_back(std::move(record));
        }
    }
    // Built only after rightBuffer is complete, because the index answers with positions in that
    // buffer. The buffer must not change until close or the next open.
    rightIndexByIds.build(rightBuffer);
    leftBatch.reset();
    leftEnded = false;
    leftIndex = 0;
    rightIndex = 0;
    partners.reset();
}

RecordBatch CartesianProductOperator::next() {
    if (rightBuffer.empty()) {
        // leftEnded keeps later calls from pulling the left input again after it has been drained.
        if (drainsLeft && left && !leftEnded) {
            while (RecordBatch drained = left->next()) {
                if (queryContext != nullptr) queryContext->checkGuard(guardWork(drained->size()));
            }
            leftEnded = true;
        }
        return std::nullopt;
    }
    std::vector<Record> output;
    output.reserve(kBatchSize);
    for (;;) {
        if (output.size() >= kBatchSize) return output;
        if (leftBatch && leftIndex < leftBatch->size()) {
            const Record& leftRow = (*leftBatch)[leftIndex];
            // Looked up once per left row and kept across calls, so a batch that fills up between
            // two partners continues with the next one.
            if (!partners) partners = rightIndexByIds.matching(leftRow);
            if (rightIndex < partners->size()) {
                if (queryContext != nullptr) queryContext->checkGuard();
                // rightIndex counts within partners, not within rightBuffer: with partners 2 and
                // 7, rightIndex 1 picks right row 7.
                output.push_back(leftRow.joined(rightBuffer[(*partners)[rightIndex]]));
                ++rightIndex;
            } else {
                ++leftIndex;
                rightIndex = 0;
                // Cleared with each step to another left row; otherwise that row would be paired
                // with its predecessor's partners.
                partners.reset();
            }
            continue;
        }
        if (!left) return std::nullopt;
        leftBatch = left->next();
        leftIndex = 0;
        rightIndex = 0;
        partners.reset();
        if (!leftBatch) {
            if (output.empty()) return std::nullopt;
            return output;
        }
    }
}

void CartesianProductOperator::close() {
    if (left) left->close();
    if (right) right->close();
    rightIndexByIds.reset();
    rightBuffer = {};
    partners.reset();
    leftBatch.reset();
}

std::vector<std::string> CartesianProductOperator::getOutputVariables() const {
    std::vector<std::string> names = left->getOutputVariables();
    for (std::string& name : right->getOutputVariables()) names.push_back(std::move(name));
    return names;
}

std::string CartesianProductOperator::toString() const { return "CartesianProduct"; }

std::vector<PhysicalOperator*> CartesianProductOperator::getChildren() const {
    std::vector<PhysicalOperator*> children;
    if (left) children.push_back(left.get());
    if (right) children.push_back(right.get());
    return children;
}

}  // namespace graph::query::execution::operators
