/*
 * Yields one batch holding a single default-constructed record, then ends the stream.
 */
#include "query/execution/operators/single_row_operator.hpp"

namespace graph::query::execution::operators {

RecordBatch SingleRowOperator::next() {
    if (done_) return std::nullopt;
    done_ = true;
    return std::vector<Record>(1);
}

}  // namespace graph::query::execution::operators
