#include "query/query_executor.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/plan_visualizer.hpp"
#include "query/query_context.hpp"
#include "util/logger.hpp"
#include "util/perf_trace.hpp"

namespace graph::query {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsedNs(Clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// Node first, then value, then edge: a name bound as node and value is the
// node. A value is taken over when take is set: the record is dropped after
// its row is built, and no other column reads the same name.
ResultValue cellOf(execution::Record& record, const std::string& column, storage::DataManager* dataManager,
                   bool take) {
    if (const Node* node = record.findNode(column)) return ResultValue(*node);
    if (PropertyValue* value = record.findValue(column)) {
        if (!value->containsEntity()) return take ? ResultValue(std::move(*value)) : ResultValue(*value);
        PropertyValue refreshed = take ? std::move(*value) : *value;
        expressions::refreshReferences(refreshed, dataManager);
        return ResultValue(std::move(refreshed));
    }
    if (const Edge* edge = record.findEdge(column)) return ResultValue(*edge);
    return ResultValue();
}

bool distinct(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}

}  // namespace

bool isAnonymousVariable(const std::string& name) { return name.starts_with("__anon_"); }

QueryResult QueryExecutor::execute(std::unique_ptr<execution::PhysicalOperator> root,
                                   storage::DataManager* dataManager, bool buildRows) {
    if (!root) return {};
    return run(*root, dataManager, buildRows);
}

QueryResult QueryExecutor::run(execution::PhysicalOperator& tree, storage::DataManager* dataManager,
                               bool buildRows) {
    std::vector<std::string> columns;
    for (std::string& name : tree.getOutputVariables()) {
        if (!isAnonymousVariable(name)) columns.push_back(std::move(name));
    }
    return run(tree, columns, dataManager, buildRows);
}

QueryResult QueryExecutor::run(execution::PhysicalOperator& tree, const std::vector<std::string>& columnNames,
                               storage::DataManager* dataManager, bool buildRows) {
    QueryResult result;
    run(tree, columnNames, dataManager, buildRows, result);
    return result;
}

void QueryExecutor::run(execution::PhysicalOperator& tree, const std::vector<std::string>& columnNames,
                        storage::DataManager* dataManager, bool buildRows, QueryResult& result) {
    result.rows.clear();
    execution::PhysicalOperator* const root = &tree;

    if (log::Log::debugEnabled_.load(std::memory_order_relaxed)) {
        log::Log::debug("{}", debug::PlanVisualizer::visualize(root));
    }

    // The clock is read only while tracing: a one-row statement would
    // otherwise pay several clock reads for figures nobody keeps.
    const bool tracing = debug::PerfTrace::isEnabled();
    auto now = [tracing] { return tracing ? Clock::now() : Clock::time_point{}; };
    Clock::time_point start = now();
    root->open();
    if (tracing) debug::PerfTrace::addDuration("executor.open", elapsedNs(start));

    if (result.columns != columnNames) result.columns = columnNames;
    const std::vector<std::string>& columns = result.columns;
    const QueryContext* context = root->queryContext;

    // Columns are the root's output names, distinct in every plan the front
    // end builds; a long list is not worth the check.
    const bool takeValues = columns.size() <= 16 && distinct(columns);

    uint64_t pullNs = 0;
    uint64_t materializeNs = 0;
    while (true) {
        start = now();
        execution::RecordBatch batch = root->next();
        if (tracing) pullNs += elapsedNs(start);
        if (!batch) break;
        // Per batch, empty ones included, and per row: a pipeline without a
        // loop of its own (UNWIND into CREATE) is tested here, and so is the
        // building of rows from one huge batch.
        const bool materialize = buildRows && !columns.empty();
        if (context != nullptr) context->checkGuard(materialize ? 1 : guardWork(batch->size()));

        start = now();
        if (materialize) {
            if (result.rows.empty()) result.rows.reserve(batch->size());
            for (execution::Record& record : *batch) {
                if (context != nullptr) context->checkGuard();
                QueryResult::Row& row = result.rows.emplace_back();
                row.reserve(columns.size());
                for (const std::string& column : columns)
                    row.emplace(column, cellOf(record, column, dataManager, takeValues));
            }
        }
        // The rows are built: the tree may build its next batch in this one.
        root->recycle(std::move(*batch));
        batch.reset();
        if (tracing) materializeNs += elapsedNs(start);
    }
    if (tracing) {
        debug::PerfTrace::addDuration("executor.pull", pullNs);
        debug::PerfTrace::addDuration("materialize", materializeNs);
    }

    start = now();
    root->close();
    if (tracing) debug::PerfTrace::addDuration("executor.close", elapsedNs(start));
}

}  // namespace graph::query
