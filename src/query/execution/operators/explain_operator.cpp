/*
 * Turns the plan into text rows at construction, so the plan pointer is not kept, and hands them
 * all out in one batch at the first next() after open().
 */
#include "query/execution/operators/explain_operator.hpp"

#include "query/logical/plan_text.hpp"

namespace graph::query::execution::operators {

ExplainOperator::ExplainOperator(const logical::LogicalOperator* plan,
                                 const std::function<std::string(const logical::LogicalOperator*)>& note) {
    if (plan) rows = logical::collectPlanRows(plan, note);
}

RecordBatch ExplainOperator::next() {
    if (emitted != 0) return std::nullopt;
    // Serves as a flag, not a row count: after five rows it is still 1.
    emitted = 1;
    if (rows.empty()) return std::nullopt;
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto& [op, details] : rows) {
        Record record;
        record.setValue("operator", PropertyValue(op));
        record.setValue("details", PropertyValue(details));
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace graph::query::execution::operators
