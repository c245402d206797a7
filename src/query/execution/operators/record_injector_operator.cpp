/*
 * Supplies one stored record as a batch of one row, then reports the end.
 */
#include "query/execution/operators/record_injector_operator.hpp"

namespace graph::query::execution::operators {

RecordBatch RecordInjectorOperator::next() {
    if (done) return std::nullopt;
    done = true;
    return std::vector<Record>{record};
}

}  // namespace graph::query::execution::operators
