/*
 * Covers the operators that report on a query or steer it instead of reading the graph: one prints
 * a plan, one runs a plan and appends its timings, and one hands transaction commands to their
 * owner. Tracing is switched on and off through static calls, so the profile tests also check that
 * it is off again after success and after failure. A source that records a fixed duration makes
 * the timings predictable.
 */
#include "query/execution/operators/explain_operator.hpp"

#include "query/execution/operators/profile_operator.hpp"
#include "query/execution/operators/transaction_control_operator.hpp"
#include "query/logical/logical_operators.hpp"
#include "util/perf_trace.hpp"
#include "write_fixture.hpp"

namespace graph::test {
namespace {

using namespace query::execution::operators;
using debug::PerfTrace;

TEST(ExplainOperator, ListsThePlanInPreOrderIndentedByDepth) {
    using namespace query::logical;
    auto join = std::make_unique<LogicalJoin>(std::make_unique<LogicalFilter>(std::make_unique<LogicalSingleRow>(),
                                                                              lit(int64_t{1})),
                                              std::make_unique<LogicalSingleRow>());
    // The operator below gets only a pointer to this plan, so the plan must live until the rows
    // are drained.
    LogicalLimit plan(std::move(join), 3);
    ExplainOperator op(&plan);
    std::vector<std::string> lines;
    for (const auto& r : rowsOf(op)) lines.push_back(r.findValue("operator")->toString());
    // Each level adds two spaces, so Filter at depth 2 has four. Pre-order puts the whole left
    // side of the join, down to its SingleRow, before the right one.
    EXPECT_EQ(lines, (std::vector<std::string>{"Limit", "  Join", "    Filter", "      SingleRow", "    SingleRow"}));

    // Without a plan there are no rows, and no error either.
    ExplainOperator empty(nullptr);
    EXPECT_TRUE(drain(empty).empty());
}

// Records a known duration while the plan runs; can fail instead.
class TracingSource : public BatchSource {
public:
    explicit TracingSource(bool fail) : BatchSource({{Record{}, Record{}}}, {"x"}), fail_(fail) {}
    RecordBatch next() override {
        if (fail_) throw std::runtime_error("plan failed");
        // Recorded on each call, including the last one, which only reports the end. One batch
        // therefore gives two calls.
        PerfTrace::addDuration("work", 1500000);
        return BatchSource::next();
    }

private:
    bool fail_;
};

TEST(ProfileOperator, TraceRowsFollowTheQueryRowsWithTheirValues) {
    ProfileOperator op(std::make_unique<TracingSource>(false));
    // The plan's own columns come first, followed by the three that the trace rows fill.
    EXPECT_EQ(op.getOutputVariables(), (std::vector<std::string>{"x", "phase", "total_time_ms", "calls"}));
    auto batches = drain(op);
    // The two query rows keep their own batch, and the single trace row follows in a second one.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 2u);
    ASSERT_EQ(batches[1].size(), 1u);
    EXPECT_EQ(*batches[1][0].findValue("phase"), PropertyValue("work"));
    // Two calls of 1500000 add up to 3000000 nanoseconds, which is 3.0 milliseconds.
    EXPECT_EQ(*batches[1][0].findValue("total_time_ms"), PropertyValue(3.0));
    EXPECT_EQ(*batches[1][0].findValue("calls"), PropertyValue(int64_t{2}));
    EXPECT_FALSE(PerfTrace::isEnabled());
    // The recorded entries must be used up too, or they would show in the next profile.
    EXPECT_TRUE(PerfTrace::snapshotAndReset().empty());
}

TEST(ProfileOperator, AFailedPlanDoesNotLeaveTracingOn) {
    {
        // The inner block destroys the operator after the failed next() and without close(), so
        // its destructor has to switch tracing off.
        auto op = std::make_unique<ProfileOperator>(std::make_unique<TracingSource>(true));
        op->open();
        EXPECT_THROW(op->next(), std::runtime_error);
        // The executor destroys a failed tree without close.
    }
    EXPECT_FALSE(PerfTrace::isEnabled());
}

TEST(TransactionControlOperator, RefusesWithoutAnOwnerAndAnswersWithOne) {
    const std::vector<std::pair<TransactionCommand, std::string>> cases = {
        {TransactionCommand::BEGIN, "Transaction started"},
        {TransactionCommand::COMMIT, "Transaction committed"},
        {TransactionCommand::ROLLBACK, "Transaction rolled back"},
    };
    for (const auto& [command, message] : cases) {
        TransactionControlOperator alone(command);
        // With no handler the command cannot take effect, so the operator must fail instead of
        // answering as if it had.
        EXPECT_NE(errorOf([&] { drain(alone); }).find("nothing was done"), std::string::npos);

        std::vector<TransactionCommand> handled;
        TransactionControlOperator owned(command, [&](TransactionCommand c) { handled.push_back(c); });
        auto rows = rowsOf(owned);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(*rows[0].findValue("result"), PropertyValue(message));
        // The handler runs exactly once for one drained query, with the command it was built for.
        EXPECT_EQ(handled, std::vector<TransactionCommand>{command});
    }
    EXPECT_EQ(TransactionControlOperator(TransactionCommand::COMMIT).toString(), "TransactionControl(COMMIT)");
}

}  // namespace
}  // namespace graph::test
