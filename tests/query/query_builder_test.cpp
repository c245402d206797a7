/*
 * Drives the query builder against a real engine and checks both the operator trees it stacks and
 * what they do to the graph. Row steps wrap the current root, so the order of calls decides the
 * tree, and build hands the root over. Tests of shape compare a printed form of the tree, while
 * tests of effect pass it to runTree and read the graph back with query text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/temporal.hpp"
#include "query/engine_fixture.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/query_builder.hpp"
#include "query/query_planner.hpp"

namespace graph::test {
namespace {

using query::QueryBuilder;
using OperatorPtr = std::unique_ptr<query::execution::PhysicalOperator>;

// "Op[child, child]" down the whole tree.
std::string shape(const query::execution::PhysicalOperator* op) {
    // An empty builder yields a null root, which prints as "none" so that the case tables can
    // expect it like any other shape.
    if (op == nullptr) return "none";
    std::string text = op->toString();
    const auto children = op->getChildren();
    if (children.empty()) return text;
    text += "[";
    for (size_t i = 0; i < children.size(); ++i) text += (i ? ", " : "") + shape(children[i]);
    return text + "]";
}

class QueryBuilderTest : public EngineTest {
protected:
    // Each call starts a fresh builder with no root; only the planner is shared.
    QueryBuilder builder() const { return QueryBuilder(engine->getPlanner()); }

    // Ready trees run outside the API: inside a write transaction of their own.
    query::QueryResult runTree(OperatorPtr root) const {
        // The transaction has to be open before the tree runs. If execute throws, commit is
        // skipped.
        Transaction txn = db->beginTransaction();
        auto result = engine->execute(std::move(root));
        txn.commit();
        return result;
    }
};

TEST_F(QueryBuilderTest, StepsStackOperatorsInOrder) {
    struct Case {
        std::string name;
        std::function<void(QueryBuilder&)> steps;
        std::string shape;
    };
    // Shapes read from the outside in, so the last step called is printed first. In the second
    // match the key and value become a filter on that scan alone, below the product. In the last
    // case Skip(1) lies under Limit(2), so one row is dropped before two are let through.
    const std::vector<Case> cases = {
        {"empty", [](QueryBuilder&) {}, "none"},
        {"row steps on an empty builder do nothing",
         [](QueryBuilder& b) { b.skip_(1).limit_(2).return_({"n"}).orderBy_({{"n", "age", true}}); }, "none"},
        {"unwind needs no input", [](QueryBuilder& b) { b.unwind({int64_t{1}}, "x"); }, "Unwind(x, size=1)"},
        {"two matches make a product, first on the left",
         [](QueryBuilder& b) { b.match_("a", "A").match_("b", "B", "k", "x"); },
         "CartesianProduct[FullScan, Filter(b.k == x (Residual))[FullScan]]"},
        {"edge creation runs per matched row",
         [](QueryBuilder& b) { b.match_("a", "A").match_("b", "B").create_("r", "R", "a", "b", {}); },
         "CreateEdge(var=r, type=R, src=a, tgt=b)[CartesianProduct[FullScan, FullScan]]"},
        {"node creation on an empty builder has no input", [](QueryBuilder& b) { b.create_("n", "A"); },
         "CreateNode(var=n, labels=A)"},
        {"an index statement replaces the plan",
         [](QueryBuilder& b) { b.match_("n", "A").createIndex_("Person", "name", "idx"); },
         "CreateIndex(label=Person, props=name)"},
        {"row steps wrap the root",
         [](QueryBuilder& b) { b.match_("n", "A").orderBy_({{"n", "age", false}}).skip_(1).limit_(2); },
         "Limit(2)[Skip(1)[Sort(n.age DESC)[FullScan]]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryBuilder b = builder();
        c.steps(b);
        // The temporary that build returns lives until the end of this statement, so the raw
        // pointer stays valid while shape walks the tree.
        EXPECT_EQ(shape(b.build().get()), c.shape);
        EXPECT_EQ(b.build(), nullptr);  // build empties the builder
    }
}

TEST_F(QueryBuilderTest, StepsNeedingRowsRefuseAnEmptyBuilder) {
    struct Case {
        std::function<void(QueryBuilder&)> step;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](QueryBuilder& b) { b.where_("n", "k", int64_t{1}); }, "WHERE called without a preceding MATCH/SCAN"},
        {[](QueryBuilder& b) { b.set_("n", "k", int64_t{1}); }, "SET must follow a MATCH"},
        {[](QueryBuilder& b) { b.setLabel_("n", "L"); }, "SET must follow a MATCH"},
        {[](QueryBuilder& b) { b.remove_("n", "k"); }, "REMOVE must follow a MATCH"},
        {[](QueryBuilder& b) { b.delete_({"n"}); }, "DELETE must follow a MATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        QueryBuilder b = builder();
        // Caught by hand because EXPECT_THROW would check the type of the error but not its
        // message.
        try {
            c.step(b);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(QueryBuilderTest, FailedStepsKeepTheRoot) {
    QueryBuilder b = builder();
    b.unwind({int64_t{1}}, "x");
    EXPECT_THROW(b.call_("no.such.procedure"), std::runtime_error);
    // Unwind already supplies rows, so this refusal is about the value: a date is not among the
    // kinds set_ takes.
    EXPECT_THROW(b.set_("x", "k", TemporalDate::fromYMD(2024, 1, 1)), std::runtime_error);
    EXPECT_EQ(shape(b.build().get()), "Unwind(x, size=1)");
}

TEST_F(QueryBuilderTest, WhereComparesNumbersByValue) {
    // The integer 30 matches both 30 and 30.0 but not 31, hence two rows below.
    run("CREATE (:P {name: 'int', age: 30}), (:P {name: 'double', age: 30.0}), (:P {name: 'other', age: 31})");
    QueryBuilder b = builder();
    b.match_("n", "P").where_("n", "age", int64_t{30});
    auto root = b.build();
    ASSERT_TRUE(root);
    // The text is read before the root is moved into runTree.
    EXPECT_EQ(root->toString(), "Filter(n.age == 30)");
    auto result = runTree(std::move(root));
    EXPECT_EQ(result.rows.size(), 2u);
}

TEST_F(QueryBuilderTest, SetStoresScalarsListsAndMaps) {
    const std::vector<PropertyValue> values = {
        "text", true, int64_t{-4}, 2.5, PropertyValue::List{int64_t{1}, "a"}, PropertyValue::Map{{"k", 1.5}},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.typeName());
        // Without this wipe the :S node of the previous round would match too, and the read would
        // return two values instead of one.
        run("MATCH (n) DETACH DELETE n");
        run("CREATE (:S)");
        QueryBuilder b = builder();
        b.match_("n", "S").set_("n", "v", value);
        runTree(b.build());
        EXPECT_EQ(column(run("MATCH (n:S) RETURN n.v AS v"), "v"), std::vector<PropertyValue>{value});
    }
}

TEST_F(QueryBuilderTest, PlansRunThroughTheEngine) {
    QueryBuilder create = builder();
    create.create_("a", std::vector<std::string>{"Person"}, {{"name", "Ann"}, {"age", int64_t{30}}});
    runTree(create.build());
    QueryBuilder create2 = builder();
    create2.create_("b", "Person", {{"name", "Bob"}, {"age", int64_t{25}}});
    runTree(create2.build());

    QueryBuilder read = builder();
    // Ascending age puts Bob (25) before Ann (30), although Ann was created first, so row 0 proves
    // that the sort ran.
    read.match_("p", "Person").orderBy_({{"p", "age", true}}).return_({"p"});
    const auto result = runTree(read.build());
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.columns, std::vector<std::string>{"p"});
    EXPECT_EQ(result.rows[0].at("p").asNode().getProperties().at("name"), PropertyValue("Bob"));

    QueryBuilder label = builder();
    label.match_("p", "Person", "name", "Bob").setLabel_("p", "Admin").remove_("p", "age");
    runTree(label.build());
    // One row with a null age shows both writes: the label reached Bob alone, and the property is
    // gone.
    EXPECT_EQ(column(run("MATCH (p:Admin) RETURN p.name AS n, p.age AS a"), "a"),
              std::vector<PropertyValue>{PropertyValue()});

    QueryBuilder remove = builder();
    remove.match_("p", "Person", "name", "Ann").delete_({"p"}, true);
    runTree(remove.build());
    // Bob is still found as a Person, so setLabel_ added Admin beside the old label instead of
    // replacing it.
    EXPECT_EQ(column(run("MATCH (p:Person) RETURN p.name AS n"), "n"), std::vector<PropertyValue>{"Bob"});

    QueryBuilder empty = builder();
    empty.match_("p", "Person").return_({});
    EXPECT_TRUE(runTree(empty.build()).columns.empty());
}

}  // namespace
}  // namespace graph::test
