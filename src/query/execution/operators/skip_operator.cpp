/*
 * Discards leading records by counting them across batches, then passes later batches through
 * untouched.
 */
#include "query/execution/operators/skip_operator.hpp"

#include <iterator>
#include <utility>

#include "query/query_context.hpp"

namespace graph::query::execution::operators {

SkipOperator::SkipOperator(std::unique_ptr<PhysicalOperator> child, int64_t count)
    : child_(std::move(child)), count_(count) {}

void SkipOperator::open() {
    // Restarts the count, so a rerun skips again.
    skipped_ = 0;
    if (child_) child_->open();
}

void SkipOperator::close() {
    if (child_) child_->close();
}

RecordBatch SkipOperator::next() {
    for (;;) {
        RecordBatch batch = child_->next();
        if (!batch) return std::nullopt;
        // A count of zero or less holds from the start, so nothing is dropped.
        if (skipped_ >= count_) return batch;
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
        const uint64_t remaining = static_cast<uint64_t>(count_ - skipped_);
        const uint64_t size = batch->size();
        // A batch that just fits is dropped whole. With count 5 and batches of 3, the first goes
        // entirely, and the second loses 2 and returns 1.
        if (size <= remaining) {
            skipped_ += static_cast<int64_t>(size);
            continue;
        }
        std::vector<Record> rest(std::make_move_iterator(batch->begin() + static_cast<std::ptrdiff_t>(remaining)),
                                 std::make_move_iterator(batch->end()));
        skipped_ = count_;
        return rest;
    }
}

}  // namespace graph::query::execution::operators
