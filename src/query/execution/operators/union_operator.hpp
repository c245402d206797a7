#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/value_fingerprint.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::query::execution::operators {

// UNION ALL and UNION. Left rows first, then right rows. In distinct mode
// open drains the right input into a buffer, and a row of either side goes
// out only when no equal row went out before, equal as DISTINCT has it (the
// same node or relationship, or equal values of the same type); buffered
// right rows go out 100 at a time.
class UnionOperator : public PhysicalOperator {
public:
    // Throws std::runtime_error for a null input or for inputs whose output
    // variables differ in number, name or order.
    UnionOperator(std::unique_ptr<PhysicalOperator> left, std::unique_ptr<PhysicalOperator> right, bool all);
    ~UnionOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    // A text form of the row over columns: per column, in order and joined
    // by "|", a node or edge part naming its id, else the bound value's text
    // form, else "NULL". Not a key: values of different types may read alike.
    std::string serializeRecord(const Record& record) const;

private:
    enum State : int32_t { Ready = 0, LeftPhase = 1, RightPhase = 2, Closed = 3 };

    RecordBatch nextRight();
    // Adds the row's key to seenKeys; false when an equal row was seen.
    bool firstOfItsKey(const Record& record);

    std::unique_ptr<PhysicalOperator> left;
    std::unique_ptr<PhysicalOperator> right;
    bool all;
    std::vector<std::string> columns;
    int32_t state = Ready;
    // Two values per column: what the column binds (0 value, 1 node, 2
    // relationship) and the value or the entity's id.
    FingerprintSet<false> seenKeys;
    std::vector<PropertyValue> keyValues;
    std::vector<const PropertyValue*> keyColumns;
    std::vector<Record> rightBuffer;
    uint64_t rightPos = 0;
};

}  // namespace graph::query::execution::operators
