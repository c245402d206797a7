/*
 * Tests the two operators that run an inner plan again and again for the rows of an outer one:
 * CallSubquery, which joins the inner rows to the outer row, and Foreach, which runs its body per
 * list element and passes the outer rows on. The outer row enters the inner plan through a
 * RecordInjectorOperator at its bottom. The outer operator owns the inner plan and also gets a raw
 * pointer to that injector, so both must belong to the same plan.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../expression_builders.hpp"
#include "operator_fixture.hpp"
#include "query/execution/operators/call_subquery_operator.hpp"
#include "query/execution/operators/foreach_operator.hpp"
#include "query/execution/operators/record_injector_operator.hpp"
#include "query/execution/operators/unwind_operator.hpp"

namespace graph::query::execution::test {
namespace {

namespace ex = expressions::test;
using operators::CallSubqueryOperator;
using operators::ForeachOperator;
using operators::RecordInjectorOperator;
using operators::UnwindOperator;

// The expression builders return an ExprPtr, while the operators here take shared ownership; the
// move hands the expression over without a copy.
std::shared_ptr<expressions::Expression> shared(ex::ExprPtr e) { return std::shared_ptr<expressions::Expression>(std::move(e)); }

// A body that sees the injected row and counts its runs: UNWIND over the
// list bound to "items" (copied in as "y").
struct Body {
    std::unique_ptr<PhysicalOperator> root;
    // Not owned: it points into the tree under root, so it stays valid only while that tree lives,
    // wherever root is moved to.
    RecordInjectorOperator* injector = nullptr;
};
Body unwindBody(const std::string& listName, const std::string& alias) {
    auto injector = std::make_unique<RecordInjectorOperator>();
    Body body;
    // The pointer must be taken before the next line moves the injector into the unwind operator
    // and leaves the local one null.
    body.injector = injector.get();
    body.root = std::make_unique<UnwindOperator>(std::move(injector), alias, shared(ex::var(listName)));
    return body;
}

// Holds 0 to count - 1. A count of 0 gives an empty list, over which the unwind body yields no
// rows.
PropertyValue listOf(int count) {
    PropertyValue::List list;
    for (int i = 0; i < count; ++i) list.emplace_back(i);
    return PropertyValue(list);
}

TEST(RecordInjector, HandsOutItsRecordOncePerOpening) {
    RecordInjectorOperator injector;
    injector.setRecord(valueRow("x", PropertyValue(1)));
    EXPECT_EQ(drain(injector).size(), 1u);
    // Opening again is enough to get the same record a second time, without another setRecord. The
    // second next() then reports the end.
    injector.open();
    EXPECT_TRUE(injector.next().has_value());
    EXPECT_FALSE(injector.next().has_value());
    EXPECT_EQ(injector.toString(), "RecordInjector");
}

TEST(CallSubquery, JoinsEachRowWithTheSubquerysRows) {
    Body body = unwindBody("n", "y");
    std::vector<Record> input;
    // The lists are [0, 1], [] and [0, 1, 2]. The middle row has no subquery rows and drops out,
    // so 2 + 0 + 3 = 5 rows are expected.
    for (int count : {2, 0, 3}) {
        Record row = valueRow("n", listOf(count));
        // The outer row already binds y, which the subquery returns too: the returned value must
        // win. The name hidden is not passed to the subquery and must still be present in the
        // joined rows.
        row.setValue("y", PropertyValue("outer"));
        row.setValue("hidden", PropertyValue(1));
        input.push_back(row);
    }
    // The first name list is what the subquery imports, the second what it returns. The last two
    // arguments are the transaction flag and its row count, both of which show up in toString().
    CallSubqueryOperator op(source({"n"}, {input}), std::move(body.root), {"n"}, {"y"}, body.injector, false, 0);
    const auto rows = drain(op);
    std::vector<std::string> ys;
    // Joins both values into one text, so "21" means y = 2 and hidden = 1.
    for (const Record& row : rows) ys.push_back(row.findValue("y")->toString() + row.findValue("hidden")->toString());
    EXPECT_EQ(ys, (std::vector<std::string>{"01", "11", "01", "11", "21"}));
    EXPECT_EQ(op.getOutputVariables(), (std::vector<std::string>{"n", "y"}));
}

// A unit subquery (no returned variables) passes every row on once,
// whatever its body yields.
TEST(CallSubquery, UnitSubqueryPassesEachRowOnce) {
    // Two outer rows go in each time. Neither an empty body nor one with three rows may change the
    // two that come out.
    for (int bodyRows : {0, 1, 3}) {
        Body body = unwindBody("n", "y");
        CallSubqueryOperator op(source({"n"}, {{valueRow("n", listOf(bodyRows)), valueRow("n", listOf(bodyRows))}}),
                                std::move(body.root), {"n"}, {}, body.injector, false, 0);
        EXPECT_EQ(drain(op).size(), 2u) << bodyRows;
    }
}

TEST(CallSubquery, LargeResultsGoOutInThousands) {
    // Without a child the subquery runs once, on an empty row.
    auto injector = std::make_unique<RecordInjectorOperator>();
    // Taken before the injector is moved away, as the operator needs it besides the body that owns
    // it.
    RecordInjectorOperator* leaf = injector.get();
    CallSubqueryOperator op(nullptr,
                            std::make_unique<UnwindOperator>(std::move(injector), "y",
                                                             std::vector<PropertyValue>{PropertyValue(1)}),
                            {}, {"y"}, leaf, true, 500);
    EXPECT_EQ(batchSizes(drainBatches(op)), (std::vector<size_t>{1}));
    EXPECT_EQ(op.toString(), "CallSubquery(IN TRANSACTIONS OF 500 ROWS)");

    Body big = unwindBody("n", "y");
    // One outer row yields 2500 joined rows, so the operator must stop in the middle of a subquery
    // run and go on from there at the next call. A row count of 0 leaves the number out of the
    // text.
    CallSubqueryOperator many(source({"n"}, {{valueRow("n", listOf(2500))}}), std::move(big.root), {"n"}, {"y"},
                              big.injector, true, 0);
    EXPECT_EQ(batchSizes(drainBatches(many)), (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(many.toString(), "CallSubquery(IN TRANSACTIONS)");
}

// The fixture supplies the store that the test needs to create a node and look up its labels.
class ForeachTest : public OperatorTest {};

TEST_F(ForeachTest, RunsTheBodyPerElementAndPassesRowsThrough) {
    // The body records the loop value of every run.
    struct CountingBody : PhysicalOperator {
        // Parameter and member share a name: inside the initializer, std::move(leaf) refers to the
        // parameter.
        explicit CountingBody(std::unique_ptr<PhysicalOperator> leaf) : leaf(std::move(leaf)) {}
        void open() override { leaf->open(); }
        RecordBatch next() override {
            RecordBatch batch = leaf->next();
            // An unset batch marks the end and must not be dereferenced. The batch is returned
            // unchanged, so the outer operator sees just what the leaf gave.
            if (batch) {
                for (const Record& row : *batch) seen.push_back(row.findValue("x")->toString());
            }
            return batch;
        }
        void close() override { leaf->close(); }
        std::vector<std::string> getOutputVariables() const override { return {}; }
        std::string toString() const override { return "CountingBody"; }
        std::vector<PhysicalOperator*> getChildren() const override { return {leaf.get()}; }
        std::unique_ptr<PhysicalOperator> leaf;
        std::vector<std::string> seen;
    };
    const int64_t id = addNode("Person");
    Record row;
    row.setNode("n", dm().getNode(id));
    // In the second row n is null. The body does not run for it, yet the row must still come out,
    // hence two rows but a single entry in seen.
    std::vector<Record> input = {row, valueRow("n", PropertyValue())};

    auto injector = std::make_unique<RecordInjectorOperator>();
    RecordInjectorOperator* leaf = injector.get();
    auto body = std::make_unique<CountingBody>(std::move(injector));
    // Kept because the operator takes over the body; it is read after the run, while op is still
    // alive.
    CountingBody* counting = body.get();
    ForeachOperator op(source({"n"}, {input}), "x", shared(ex::call("labels", ex::var("n"))), std::move(body), leaf,
                       dataManager());
    const auto rows = drain(op);
    EXPECT_EQ(rows.size(), 2u);
    // The loop variable belongs to the body and must not leak into the rows passed on.
    EXPECT_EQ(rows[0].findValue("x"), nullptr);
    // labels(n) is evaluated with the data manager: names, not token ids.
    EXPECT_EQ(counting->seen, (std::vector<std::string>{"Person"}));
    EXPECT_EQ(op.toString(), "ForeachOperator(x)");
    // The outer source and the body both count as children.
    EXPECT_EQ(op.getChildren().size(), 2u);
}

}  // namespace
}  // namespace graph::query::execution::test
