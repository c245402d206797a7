#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"

namespace graph::query::execution::operators {

class RecordInjectorOperator;

// CALL { subquery }: the subquery runs once per input row (opened, drained
// and closed), fed through its injector with the imported variables only.
// With returned variables, each input row comes out once per subquery row,
// merged with it (the subquery's bindings win); a row the subquery returns
// nothing for is dropped. A unit subquery (no returned variables) runs for
// its effects and passes each input row on exactly once. Output goes out in
// batches of at most 1000.
//
// IN TRANSACTIONS [OF n ROWS] only shows in the text form: the subquery
// runs inside the statement's own transaction like any other clause.
class CallSubqueryOperator : public PhysicalOperator {
public:
    // injector is the subquery's leaf, owned by the subquery; it may be null.
    CallSubqueryOperator(std::unique_ptr<PhysicalOperator> child, std::unique_ptr<PhysicalOperator> subquery,
                         std::vector<std::string> importedVariables, std::vector<std::string> returnedVariables,
                         RecordInjectorOperator* injector, bool inTransactions, int64_t batchSize);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    void runFor(const Record& input);

    std::unique_ptr<PhysicalOperator> child;
    std::unique_ptr<PhysicalOperator> subquery;
    std::vector<std::string> importedVariables;
    std::vector<std::string> returnedVariables;
    RecordInjectorOperator* injector;
    bool inTransactions;
    int64_t batchSize;
    bool executed = false;
    std::vector<Record> pending;
    uint64_t position = 0;
};

}  // namespace graph::query::execution::operators
