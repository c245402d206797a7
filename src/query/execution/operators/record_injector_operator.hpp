#pragma once

#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"

namespace graph::query::execution::operators {

// The leaf of a FOREACH or CALL body: hands out the record its owner put in,
// once per opening.
class RecordInjectorOperator : public PhysicalOperator {
public:
    void setRecord(Record value) { record = std::move(value); }
    const Record& getRecord() const { return record; }

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override { done = true; }
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override { return "RecordInjector"; }

private:
    Record record;
    bool done = false;
};

}  // namespace graph::query::execution::operators
