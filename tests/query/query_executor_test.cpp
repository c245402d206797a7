/*
 * Runs single-operator trees through QueryExecutor::execute and checks the columns, rows and cells
 * that come back, the calls made on the tree, the guard's steps, the trace entries and the logged
 * plan. The executor takes the tree over, so a test that counts calls uses CountedSource, which
 * writes its counters to a Calls owned by the test when it is destroyed. A guard is reached
 * through the QueryContext set on the root before the hand-over. Tracing and debug logging are
 * process-wide switches, so the tests that turn them on also turn them off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "query/execution/operator_fixture.hpp"
#include "query/query_context.hpp"
#include "query/query_executor.hpp"
#include "util/logger.hpp"
#include "util/perf_trace.hpp"

namespace graph::query {
namespace {

using execution::Record;
using execution::test::BatchSource;
using execution::test::source;

struct Calls {
    // CountedSource fills these by position, so the order open, next, close has to match its
    // destructor.
    int open = 0, next = 0, close = 0;
};

// Leaves its call counts behind when the executor destroys it.
class CountedSource : public BatchSource {
public:
    CountedSource(Calls& calls, std::vector<std::string> columns, std::vector<std::vector<Record>> batches)
        : BatchSource(std::move(columns), std::move(batches)), calls_(calls) {}
    // This body runs before the base class is destroyed, so the inherited counters can still be
    // read here.
    ~CountedSource() override { calls_ = {openCalls, nextCalls, closeCalls}; }

private:
    // The referenced Calls must outlive the source; the tests declare it before the source for
    // that reason.
    Calls& calls_;
};

TEST(QueryExecutor, NullRootGivesAnEmptyResult) {
    // A null root is accepted and gives exactly 0.0 ms, not a small measured time.
    QueryResult result = QueryExecutor::execute(nullptr);
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(result.columns.empty());
    EXPECT_EQ(result.executionTimeMs, 0.0);
}

TEST(QueryExecutor, AnonymousVariablesAreNoColumns) {
    struct Case {
        std::string name;
        bool anonymous;
    };
    // Only the full prefix "__anon_" at the very start counts, with or without text after it:
    // "__anon" lacks the last underscore, and "a__anon_" has the prefix too late.
    const std::vector<Case> cases = {{"__anon_", true},  {"__anon_0", true}, {"__anon_node_3", true},
                                     {"_anon_0", false}, {"__anon", false},  {"__aon_0", false},
                                     {"", false},        {"a__anon_", false}};
    std::vector<std::string> variables;
    std::vector<std::string> visible;
    for (const Case& c : cases) {
        EXPECT_EQ(isAnonymousVariable(c.name), c.anonymous) << c.name;
        variables.push_back(c.name);
        if (!c.anonymous) visible.push_back(c.name);
    }
    // The one record binds nothing, yet it still makes a row with a cell for each of the five
    // visible names, the empty name included.
    QueryResult result = QueryExecutor::execute(source(variables, {{Record()}}));
    EXPECT_EQ(result.columns, visible);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].size(), visible.size());
}

TEST(QueryExecutor, CellIsNodeElseValueElseEdgeElseNull) {
    Record record;
    // Each two-letter name is bound in two ways to show which wins: node over value, node over
    // edge, value over edge.
    record.setNode("nv", Node(1, 0));
    record.setValue("nv", PropertyValue("value"));
    record.setNode("ne", Node(2, 0));
    record.setEdge("ne", Edge(20, 1, 2, 0));
    record.setValue("ve", PropertyValue(int64_t{7}));
    record.setEdge("ve", Edge(21, 1, 2, 0));
    record.setEdge("e", Edge(22, 1, 2, 0));
    record.setValue("null", PropertyValue());

    QueryResult result = QueryExecutor::execute(source({"nv", "ne", "ve", "e", "null", "unbound"}, {{record}}));
    ASSERT_EQ(result.rows.size(), 1u);
    const QueryResult::Row& row = result.rows[0];
    ASSERT_TRUE(row.at("nv").isNode());
    EXPECT_EQ(row.at("nv").asNode().getId(), 1);
    ASSERT_TRUE(row.at("ne").isNode());
    EXPECT_EQ(row.at("ne").asNode().getId(), 2);
    ASSERT_TRUE(row.at("ve").isValue());
    EXPECT_EQ(row.at("ve").asValue(), PropertyValue(int64_t{7}));
    ASSERT_TRUE(row.at("e").isEdge());
    EXPECT_EQ(row.at("e").asEdge().getId(), 22);
    // A stored null and a name the record never had both read as a null value, so the cell is
    // there either way.
    for (const char* name : {"null", "unbound"}) {
        ASSERT_TRUE(row.at(name).isValue()) << name;
        EXPECT_TRUE(row.at(name).asValue().isNull()) << name;
    }
}

TEST(QueryExecutor, RowsFollowBatchOrderAndNeedAColumn) {
    // The last argument is the batch size: three values arrive as batches of two and one.
    const auto batches = execution::testing::valueBatches(
        "x", {PropertyValue(int64_t{1}), PropertyValue(int64_t{2}), PropertyValue(int64_t{3})}, 2);
    auto withColumn = source({"x"}, batches);
    QueryResult result = QueryExecutor::execute(std::move(withColumn));
    ASSERT_EQ(result.rows.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(result.rows[i].at("x").asValue(), PropertyValue(i + 1));

    // Everything is still pulled and closed, but no row is kept.
    Calls calls;
    auto hidden = std::make_unique<CountedSource>(calls, std::vector<std::string>{"__anon_0"}, batches);
    // With both limits at 0 the guard never stops the run and serves purely as a step counter.
    QueryGuard guard(0, 0);
    QueryContext context;
    context.guard = &guard;
    hidden->queryContext = &context;
    QueryResult none = QueryExecutor::execute(std::move(hidden));
    EXPECT_TRUE(none.columns.empty());
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(calls.open, 1);
    // Two pulls return batches and the third finds the end.
    EXPECT_EQ(calls.next, 3);
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(guard.checkCounter, 3u);  // the rows of the two batches
}

// A statement whose rows are no result runs to its end without building one.
TEST(QueryExecutor, WithoutRowsTheTreeStillRunsToItsEnd) {
    const auto batches = execution::testing::valueBatches(
        "x", {PropertyValue(int64_t{1}), PropertyValue(int64_t{2}), PropertyValue(int64_t{3})}, 2);
    Calls calls;
    auto root = std::make_unique<CountedSource>(calls, std::vector<std::string>{"x"}, batches);
    QueryResult result = QueryExecutor::execute(std::move(root), nullptr, false);
    // Turning rows off with the third argument of execute leaves the column names in the result.
    EXPECT_EQ(result.columns, std::vector<std::string>{"x"});
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(calls.open, 1);
    EXPECT_EQ(calls.next, 3);
    EXPECT_EQ(calls.close, 1);
}

// Past the deadline, the guard tests on its 1024th step: a step is a batch
// and each row built from it, or each row of a batch without columns (a
// write's rows), so neither many batches nor one huge one run unchecked.
TEST(QueryExecutor, GuardCountsBatchesAndRows) {
    struct Case {
        const char* what;
        std::vector<std::string> columns;
        std::vector<size_t> batchRows;
        bool stops;
    };
    // The cases sit on both sides of step 1024. With column x, one batch of 1022 rows makes 1 +
    // 1022 = 1023 steps and passes, while 1023 rows make 1024 and stop. Without a visible column
    // the batch itself adds nothing, so 1023 rows still pass. The pull that finds the end is no
    // step either.
    const std::vector<Case> cases = {
        {"1023 empty batches", {"x"}, std::vector<size_t>(1023, 0), false},
        {"1024 empty batches", {"x"}, std::vector<size_t>(1024, 0), true},
        {"a batch and 1022 rows", {"x"}, {1022}, false},
        {"a batch and 1023 rows", {"x"}, {1023}, true},
        {"1023 rows without columns", {"__anon_0"}, {1023}, false},
        {"1024 rows without columns", {"__anon_0"}, {1024}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<Record>> batches;
        for (const size_t rows : c.batchRows) batches.emplace_back(rows);
        QueryGuard guard(1000, 0);
        // The 1000 ms limit merely switches the time test on; with the deadline already past, the
        // first real test throws, however fast the machine.
        guard.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
        QueryContext context;
        context.guard = &guard;
        Calls calls;
        auto root = std::make_unique<CountedSource>(calls, c.columns, batches);
        root->queryContext = &context;
        if (c.stops) {
            EXPECT_THROW(QueryExecutor::execute(std::move(root)), QueryTimeoutException) << c.what;
        } else {
            EXPECT_NO_THROW(QueryExecutor::execute(std::move(root))) << c.what;
            EXPECT_EQ(guard.checkCounter, 1023u) << c.what;
        }
        // A guard exception leaves execute before close is called, but the tree is still
        // destroyed, so the counts arrive in both cases.
        EXPECT_EQ(calls.close, c.stops ? 0 : 1) << c.what;
    }
}

TEST(QueryExecutor, EachPhaseIsTracedOncePerExecution) {
    debug::PerfTrace::setEnabled(true);
    debug::PerfTrace::reset();
    // Five batches of one row each, so a phase recorded per batch would show a count of 5 instead
    // of 1.
    const auto batches = execution::testing::valueBatches("x", std::vector<PropertyValue>(5, PropertyValue(1)), 1);
    QueryExecutor::execute(source({"x"}, batches));
    auto entries = debug::PerfTrace::snapshotAndReset();
    // Switched off before the assertions, since a failing ASSERT_TRUE returns at once and would
    // leave tracing on for later tests.
    debug::PerfTrace::setEnabled(false);
    for (const char* name : {"executor.open", "executor.pull", "materialize", "executor.close"}) {
        ASSERT_TRUE(entries.contains(name)) << name;
        EXPECT_EQ(entries[name].count, 1u) << name;
    }
    EXPECT_EQ(entries.size(), 4u);
}

TEST(QueryExecutor, DebugLogShowsThePlan) {
    log::Log::debugEnabled_ = true;
    ::testing::internal::CaptureStdout();
    QueryExecutor::execute(source({"x"}, {}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    log::Log::debugEnabled_ = false;
    // Searches for the plan instead of comparing the whole output, so other log lines may surround
    // it.
    EXPECT_NE(out.find("[DEBUG] \nExecution Plan:\n└── BatchSource\n"), std::string::npos) << out;

    ::testing::internal::CaptureStdout();
    QueryExecutor::execute(source({"x"}, {}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace graph::query
