/*
 * Counts the records handed out since open(), cuts the batch that crosses the limit, and
 * afterwards either ends at once or first drains the child.
 */
#include "query/execution/operators/limit_operator.hpp"

#include <utility>

#include "query/query_context.hpp"

namespace graph::query::execution::operators {

LimitOperator::LimitOperator(std::unique_ptr<PhysicalOperator> child, int64_t count, bool drainsInput)
    : child_(std::move(child)), count_(count), drainsInput_(drainsInput) {}

void LimitOperator::open() {
    produced_ = 0;
    inputEnded_ = false;
    if (child_) child_->open();
}

void LimitOperator::close() {
    if (child_) child_->close();
}

RecordBatch LimitOperator::next() {
    if (produced_ >= count_) {
        // Draining waits for the call after the last rows, so a consumer must pull until the end
        // for all writes to happen. inputEnded_ keeps later calls from pulling again.
        if (drainsInput_ && !inputEnded_) {
            while (RecordBatch drained = child_->next()) {
                if (queryContext != nullptr) queryContext->checkGuard(guardWork(drained->size()));
            }
            inputEnded_ = true;
        }
        return std::nullopt;
    }
    RecordBatch batch = child_->next();
    if (!batch) {
        inputEnded_ = true;
        return std::nullopt;
    }
    const uint64_t remaining = static_cast<uint64_t>(count_ - produced_);
    if (batch->size() <= remaining) {
        produced_ += static_cast<int64_t>(batch->size());
        return batch;
    }
    // With a limit of 10 and 8 passed on, a batch of 5 is cut to 2.
    batch->resize(remaining);
    produced_ = count_;
    return batch;
}

}  // namespace graph::query::execution::operators
