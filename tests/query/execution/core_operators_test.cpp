/*
 * Tests the filter, project, skip, limit and single row operators, mostly alone, with filter and
 * project also chained. A BatchSourceOperator hands out prepared batches and counts its next()
 * calls, and the drain helpers run an operator to its end and return its rows or batch sizes. So
 * the tests fix not only the rows but also the batch boundaries, the handling of empty batches and
 * how far an input is read. Filter and project are run with thread pools as well, where rows,
 * order and reported failure must stay the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "query/execution/operator_test_support.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/limit_operator.hpp"
#include "query/execution/operators/project_operator.hpp"
#include "query/execution/operators/single_row_operator.hpp"
#include "query/execution/operators/skip_operator.hpp"
#include "query/expression_builders.hpp"
#include "query/query_context.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::query::execution::operators {
namespace {

using execution::testing::BatchSourceOperator;
using execution::testing::drain;
using execution::testing::drainBatchSizes;
using execution::testing::valueBatches;
namespace ex = expressions::test;

std::shared_ptr<expressions::Expression> shared(ex::ExprPtr e) { return std::shared_ptr<expressions::Expression>(std::move(e)); }

// The upper bound is excluded: ints(0, 6) gives 0 to 5.
std::vector<PropertyValue> ints(int64_t from, int64_t to) {
    std::vector<PropertyValue> v;
    for (int64_t i = from; i < to; ++i) v.emplace_back(i);
    return v;
}

// The declared output variable is x whatever the records bind; some tests below feed node rows
// through it.
std::unique_ptr<BatchSourceOperator> source(std::vector<std::vector<Record>> batches) {
    return std::make_unique<BatchSourceOperator>(std::move(batches), std::vector<std::string>{"x"});
}

// Dereferences without a check, so each row must bind name to an integer value. A column bound to
// a node has no value to find here.
std::vector<int64_t> column(const std::vector<Record>& rows, const std::string& name) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.findValue(name)->get<int64_t>());
    return out;
}

TEST(FilterOperator, SkipsBatchesWithoutSurvivorsAndTracesEveryPulledBatch) {
    std::vector<std::vector<Record>> batches = valueBatches("x", ints(0, 6), 2);  // {0,1} {2,3} {4,5}
    // The input is now {0,1} {} {2,3} {4,5}. One next() call has to read past the first three
    // batches, as none of them leaves a row.
    batches.insert(batches.begin() + 1, std::vector<Record>{});
    FilterOperator filter(source(std::move(batches)), [](const Record& r) { return r.findValue("x")->get<int64_t>() >= 4; },
                          "x >= 4");
    // The trace is static state shared by the whole process. It is cleared before the run and
    // switched off after it, so that counts from other tests do not mix in.
    debug::PerfTrace::reset();
    debug::PerfTrace::setEnabled(true);
    const std::vector<size_t> sizes = drainBatchSizes(filter);
    auto trace = debug::PerfTrace::snapshotAndReset();
    debug::PerfTrace::setEnabled(false);
    EXPECT_EQ(sizes, std::vector<size_t>{2});
    EXPECT_EQ(trace["filter"].count, 4u);  // the empty batch too, the end not
    EXPECT_EQ(filter.toString(), "Filter(x >= 4)");
    EXPECT_EQ(filter.getOutputVariables(), std::vector<std::string>{"x"});
}

TEST(FilterOperator, ExpressionTruthAndParameters) {
    struct Case {
        PropertyValue value;
        bool kept;
    };
    // The truth rules are those of EvaluationContext::toBoolean: null is dropped, NaN is kept, and
    // only the lowercase string "false" fails.
    const std::vector<Case> cases = {
        {PropertyValue(), false},          {PropertyValue("false"), false}, {PropertyValue("False"), true},
        {PropertyValue(int64_t{0}), false}, {PropertyValue(0.0), false},    {PropertyValue(std::nan("")), true},
        {PropertyValue(PropertyValue::List{}), false}, {PropertyValue(int64_t{3}), true},
    };
    for (const auto& c : cases) {
        FilterOperator filter(source(valueBatches("x", {c.value}, 1)), shared(ex::var("x")), nullptr, "x");
        EXPECT_EQ(drain(filter).size(), c.kept ? 1u : 0u) << c.value.toString();
    }
    // A parameter reaches evaluation only through a context that holds one.
    FilterOperator byParam(source(valueBatches("x", ints(0, 5), 5)),
                           shared(ex::bin(ex::var("x"), expressions::BinaryOperatorType::EQUAL, ex::param("p"))),
                           nullptr, "x = $p");
    QueryContext context;
    context.parameters["p"] = PropertyValue(int64_t{3});
    // The filter keeps only a pointer, so the context must outlive the run, and it has to be set
    // before the rows are pulled.
    byParam.queryContext = &context;
    EXPECT_EQ(column(drain(byParam), "x"), std::vector<int64_t>{3});
}

TEST(FilterOperator, WithoutAnyPredicateFailsOnTheFirstRecord) {
    // An empty std::function is accepted by the constructor and by open(). Only calling it for the
    // first record throws.
    FilterOperator filter(source(valueBatches("x", ints(0, 1), 1)), std::function<bool(const Record&)>{}, "none");
    filter.open();
    EXPECT_THROW(filter.next(), std::bad_function_call);
}

// Large batches go to the pool; the rows, their order and the failure
// reported must not depend on it.
TEST(FilterAndProject, PoolsOfOneAndFourGiveTheSameRows) {
    for (size_t size : {size_t{4095}, size_t{4096}, size_t{10000}}) {
        std::vector<std::vector<int64_t>> results;
        for (unsigned long threads : {1ul, 4ul}) {
            // Declared before the operators, so it is destroyed after them; they hold a plain
            // pointer to it.
            concurrent::ThreadPool pool(threads);
            auto filter = std::make_unique<FilterOperator>(
                source(valueBatches("x", ints(0, static_cast<int64_t>(size)), size)),
                shared(ex::bin(ex::bin(ex::var("x"), expressions::BinaryOperatorType::MODULO, ex::lit(int64_t{3})),
                               expressions::BinaryOperatorType::EQUAL, ex::lit(int64_t{0}))),
                nullptr, "x % 3 = 0");
            // The filter lets multiples of three through and the projection adds one, so x = 0, 3,
            // 6 becomes y = 1, 4, 7.
            ProjectOperator project(std::move(filter),
                                    {{shared(ex::bin(ex::var("x"), expressions::BinaryOperatorType::ADD,
                                                     ex::lit(int64_t{1}))),
                                      "y"}},
                                    false, nullptr);
            execution::testing::propagateThreadPool(&project, &pool);
            results.push_back(column(drain(project), "y"));
        }
        EXPECT_EQ(results[0], results[1]);
        // Zero counts as a multiple, so the number rounds up: for 4096 rows it is 4098 / 3 = 1366.
        // The last multiple below 4096 is 4095, which the projection turns into 4096. One result
        // is enough to check, as both were just found equal.
        EXPECT_EQ(results[0].size(), (size + 2) / 3);
        EXPECT_EQ(results[0].back(), static_cast<int64_t>((size - 1) / 3 * 3 + 1));
    }
}

TEST(FilterAndProject, ParallelFailureIsTheLowestChunksAfterAllChunksEnd) {
    // 3 threads, 4096 records: chunks 0..1365, 1366..2730, 2731..4095.
    concurrent::ThreadPool pool(3);
    // Atomic because the predicate runs on several threads at once.
    std::atomic<int> evaluated{0};
    FilterOperator filter(source(valueBatches("x", ints(0, 4096), 4096)),
                          [&](const Record& r) {
                              ++evaluated;
                              const int64_t x = r.findValue("x")->get<int64_t>();
                              // Record 1366 is the first of the second chunk and 3000 lies in the
                              // third, so two chunks fail. The lower one must be reported
                              // whichever thread throws first.
                              if (x == 1366 || x == 3000) throw std::runtime_error("failed at " + std::to_string(x));
                              if (x == 2000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              return true;
                          },
                          "throws");
    filter.threadPool = &pool;
    filter.open();
    try {
        filter.next();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed at 1366");
    }
    // Chunk 0 ran to its end before the error surfaced.
    EXPECT_GE(evaluated.load(), 1366 + 1);
}

// Besides the node, each record has a plain column that no projection asks for, so a test can see
// whether unrequested columns are dropped.
Record nodeRecord(int64_t id, const std::string& name) {
    Node n(id, 0);
    n.setProperties({{"name", PropertyValue(name)}});
    Record r;
    r.setNode("n", n);
    r.setValue("other", PropertyValue(int64_t{7}));
    return r;
}

TEST(ProjectOperator, BareVariablesCarryTheEntityAndOtherColumnsAreValues) {
    // The three items cover a property, a bare variable under a new name, and an item without an
    // expression, which must give a null value.
    ProjectOperator project(
        source({{nodeRecord(1, "a"), nodeRecord(2, "b")}}),
        {{shared(ex::prop("n", "name")), "name"}, {shared(ex::var("n")), "m"}, {nullptr, "nothing"}}, false, nullptr);
    const auto rows = drain(project);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[1].findValue("name"), PropertyValue("b"));
    // A bare variable keeps its node binding under the alias m, so later operators can still read
    // its properties.
    ASSERT_NE(rows[1].findNode("m"), nullptr);
    EXPECT_EQ(rows[1].findNode("m")->getId(), 2);
    EXPECT_TRUE(rows[1].findValue("nothing")->isNull());
    // The output row is built from the items alone: the old name n and the column other are both
    // gone.
    EXPECT_EQ(rows[1].findNode("n"), nullptr);
    EXPECT_EQ(rows[1].findValue("other"), nullptr);

    ProjectOperator undefined(source({{Record{}}}), {{shared(ex::var("ghost")), "ghost"}}, false, nullptr);
    // Opening succeeds; the unknown variable is noticed only when a row is evaluated.
    undefined.open();
    EXPECT_THROW(undefined.next(), std::runtime_error);
}

TEST(ProjectOperator, DistinctKeepsTheFirstOfEqualRowsAcrossBatches) {
    const double nan = std::nan("");
    const std::vector<std::vector<PropertyValue>> batches = {
        {PropertyValue(int64_t{1}), PropertyValue(1.0), PropertyValue(0.0), PropertyValue(-0.0)},
        {PropertyValue(int64_t{1}), PropertyValue(nan), PropertyValue(nan)},
        {PropertyValue(PropertyValue::Map{{"a", 1}, {"b", 2}}), PropertyValue(PropertyValue::Map{{"b", 2}, {"a", 1}})},
        {PropertyValue(int64_t{1})},
    };
    std::vector<std::vector<Record>> input;
    for (const auto& b : batches) input.push_back(valueBatches("x", b, b.size()).front());
    ProjectOperator project(source(input), {{shared(ex::var("x")), "x"}}, true, nullptr);
    for (int run = 0; run < 2; ++run) {  // a new run forgets the old rows
        // In the second batch the 1 is a repeat, but both NaNs stay, as NaN never equals NaN. The
        // two maps differ only in key order and count as one. The last batch loses its only row
        // and still comes out, as an empty batch, unlike in the filter.
        EXPECT_EQ(drainBatchSizes(project), (std::vector<size_t>{3, 2, 1, 0}));
    }
    // Rows binding one column to two nodes differ; to one node twice, repeat.
    ProjectOperator nodes(source({{nodeRecord(1, "a"), nodeRecord(2, "a"), nodeRecord(1, "a")}}),
                          {{shared(ex::var("n")), "n"}}, true, nullptr);
    const auto distinctNodes = drain(nodes);
    ASSERT_EQ(distinctNodes.size(), 2u);
    // Each kept row binds its node itself, not the id it was keyed on.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_NE(distinctNodes[i].findNode("n"), nullptr);
        EXPECT_EQ(distinctNodes[i].findNode("n")->getId(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(distinctNodes[i].findValue("n"), nullptr);
    }
}

TEST(ProjectOperator, TextForms) {
    std::vector<ProjectItem> items = {{shared(ex::prop("n", "name")), "name"}, {shared(ex::var("n")), "n"}};
    // An alias is printed only where it differs from the expression's own text, so the bare n has
    // no AS. The null child is fine here because nothing is opened.
    EXPECT_EQ(ProjectOperator(nullptr, items, false, nullptr).toString(), "Project(n.name AS name, n)");
    EXPECT_EQ(ProjectOperator(nullptr, items, true, nullptr).toString(), "Project(DISTINCT n.name AS name, n)");
    EXPECT_EQ(ProjectOperator(nullptr, {}, false, nullptr).toString(), "Project()");
}

TEST(SkipAndLimit, CountAcrossBatches) {
    struct Case {
        bool skip;
        int64_t count;
        std::vector<size_t> input;
        std::vector<size_t> output;
        // Counts the call that reports the end as well, so reading two batches to the end takes
        // three.
        int pulls;  // child next() calls
    };
    // In the first case skip 2 uses up the batch of one, passes the empty one and takes one row
    // off the batch of three, leaving {2, 2}. Limit 5 over {3, 4, 4} cuts the second batch to two
    // and stops there, after two pulls. With {0, 2} the limit is never reached, so the end has to
    // be pulled too. Negative counts act like zero.
    const std::vector<Case> cases = {
        {true, 2, {1, 0, 3, 2}, {2, 2}, 5},
        {true, 0, {1, 0}, {1, 0}, 3},
        {true, -3, {2}, {2}, 2},
        {true, 1500, {1000, 1000}, {500}, 3},
        {true, 10, {3}, {}, 2},
        {false, 5, {3, 4, 4}, {3, 2}, 2},
        {false, 5, {5, 1}, {5}, 1},
        {false, 0, {5}, {}, 0},
        {false, -1, {5}, {}, 0},
        {false, 5, {0, 2}, {0, 2}, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<Record>> batches;
        int64_t next = 0;
        for (size_t s : c.input) {
            batches.emplace_back();
            for (size_t i = 0; i < s; ++i) {
                Record r;
                r.setValue("x", PropertyValue(next++));
                batches.back().push_back(std::move(r));
            }
        }
        auto src = source(std::move(batches));
        // The operator takes over the source, so this pointer is needed to read the call count
        // afterwards; it stays valid while op lives.
        BatchSourceOperator* raw = src.get();
        std::unique_ptr<PhysicalOperator> op;
        if (c.skip) op = std::make_unique<SkipOperator>(std::move(src), c.count);
        else op = std::make_unique<LimitOperator>(std::move(src), c.count);
        EXPECT_EQ(drainBatchSizes(*op), c.output) << op->toString();
        EXPECT_EQ(raw->nextCalls, c.pulls) << op->toString();
    }
    // Skip drops from the front, limit keeps the front.
    SkipOperator skip(source(valueBatches("x", ints(0, 5), 2)), 3);
    EXPECT_EQ(column(drain(skip), "x"), (std::vector<int64_t>{3, 4}));
    LimitOperator limit(source(valueBatches("x", ints(0, 5), 2)), 3);
    EXPECT_EQ(column(drain(limit), "x"), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(SkipOperator(nullptr, 10).toString(), "Skip(10)");
    // The count is printed as given, although a negative limit behaves like zero when run.
    EXPECT_EQ(LimitOperator(nullptr, -1).toString(), "Limit(-1)");
}

// An input that writes is pulled to its end whatever the limit, once.
TEST(SkipAndLimit, LimitDrainsAnInputThatWrites) {
    struct Case {
        int64_t count;
        std::vector<size_t> input;
        std::vector<size_t> output;
        int pulls;
    };
    // Output is the same as without the flag; only the pulls grow. Limit 5 over {3, 4, 4} now
    // takes four calls instead of two, and a limit of 0 still reads its one batch and the end.
    const std::vector<Case> cases = {
        {5, {3, 4, 4}, {3, 2}, 4},
        {5, {5, 1}, {5}, 3},
        {0, {5}, {}, 2},
        {-1, {}, {}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<Record>> batches;
        // Makes a batch of s empty records; only their number matters here.
        for (size_t s : c.input) batches.emplace_back(s);
        auto src = source(std::move(batches));
        BatchSourceOperator* raw = src.get();
        LimitOperator limit(std::move(src), c.count, true);
        EXPECT_EQ(drainBatchSizes(limit), c.output) << c.count;
        // One more call after the end must not touch the source again, or the pull count checked
        // next would be too high.
        EXPECT_FALSE(limit.next().has_value());
        EXPECT_EQ(raw->nextCalls, c.pulls) << c.count;
    }
}

TEST(SingleRowOperator, OneEmptyRecordPerRun) {
    SingleRowOperator single;
    // The second round shows that opening again makes the row available again.
    for (int run = 0; run < 2; ++run) {
        const auto rows = drain(single);
        ASSERT_EQ(rows.size(), 1u);
        // The row exists but binds no values, which is not the same as having no row at all.
        EXPECT_TRUE(rows[0].getValues().empty());
    }
    EXPECT_EQ(single.toString(), "SingleRow");
}

}  // namespace
}  // namespace graph::query::execution::operators
