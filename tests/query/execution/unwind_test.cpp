/*
 * Checks the unwind operator, which turns a list into one output row per element for each input
 * row. The list comes from a fixed vector, a row's variable, a query parameter or a function call,
 * and the tests compare the drained values and the batch sizes. Parameters are found through the
 * query context, so it is attached to the operator before draining.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../expression_builders.hpp"
#include "operator_fixture.hpp"
#include "query/execution/operators/unwind_operator.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::test {
namespace {

namespace ex = expressions::test;
using operators::UnwindOperator;

std::shared_ptr<expressions::Expression> shared(ex::ExprPtr e) { return std::shared_ptr<expressions::Expression>(std::move(e)); }

std::vector<std::string> texts(const std::vector<Record>& rows, const std::string& name) {
    std::vector<std::string> out;
    for (const Record& row : rows) out.push_back(row.findValue(name)->toString());
    return out;
}

TEST(Unwind, ValuesPerInputRow) {
    struct Case {
        PropertyValue list;
        std::vector<std::string> texts;
    };
    // An empty list removes the input row, while null and a plain value each give one row holding
    // that value.
    const std::vector<Case> cases = {
        {PropertyValue(PropertyValue::List{PropertyValue(1), PropertyValue(2), PropertyValue(3)}), {"1", "2", "3"}},
        {PropertyValue(PropertyValue::List{}), {}},
        {PropertyValue(), {"null"}},
        {PropertyValue(5), {"5"}},
    };
    for (const Case& c : cases) {
        Record input = valueRow("l", c.list);
        // The output name is bound beforehand, so the unwound value has to replace "old".
        input.setValue("x", PropertyValue("old"));
        UnwindOperator op(source({"l"}, {{input}, {}}), "x", shared(ex::var("l")));
        EXPECT_EQ(texts(drain(op), "x"), c.texts) << c.list.toString();
    }
    // Each of the two input rows runs through the whole list before the next row starts.
    UnwindOperator literal(source({}, {{Record(), Record()}}), "x",
                           std::vector<PropertyValue>{PropertyValue(1), PropertyValue(2)});
    EXPECT_EQ(texts(drain(literal), "x"), (std::vector<std::string>{"1", "2", "1", "2"}));
    EXPECT_EQ(literal.toString(), "Unwind(x, size=2)");
}

TEST(Unwind, LongListsResumeAcrossBatches) {
    PropertyValue::List many;
    for (int i = 0; i < 2500; ++i) many.emplace_back(i);
    UnwindOperator op(source({}, {{Record()}}), "x", std::vector<PropertyValue>(many.begin(), many.end()));
    const auto batches = drainBatches(op);
    // A single input row gives 2500 rows, cut at 1000 per batch. The operator has to remember its
    // place in the list between calls: the second batch starts at element 1000.
    EXPECT_EQ(batchSizes(batches), (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(batches[1][0].findValue("x")->toString(), "1000");
}

TEST(Unwind, ParametersReachTheExpression) {
    UnwindOperator op(source({}, {{Record()}}), "row", shared(ex::param("rows")));
    QueryContext context;
    context.parameters["rows"] = PropertyValue(PropertyValue::List{PropertyValue(7), PropertyValue(8)});
    // The context is attached after construction, so the parameter can be looked up no earlier
    // than the run itself.
    op.queryContext = &context;
    EXPECT_EQ(texts(drain(op), "row"), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(op.toString(), "Unwind(row, expr=$rows)");
}

// A list parameter is unwound where it lies: for every input row, across
// batches, with and without an input, and again after a reopen; a value that
// is not a list unwinds as itself.
TEST(Unwind, ParameterListsServeEveryInputRowAndReopen) {
    PropertyValue::List many;
    for (int i = 0; i < 1500; ++i) many.emplace_back(i);
    QueryContext context;
    context.parameters["rows"] = PropertyValue(many);
    context.parameters["one"] = PropertyValue(5);

    UnwindOperator twoRows(source({}, {{Record(), Record()}}), "x", shared(ex::param("rows")));
    twoRows.queryContext = &context;
    for (int pass = 0; pass < 2; ++pass) {
        const auto batches = drainBatches(twoRows);
        // Two rows times 1500 elements make 3000, and batches are filled across the row boundary.
        // Row 500 of the second batch is output row 1500 counted from 0, the first element for the
        // second input row, hence "0". The second pass expects the same after a reopen.
        EXPECT_EQ(batchSizes(batches), (std::vector<size_t>{1000, 1000, 1000})) << pass;
        EXPECT_EQ(batches[1][500].findValue("x")->toString(), "0") << pass;
    }

    // Without an input operator the list is unwound once, as if for a single row.
    UnwindOperator noInput(nullptr, "x", shared(ex::param("rows")));
    noInput.queryContext = &context;
    EXPECT_EQ(batchSizes(drainBatches(noInput)), (std::vector<size_t>{1000, 500}));

    UnwindOperator scalar(source({}, {{Record()}}), "x", shared(ex::param("one")));
    scalar.queryContext = &context;
    EXPECT_EQ(texts(drain(scalar), "x"), (std::vector<std::string>{"5"}));

    UnwindOperator missing(source({}, {{Record()}}), "x", shared(ex::param("none")));
    missing.queryContext = &context;
    // A parameter absent from the context is an error when the operator runs, not a null and not
    // an empty list.
    EXPECT_THROW(drain(missing), std::runtime_error);
}

// Unlike the tests above, this one needs stored nodes, so it takes the storage fixture.
class UnwindStorageTest : public OperatorTest {};

// labels(n) needs the data manager to name the labels.
TEST_F(UnwindStorageTest, LabelsComeOutAsNames) {
    const int64_t id = addNode("Person");
    Record row;
    row.setNode("n", dm().getNode(id));
    UnwindOperator op(source({"n"}, {{row}}), "l", shared(ex::call("labels", ex::var("n"))), dataManager());
    EXPECT_EQ(texts(drain(op), "l"), (std::vector<std::string>{"Person"}));
}

}  // namespace
}  // namespace graph::query::execution::test
