/*
 * Left outer join of an input stream with a pattern plan. The first input row that asks for
 * matches drains the optional plan into patternRows, and patternIndex then answers with positions
 * in that buffer. next walks the input batch by batch, joins each row with its candidates, tests
 * the condition on the joined row and falls back to a null-extended row. open must come before
 * next, since it opens both children and clears the buffers and flags left by an earlier run.
 */
#include "query/execution/operators/optional_match_operator.hpp"

#include <stdexcept>
#include <utility>

#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

OptionalMatchOperator::OptionalMatchOperator(std::unique_ptr<PhysicalOperator> input,
                                             std::unique_ptr<PhysicalOperator> optionalPlan,
                                             std::vector<std::string> requiredVars,
                                             std::shared_ptr<expressions::Expression> condition,
                                             storage::DataManager* dataManager)
    : input(std::move(input)),
      optionalPlan(std::move(optionalPlan)),
      requiredVars(std::move(requiredVars)),
      condition(std::move(condition)),
      dataManager(dataManager) {
    // The parameter of the same name has already been moved from here, so this-> is needed to test
    // the member.
    if (!this->input) throw std::invalid_argument("Input operator cannot be null");
    if (!this->optionalPlan) throw std::invalid_argument("Optional pattern operator cannot be null");
}

// Runs at both open and close, so a reopened operator drains the plan again and a closed one keeps
// no rows. The index goes together with patternRows because its answers are positions in that
// vector.
void OptionalMatchOperator::resetRun() {
    exhausted = false;
    inputIndex = 0;
    inputBatch.clear();
    patternIndex.reset();
    patternRows.clear();
    patternDrained = false;
}

void OptionalMatchOperator::open() {
    input->open();
    optionalPlan->open();
    resetRun();
}

void OptionalMatchOperator::close() {
    if (input) input->close();
    if (optionalPlan) optionalPlan->close();
    resetRun();
}

SharedBindingIndex::Rows OptionalMatchOperator::matchingRows(const Record& row) {
    // A flag rather than patternRows.empty(): a plan without rows would otherwise be pulled again
    // for each input row.
    if (!patternDrained) {
        patternDrained = true;
        while (RecordBatch batch = optionalPlan->next()) {
            for (Record& record : *batch) patternRows.push_back(std::move(record));
        }
        patternIndex.build(patternRows);
    }
    return patternIndex.matching(row);
}

// Takes the joined row so that the condition can read names from either side. Without a condition,
// sharing the ids is enough.
bool OptionalMatchOperator::holds(const Record& joined) const {
    if (!condition) return true;
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluateBool(condition.get(), joined, dataManager, parameters);
}

// Returns the pattern rows alone, not merged with row; the join is built only to test the
// condition.
std::vector<Record> OptionalMatchOperator::tryMatchPattern(const Record& row) {
    std::vector<Record> matches;
    for (const size_t i : matchingRows(row)) {
        if (holds(row.joined(patternRows[i]))) matches.push_back(patternRows[i]);
    }
    return matches;
}

Record OptionalMatchOperator::createNullExtendedRecord(const Record& row) const {
    Record extended = row;
    for (const std::string& name : requiredVars) {
        // A required name the input already binds as an entity keeps it: with a and b required and
        // a row holding node a, only b becomes null.
        if (row.findNode(name) == nullptr && row.findEdge(name) == nullptr) extended.setValue(name, PropertyValue());
    }
    return extended;
}

RecordBatch OptionalMatchOperator::next() {
    if (exhausted) return std::nullopt;
    std::vector<Record> output;
    for (;;) {
        // Checked per input row, because many rows may be joined before a batch is full.
        if (queryContext != nullptr) queryContext->checkGuard();
        if (inputIndex >= inputBatch.size()) {
            RecordBatch batch = input->next();
            if (!batch) {
                exhausted = true;
                break;
            }
            inputBatch = std::move(*batch);
            inputIndex = 0;
            // An empty batch is not the end of the input, and the code below needs at least one
            // row.
            if (inputBatch.empty()) continue;
        }
        const Record& row = inputBatch[inputIndex++];
        // The pattern rows are merged straight from the buffer: one copy per output row.
        const SharedBindingIndex::Rows matches = matchingRows(row);
        const size_t before = output.size();
        for (const size_t i : matches) {
            Record joined = row.joined(patternRows[i]);
            if (holds(joined)) output.push_back(std::move(joined));
        }
        // Compares sizes instead of testing matches.empty(): three candidates that all fail the
        // condition still leave the row unmatched.
        if (output.size() == before) output.push_back(createNullExtendedRecord(row));
        // Tested only after all output of a row is in: a row with 5 matches that starts at 999
        // gives a batch of 1004.
        if (output.size() >= kBatchSize) return output;
    }
    if (output.empty()) return std::nullopt;
    return output;
}

std::vector<std::string> OptionalMatchOperator::getOutputVariables() const {
    std::vector<std::string> names = input->getOutputVariables();
    for (std::string& name : optionalPlan->getOutputVariables()) names.push_back(std::move(name));
    return names;
}

std::string OptionalMatchOperator::toString() const {
    std::string text = "OptionalMatchOperator(required_vars=[";
    for (size_t i = 0; i < requiredVars.size(); ++i) {
        if (i != 0) text += ", ";
        text += requiredVars[i];
    }
    return text + "])";
}

std::vector<PhysicalOperator*> OptionalMatchOperator::getChildren() const {
    return {input.get(), optionalPlan.get()};
}

}  // namespace graph::query::execution::operators
