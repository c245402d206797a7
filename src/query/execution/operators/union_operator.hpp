#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// UNION ALL and UNION. Left rows first, then right rows. In distinct mode
// open drains the right input into a buffer, and a row of either side goes
// out only when its key (serializeRecord) is new; buffered right rows go out
// 100 at a time.
class UnionOperator : public PhysicalOperator {
public:
    // Throws std::runtime_error for a null input or for inputs whose output
    // variables differ in number, name or order.
    UnionOperator(std::unique_ptr<PhysicalOperator> left, std::unique_ptr<PhysicalOperator> right, bool all);
    ~UnionOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    // The row's identity over columns: per column, in order and joined by
    // "|", a node or edge part naming its id, else the bound value's text
    // form, else "NULL".
    std::string serializeRecord(const Record& record) const;

private:
    enum State : int32_t { Ready = 0, LeftPhase = 1, RightPhase = 2, Closed = 3 };

    RecordBatch nextRight();

    std::unique_ptr<PhysicalOperator> left;
    std::unique_ptr<PhysicalOperator> right;
    bool all;
    std::vector<std::string> columns;
    int32_t state = Ready;
    std::unordered_set<std::string> seenKeys;
    std::vector<Record> rightBuffer;
    uint64_t rightPos = 0;
};

}  // namespace graph::query::execution::operators
