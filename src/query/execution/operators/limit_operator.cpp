#include "query/execution/operators/limit_operator.hpp"

#include <utility>

namespace graph::query::execution::operators {

LimitOperator::LimitOperator(std::unique_ptr<PhysicalOperator> child, int64_t count)
    : child_(std::move(child)), count_(count) {}

void LimitOperator::open() {
    produced_ = 0;
    if (child_) child_->open();
}

void LimitOperator::close() {
    if (child_) child_->close();
}

RecordBatch LimitOperator::next() {
    if (produced_ >= count_) return std::nullopt;
    RecordBatch batch = child_->next();
    if (!batch) return std::nullopt;
    const uint64_t remaining = static_cast<uint64_t>(count_ - produced_);
    if (batch->size() <= remaining) {
        produced_ += static_cast<int64_t>(batch->size());
        return batch;
    }
    batch->resize(remaining);
    produced_ = count_;
    return batch;
}

}  // namespace graph::query::execution::operators
