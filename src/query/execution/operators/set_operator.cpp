/*
 * Applies a list of SET items to the records streaming up from the child. next() pulls one batch,
 * changes its records in place through write_support::applySetItem and returns that batch, so
 * nothing is buffered here. open() and close() only pass the call down to the child.
 */
#include "query/execution/operators/set_operator.hpp"

#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

SetOperator::SetOperator(std::shared_ptr<storage::DataManager> dataManager_, std::unique_ptr<PhysicalOperator> child_,
                         std::vector<SetItem> items_)
    : dataManager(std::move(dataManager_)), child(std::move(child_)), items(std::move(items_)) {}

void SetOperator::open() {
    if (child) child->open();
}

void SetOperator::close() {
    if (child) child->close();
}

std::vector<std::string> SetOperator::getOutputVariables() const {
    return child ? child->getOutputVariables() : std::vector<std::string>{};
}

std::string SetOperator::toString() const { return "Set(" + std::to_string(items.size()) + " items)"; }

std::vector<PhysicalOperator*> SetOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

void SetOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

RecordBatch SetOperator::next() {
    // Without a child the stream is simply at its end.
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    for (Record& record : *batch) {
        if (queryContext != nullptr) queryContext->checkGuard();
        // Items run inside the record loop: one record receives all its items before the next
        // record is touched.
        for (const SetItem& item : items) write_support::applySetItem(*this, *dataManager, record, item, "SET");
    }
    return batch;
}

}  // namespace graph::query::execution::operators
