#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/execution/operators/shared_binding_index.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// Pairs every left row with every right row that agrees with it, left-major,
// in batches of at most 1000. The right input is read whole by open; the
// left is streamed. A pair is kept only when every name both rows bind as a
// node holds the same node id, and likewise for edges, so a variable the
// left side bound (MATCH (a) WITH a MATCH (a)-->(b)) joins instead of
// multiplying. Right bindings win in the merged row. With no right row the
// left input is not read, unless it writes (drainsLeft): then it is pulled
// to its end so that its writes happen.
class CartesianProductOperator : public PhysicalOperator {
public:
    CartesianProductOperator(std::unique_ptr<PhysicalOperator> left, std::unique_ptr<PhysicalOperator> right,
                             bool drainsLeft = false);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    std::unique_ptr<PhysicalOperator> left;
    std::unique_ptr<PhysicalOperator> right;
    bool drainsLeft;
    bool leftEnded = false;
    std::vector<Record> rightBuffer;
    std::optional<std::vector<Record>> leftBatch;
    uint64_t leftIndex = 0;
    // Position in the right rows that agree with the left row at leftIndex.
    uint64_t rightIndex = 0;
    SharedBindingIndex rightIndexByIds;
    std::optional<SharedBindingIndex::Rows> partners;  // for the left row at leftIndex
};

}  // namespace graph::query::execution::operators
