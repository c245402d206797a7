#pragma once

#include <functional>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/logical/transaction_command.hpp"

namespace graph::query::execution::operators {

// BEGIN, COMMIT or ROLLBACK reaching the engine as a plan. The operator owns
// no transaction: with an owner (the handler) it runs the command there and
// answers one "result" row with the message; without one it refuses with a
// std::runtime_error, so a ROLLBACK never reports success while the changes
// stay.
class TransactionControlOperator : public PhysicalOperator {
public:
    // Carries the command out; throws to refuse it.
    using Handler = std::function<void(TransactionCommand)>;

    explicit TransactionControlOperator(TransactionCommand command, Handler handler = {});

    void open() override { done = false; }
    RecordBatch next() override;
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {"result"}; }
    std::string toString() const override;

    // "Transaction started", "Transaction committed", "Transaction rolled back".
    static std::string messageOf(TransactionCommand command);

private:
    TransactionCommand command;
    Handler handler;
    bool done = false;
};

}  // namespace graph::query::execution::operators
