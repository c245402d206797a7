/*
 * Pulls batches from the child and moves the records that pass into a new batch, looping until at
 * least one survives or the child ends. The condition is an expression or a callable, and both the
 * serial and the pooled path decide it through evaluateRecord(). Apart from the child's own state
 * nothing is carried from one batch to the next, so open() and close() only forward.
 */
#include "query/execution/operators/filter_operator.hpp"

#include <chrono>
#include <utility>

#include "query/execution/pool_tasks.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "util/perf_trace.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr size_t kParallelThreshold = 4096;
}

FilterOperator::FilterOperator(std::unique_ptr<PhysicalOperator> child, std::function<bool(const Record&)> predicate,
                               std::string description)
    : child_(std::move(child)), predicate_(std::move(predicate)), description_(std::move(description)) {}

FilterOperator::FilterOperator(std::unique_ptr<PhysicalOperator> child,
                               std::shared_ptr<expressions::Expression> expression, storage::DataManager* dataManager,
                               std::string description)
    : child_(std::move(child)),
      expression_(std::move(expression)),
      dataManager_(dataManager),
      description_(std::move(description)) {}

FilterOperator::~FilterOperator() = default;

void FilterOperator::open() {
    if (child_) child_->open();
}

void FilterOperator::close() {
    if (child_) child_->close();
}

void FilterOperator::recycle(std::vector<Record>&& spent) {
    if (child_) child_->recycle(std::move(spent));
}

std::vector<std::string> FilterOperator::getOutputVariables() const {
    return child_ ? child_->getOutputVariables() : std::vector<std::string>{};
}

std::string FilterOperator::toString() const { return "Filter(" + description_ + ")"; }

std::vector<PhysicalOperator*> FilterOperator::getChildren() const {
    if (!child_) return {};
    return {child_.get()};
}

// Runs on several pool threads at once for large batches, so a predicate given to the constructor
// must bear concurrent calls.
bool FilterOperator::evaluateRecord(const Record& record) const {
    if (expression_) {
        const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
        return expressions::ExpressionEvaluationHelper::evaluateBool(expression_.get(), record, dataManager_,
                                                                     parameters);
    }
    if (predicate_) return predicate_(record);
    throw std::bad_function_call();
}

RecordBatch FilterOperator::next() {
    for (;;) {
        if (queryContext != nullptr) queryContext->checkGuard();
        RecordBatch input = child_->next();
        if (!input) return std::nullopt;
        // Asked after the pull, because the answer concerns the batch just received. An empty
        // batch is skipped here too, which keeps the promise never to hand one on.
        if (answered_ && answered_()) {
            if (input->empty()) continue;
            return input;
        }
        // The clock is read only for a trace or a profile that keeps it.
        const bool tracing = debug::PerfTrace::isEnabled();
        // Taken after the child's next(), so the traced time covers this filter's own work and not
        // its input's.
        const auto start = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        std::vector<Record>& records = *input;
        const size_t n = records.size();
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(n));
        std::vector<Record> output;
        output.reserve(n);
        if (poolIsParallel(threadPool) && n >= kParallelThreshold) {
            // One byte per record and not std::vector<bool>, whose packed bits share bytes that
            // threads could not write independently.
            std::vector<unsigned char> keep(n, 0);
            parallelForInCallerView(*threadPool, 0, n,
                                    [&](unsigned long i) { keep[i] = evaluateRecord(records[i]) ? 1 : 0; });
            // The survivors are gathered serially by index, which keeps input order however the
            // chunks finished: flags 1, 0, 1 pass on records 0 and 2.
            for (size_t i = 0; i < n; ++i)
                if (keep[i]) output.push_back(std::move(records[i]));
        } else {
            for (Record& r : records)
                if (evaluateRecord(r)) output.push_back(std::move(r));
        }
        if (tracing) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            debug::PerfTrace::addDuration(
                "filter", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
        }
        // A batch with no survivor starts another round; the guard check at the top lets a long
        // run of such batches be stopped.
        if (!output.empty()) return output;
    }
}

}  // namespace graph::query::execution::operators
