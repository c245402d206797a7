/*
 * Runs a transaction command as a one-shot plan step: the first next() hands the command to the
 * handler and returns one row, and the call after it ends the stream.
 */
#include "query/execution/operators/transaction_control_operator.hpp"

#include <stdexcept>

namespace graph::query::execution::operators {

namespace {
// The default stands for ROLLBACK, here and in messageOf, so a command added to the enum reads as
// a rollback until both switches get a case for it.
const char* wordOf(TransactionCommand command) {
    switch (command) {
        case TransactionCommand::BEGIN:
            return "BEGIN";
        case TransactionCommand::COMMIT:
            return "COMMIT";
        default:
            return "ROLLBACK";
    }
}
}  // namespace

TransactionControlOperator::TransactionControlOperator(TransactionCommand command_, Handler handler_)
    : command(command_), handler(std::move(handler_)) {}

std::string TransactionControlOperator::toString() const {
    return std::string("TransactionControl(") + wordOf(command) + ")";
}

std::string TransactionControlOperator::messageOf(TransactionCommand command) {
    switch (command) {
        case TransactionCommand::BEGIN:
            return "Transaction started";
        case TransactionCommand::COMMIT:
            return "Transaction committed";
        default:
            return "Transaction rolled back";
    }
}

RecordBatch TransactionControlOperator::next() {
    if (done) return std::nullopt;
    // Set before anything can throw, so a further next() after a failure ends the stream instead
    // of repeating the command; open() rearms it.
    done = true;
    if (!handler) {
        throw std::runtime_error(std::string(wordOf(command)) +
                                 " was not carried out: nothing here owns a transaction, so nothing was done. "
                                 "Use the database API's transactions.");
    }
    // An exception from the handler passes through, so the row below is built only once the
    // handler has returned.
    handler(command);
    Record record;
    record.setValue("result", PropertyValue(messageOf(command)));
    return std::vector<Record>{std::move(record)};
}

}  // namespace graph::query::execution::operators
