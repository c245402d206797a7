// The logical operators: names, one-line texts, child slots, output
// variables and deep clones.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/expression_builders.hpp"
#include "query/logical/logical_operators.hpp"
#include "query/logical/plan_text.hpp"

namespace graph::query::logical {
namespace {

using expressions::BinaryOperatorType;
using expressions::test::bin;
using expressions::test::lit;
using expressions::test::prop;
using expressions::test::var;
using std::string;
using std::vector;
using TC = execution::operators::TransactionCommand;

// Turns a builder's sole ownership into the pointer type the operators store. Copies of the result
// refer to one expression object, which lets the clone tests tell sharing from copying by
// comparing pointers.
ExpressionPtr shared(std::unique_ptr<expressions::Expression> e) { return ExpressionPtr(std::move(e)); }
// Returns the base pointer type, so the scan can be passed directly as any operator's child.
LogicalOperatorPtr scan(const string& v, vector<string> labels = {}) {
    return std::make_unique<LogicalNodeScan>(v, std::move(labels));
}

TEST(LogicalOpTypeNames, NamesAndPredicates) {
    EXPECT_EQ(toString(LogicalOpType::NodeScan), "NodeScan");
    EXPECT_EQ(toString(LogicalOpType::ListConfig), "ListConfig");
    EXPECT_EQ(toString(LogicalOpType::TransactionControl), "TransactionControl");
    EXPECT_EQ(toString(LogicalOpType::NamedPath), "NamedPath");
    // Numbers outside the enumeration, on either side, must give a fallback name instead of
    // failing.
    EXPECT_EQ(toString(static_cast<LogicalOpType>(41)), "Unknown");
    EXPECT_EQ(toString(static_cast<LogicalOpType>(-1)), "Unknown");

    // Both lists hold enumerator numbers, not names, so renumbering LogicalOpType makes this test
    // fail until they are brought in line. No number is in both lists, and 23 belongs to neither
    // although it lies between schema entries.
    const vector<int> data = {14, 15, 16, 17, 18, 19, 20, 30, 34, 37, 39};
    const vector<int> schema = {21, 22, 24, 25, 26};
    // The range runs past both ends, so -1, 41 and 42 are also checked and must be false for both
    // predicates. Checking every number catches an operator wrongly marked as mutating as well as
    // one left out.
    for (int t = -1; t <= 42; ++t) {
        const auto type = static_cast<LogicalOpType>(t);
        EXPECT_EQ(isDataMutatingOp(type), std::count(data.begin(), data.end(), t) == 1) << t;
        EXPECT_EQ(isSchemaMutatingOp(type), std::count(schema.begin(), schema.end(), t) == 1) << t;
    }
}

// toString() describes one operator and leaves its children to planText. A Filter over a scan
// therefore prints only its predicate, and a Join with two inputs prints just its name.
TEST(LogicalOperatorText, EachClassPrintsItselfAlone) {
    // Each alias also names the variable being projected. The cases capture this helper by
    // reference, so it has to outlive the loop that calls them.
    auto items = [](vector<string> aliases) {
        vector<LogicalProjectItem> out;
        for (auto& a : aliases) out.push_back({shared(var(a)), a});
        return out;
    };
    // Holds a factory and not a finished operator, because the initializer list copies its
    // elements and a unique_ptr cannot be copied.
    struct Case {
        std::function<LogicalOperatorPtr()> make;
        string text;
    };
    // Several texts are less obvious. The directions "in" and "both" print the same -> arrow as
    // "out", and an upper hop bound of -1 is printed as it is. Empty names leave their punctuation
    // behind, as in CreateEdge(:T). DropIndex falls back to label.property when it has no name. A
    // transaction command outside the three known ones prints ROLLBACK. CallSubquery shows a row
    // count only when it runs in transactions and the count is above zero, so 0 and -3 give the
    // same text.
    const vector<Case> cases = {
        {[] { return scan("n"); }, "NodeScan(n)"},
        {[] { return scan("n", {"A", "B"}); }, "NodeScan(n:A:B)"},
        {[] {
             // Kept as the concrete type until the range predicate is added, since the base
             // pointer gives no access to that member. Neither the property filter nor the range
             // predicate shows in the expected text.
             auto s = std::make_unique<LogicalNodeScan>("n", vector<string>{"P"},
                                                        vector<std::pair<string, PropertyValue>>{{"id", PropertyValue(int64_t{1})}});
             s->rangePredicates.push_back(RangePredicate{"age", PropertyValue(int64_t{3}), PropertyValue(), true, true});
             return LogicalOperatorPtr(std::move(s));
         },
         "NodeScan(n:P)"},
        {[] { return std::make_unique<LogicalFilter>(scan("n"), nullptr); }, "Filter(null)"},
        {[] { return std::make_unique<LogicalFilter>(nullptr, shared(bin(prop("n", "a"), BinaryOperatorType::GREATER_THAN, lit(int64_t{1})))); },
         "Filter(" + bin(prop("n", "a"), BinaryOperatorType::GREATER_THAN, lit(int64_t{1}))->toString() + ")"},
        {[] { return std::make_unique<LogicalJoin>(scan("a"), scan("b")); }, "Join"},
        {[] { return std::make_unique<LogicalOptionalMatch>(scan("a"), scan("b"), vector<string>{"b"}); }, "OptionalMatch"},
        {[] { return std::make_unique<LogicalTraversal>(scan("a"), "a", "r", "b", "KNOWS", "out"); }, "Traversal(a-[r:KNOWS]->b)"},
        {[] { return std::make_unique<LogicalTraversal>(nullptr, "a", "r", "b", "KNOWS", "in"); }, "Traversal(a-[r:KNOWS]->b)"},
        {[] { return std::make_unique<LogicalTraversal>(nullptr, "a", "", "b", "", "both"); }, "Traversal(a-[:]->b)"},
        {[] { return std::make_unique<LogicalVarLengthTraversal>(nullptr, "a", "r", "b", "KNOWS", "out", 1, 3); },
         "VarLengthTraversal(a-[r:KNOWS*1..3]->b)"},
        {[] { return std::make_unique<LogicalVarLengthTraversal>(nullptr, "a", "", "b", "T", "in", 2, -1); },
         "VarLengthTraversal(a-[:T*2..-1]->b)"},
        {[] { return std::make_unique<LogicalNamedPath>(nullptr, "p", vector<string>{}, vector<string>{}); }, "NamedPath(p)"},
        {[] { return std::make_unique<LogicalCreateNode>("n", vector<string>{"A"}, PropertyMap{}); },
         "CreateNode(n)"},
        {[] { return std::make_unique<LogicalCreateEdge>("r", "KNOWS", PropertyMap{}, "a", "b"); },
         "CreateEdge(r:KNOWS)"},
        {[] { return std::make_unique<LogicalCreateEdge>("", "T", PropertyMap{}, "a", "b"); },
         "CreateEdge(:T)"},
        {[] { return std::make_unique<LogicalMergeNode>("m", vector<string>{}, PropertyMap{},
                                                        vector<MergeSetAction>{}, vector<MergeSetAction>{}); },
         "MergeNode(m)"},
        {[] { return std::make_unique<LogicalMergeEdge>(nullptr, "a", "r", "b", "T", "out", PropertyMap{},
                                                        vector<MergeSetAction>{}, vector<MergeSetAction>{}); },
         "MergeEdge(r:T)"},
        {[&] { return std::make_unique<LogicalProject>(nullptr, items({"a", "b"}), false); }, "Project(a, b)"},
        {[&] { return std::make_unique<LogicalProject>(nullptr, items({"a", "b"}), true); }, "DistinctProject(a, b)"},
        {[&] { return std::make_unique<LogicalProject>(nullptr, items({"a", "a"}), false); }, "Project(a, a)"},
        {[&] { return std::make_unique<LogicalProject>(nullptr, items({}), false); }, "Project()"},
        {[] { return std::make_unique<LogicalAggregate>(nullptr, vector<ExpressionPtr>{}, vector<LogicalAggItem>{}); }, "Aggregate"},
        {[] { return std::make_unique<LogicalSort>(nullptr, vector<LogicalSortItem>{}); }, "Sort"},
        {[] { return std::make_unique<LogicalLimit>(nullptr, -3); }, "Limit(-3)"},
        {[] { return std::make_unique<LogicalLimit>(nullptr, INT64_MIN); }, "Limit(-9223372036854775808)"},
        {[] { return std::make_unique<LogicalSkip>(nullptr, 0); }, "Skip(0)"},
        {[] { return std::make_unique<LogicalUnwind>(nullptr, "x", vector<PropertyValue>{PropertyValue(int64_t{1})}); }, "Unwind(x)"},
        {[] { return std::make_unique<LogicalUnwind>(nullptr, "x", shared(var("l"))); }, "Unwind(x)"},
        {[] { return std::make_unique<LogicalCallProcedure>("dbms.listConfig", vector<PropertyValue>{}); },
         "CallProcedure(dbms.listConfig)"},
        {[] { return std::make_unique<LogicalSet>(vector<LogicalSetItem>{}, nullptr); }, "Set"},
        {[] { return std::make_unique<LogicalDelete>(vector<string>{"n"}, false, nullptr); }, "Delete"},
        {[] { return std::make_unique<LogicalDelete>(vector<string>{"n"}, true, nullptr); }, "DetachDelete"},
        {[] { return std::make_unique<LogicalRemove>(vector<LogicalRemoveItem>{}, nullptr); }, "Remove"},
        {[] { return std::make_unique<LogicalSingleRow>(); }, "SingleRow"},
        {[] { return std::make_unique<LogicalUnion>(nullptr, nullptr, true); }, "UnionAll"},
        {[] { return std::make_unique<LogicalUnion>(nullptr, nullptr, false); }, "Union"},
        {[] { return std::make_unique<LogicalExplain>(nullptr); }, "Explain"},
        {[] { return std::make_unique<LogicalProfile>(nullptr); }, "Profile"},
        {[] { return std::make_unique<LogicalTransactionControl>(TC::BEGIN); }, "TransactionControl(BEGIN)"},
        {[] { return std::make_unique<LogicalTransactionControl>(TC::COMMIT); }, "TransactionControl(COMMIT)"},
        {[] { return std::make_unique<LogicalTransactionControl>(TC::ROLLBACK); }, "TransactionControl(ROLLBACK)"},
        {[] { return std::make_unique<LogicalTransactionControl>(static_cast<TC>(5)); }, "TransactionControl(ROLLBACK)"},
        {[] { return std::make_unique<LogicalCallSubquery>(nullptr, nullptr, vector<string>{}, vector<string>{}, false, 100); },
         "CallSubquery"},
        {[] { return std::make_unique<LogicalCallSubquery>(nullptr, nullptr, vector<string>{}, vector<string>{}, true, 0); },
         "CallSubquery(IN TRANSACTIONS)"},
        {[] { return std::make_unique<LogicalCallSubquery>(nullptr, nullptr, vector<string>{}, vector<string>{}, true, -3); },
         "CallSubquery(IN TRANSACTIONS)"},
        {[] { return std::make_unique<LogicalCallSubquery>(nullptr, nullptr, vector<string>{}, vector<string>{}, true, 500); },
         "CallSubquery(IN TRANSACTIONS OF 500 ROWS)"},
        {[] { return std::make_unique<LogicalForeach>(nullptr, "x", shared(var("l")), nullptr); }, "Foreach(x)"},
        {[] { return std::make_unique<LogicalLoadCsv>(nullptr, shared(lit(string("f"))), "row", true, ";"); },
         "LoadCsv(row, WITH HEADERS)"},
        {[] { return std::make_unique<LogicalLoadCsv>(nullptr, shared(lit(string("f"))), "row", false); }, "LoadCsv(row)"},
        {[] { return std::make_unique<LogicalShowIndexes>(); }, "ShowIndexes"},
        {[] { return std::make_unique<LogicalShowConstraints>(); }, "ShowConstraints"},
        {[] { return std::make_unique<LogicalCreateIndex>("", "Person", "age"); }, "CreateIndex()"},
        {[] { return std::make_unique<LogicalDropIndex>("idx", "Person", "age"); }, "DropIndex(idx)"},
        {[] { return std::make_unique<LogicalDropIndex>("", "Person", "age"); }, "DropIndex(Person.age)"},
        {[] { return std::make_unique<LogicalDropIndex>("", "", ""); }, "DropIndex(.)"},
        {[] { return std::make_unique<LogicalCreateVectorIndex>("v", "Doc", "emb", 3, "L2"); }, "CreateVectorIndex(v)"},
        {[] { return std::make_unique<LogicalCreateConstraint>("c", "node", "unique", "P", vector<string>{"id"}, ""); },
         "CreateConstraint(c)"},
        {[] { return std::make_unique<LogicalDropConstraint>("c", true); }, "DropConstraint(c)"},
    };
    for (const auto& c : cases) {
        auto op = c.make();
        EXPECT_EQ(op->toString(), c.text);
        // Many cases have null children or null expressions, so this also requires clone() to
        // accept empty slots.
        EXPECT_EQ(op->clone()->toString(), c.text);
    }
}

// A failed setChild or detachChild must throw the right exception type with the exact message and
// leave the tree as it was. The type differs by class: some throw std::out_of_range, others plain
// std::logic_error.
TEST(LogicalOperatorChildren, WrongIndexErrorsLeaveTheOperatorUnchanged) {
    enum Kind { OutOfRange, Logic };
    // detach chooses between detachChild and setChild for the failing call, and text is the whole
    // expected message, not a part of it.
    struct Case {
        std::function<LogicalOperatorPtr()> make;
        std::size_t index;
        bool detach;
        Kind kind;
        string text;
    };
    auto filter = [] { return std::make_unique<LogicalFilter>(scan("n"), nullptr); };
    // Each index is the first one past the operator's slots, except for Unwind, which is tried one
    // further. That gives 1 for one-child operators, 2 for two-child operators and 0 for leaves,
    // which reject every index tried here.
    const vector<Case> cases = {
        {filter, 1, false, OutOfRange, "LogicalFilter has only one child (index 0)"},
        {[] { return std::make_unique<LogicalSort>(scan("n"), vector<LogicalSortItem>{}); }, 1, false, OutOfRange,
         "LogicalSort has only one child (index 0)"},
        {[] { return std::make_unique<LogicalVarLengthTraversal>(scan("a"), "a", "", "b", "", "out", 1, 2); }, 1, true,
         OutOfRange, "LogicalVarLengthTraversal has only one child (index 0)"},
        {[] { return std::make_unique<LogicalUnwind>(scan("n"), "x", vector<PropertyValue>{}); }, 2, true, OutOfRange,
         "LogicalUnwind has only one child (index 0)"},
        {[] { return std::make_unique<LogicalJoin>(scan("a"), scan("b")); }, 2, false, OutOfRange,
         "LogicalJoin has only two children (index 0 or 1)"},
        {[] { return std::make_unique<LogicalUnion>(scan("a"), scan("b"), false); }, 2, false, OutOfRange,
         "LogicalUnion has only two children (index 0 or 1)"},
        {[] { return std::make_unique<LogicalMergeEdge>(scan("a"), "a", "", "b", "T", "out", PropertyMap{},
                                                        vector<MergeSetAction>{}, vector<MergeSetAction>{}); },
         1, false, OutOfRange, "LogicalMergeEdge has at most one child"},
        {[] { auto m = std::make_unique<LogicalMergeNode>("m", vector<string>{}, PropertyMap{},
                                                          vector<MergeSetAction>{}, vector<MergeSetAction>{});
              // Fills slot 0 first, so the bad call at index 1 meets an operator that already has
              // a child to lose.
              m->setChild(0, scan("n"));
              return LogicalOperatorPtr(std::move(m)); },
         1, false, Logic, "Invalid child index"},
        {[] { return std::make_unique<LogicalRemove>(vector<LogicalRemoveItem>{}, scan("n")); }, 1, true, Logic,
         "Invalid child index"},
        {[] { return std::make_unique<LogicalLoadCsv>(scan("n"), nullptr, "row", false); }, 1, false, Logic,
         "LogicalLoadCsv: invalid child index"},
        {[] { return std::make_unique<LogicalForeach>(scan("n"), "x", nullptr, scan("m")); }, 2, false, Logic,
         "LogicalForeach: invalid child index"},
        {[] { return std::make_unique<LogicalCallSubquery>(scan("n"), nullptr, vector<string>{}, vector<string>{}); }, 2, true,
         Logic, "LogicalCallSubquery: invalid child index"},
        {[] { return scan("n"); }, 0, false, Logic, "LogicalNodeScan is a leaf node and does not accept children"},
        {[] { return scan("n"); }, 0, true, Logic, "LogicalNodeScan is a leaf node and has no children to detach"},
        {[] { return std::make_unique<LogicalSingleRow>(); }, 0, false, Logic,
         "LogicalSingleRow is a leaf node and does not accept children"},
        {[] { return std::make_unique<LogicalSingleRow>(); }, 0, true, Logic,
         "LogicalSingleRow is a leaf node and has no children to detach"},
        {[] { return std::make_unique<LogicalShowConstraints>(); }, 0, false, Logic, "Leaf node"},
        {[] { return std::make_unique<LogicalCallProcedure>("p", vector<PropertyValue>{}); }, 0, false, Logic, "Leaf node"},
        {[] { return std::make_unique<LogicalTransactionControl>(TC::BEGIN); }, 0, true, Logic, "Leaf node"},
    };
    for (const auto& c : cases) {
        auto op = c.make();
        // The plan text covers the whole subtree, so a child that was replaced or dropped before
        // the throw would show up as a changed or absent line.
        const string before = planText(op.get());
        // std::out_of_range derives from std::logic_error, so its handler has to come first. In
        // the other order every out_of_range would be caught as a logic_error and counted as the
        // wrong kind.
        try {
            if (c.detach) {
                op->detachChild(c.index);
            } else {
                // If this scan were stored despite the bad index, NodeScan(extra) would appear in
                // the text compared at the end.
                op->setChild(c.index, scan("extra"));
            }
            ADD_FAILURE() << c.text << ": no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.kind, OutOfRange) << c.text;
            EXPECT_EQ(e.what(), c.text);
        } catch (const std::logic_error& e) {
            EXPECT_EQ(c.kind, Logic) << c.text;
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(planText(op.get()), before) << c.text;
    }
}

TEST(LogicalOperatorChildren, SlotsAndListsFollowEachClassRule) {
    // Always-listed slots show a detached child as a null entry.
    LogicalJoin join(scan("a"), scan("b"));
    // Detaching hands ownership to the caller, so the right scan stays alive in this variable
    // while the join's slot becomes null.
    auto right = join.detachChild(1);
    ASSERT_NE(right, nullptr);
    // Detaching from a valid but already empty slot returns null and does not throw.
    EXPECT_EQ(join.detachChild(1), nullptr);
    ASSERT_EQ(join.getChildren().size(), 2u);
    EXPECT_EQ(join.getChildren()[1], nullptr);
    // The null right side is skipped when names are gathered, leaving only those of the left
    // input.
    EXPECT_EQ(join.getOutputVariables(), vector<string>{"a"});

    LogicalLimit limit(scan("n"), 1);
    // The returned pointer is dropped, which destroys the scan at once.
    limit.detachChild(0);
    EXPECT_EQ(limit.getChildren(), vector<LogicalOperator*>{nullptr});
    // Limit binds no names of its own and only passes on its input's, so without an input there
    // are none.
    EXPECT_TRUE(limit.getOutputVariables().empty());

    // Filled-slot operators leave an empty slot out.
    LogicalSet set({}, scan("n"));
    set.detachChild(0);
    EXPECT_TRUE(set.getChildren().empty());
    // The input slot is null, so the body is the first entry in the list. Code that passed that
    // list position to detachChild would reach the empty input slot and get null back.
    LogicalForeach foreach (nullptr, "x", nullptr, std::make_unique<LogicalSingleRow>());
    ASSERT_EQ(foreach.getChildren().size(), 1u);
    EXPECT_EQ(foreach.getChildren()[0]->getType(), LogicalOpType::SingleRow);
    EXPECT_NE(foreach.detachChild(1), nullptr);  // the body is slot 1 though listed first

    // Explain and Profile ignore the index; NamedPath ignores other indexes.
    LogicalExplain explain(scan("n"));
    explain.setChild(7, scan("m"));
    EXPECT_EQ(explain.getChildren()[0]->toString(), "NodeScan(m)");
    EXPECT_NE(explain.detachChild(3), nullptr);
    // The child has been detached by now, so these two names are fixed and do not come from the
    // explained plan.
    EXPECT_EQ(explain.getOutputVariables(), (vector<string>{"operator", "details"}));
    LogicalNamedPath path(scan("a"), "p", {"a"}, {});
    // Unlike the classes that throw, NamedPath drops a child offered at index 1 without an error,
    // and the scan of a stays in place.
    path.setChild(1, scan("z"));
    EXPECT_EQ(path.detachChild(1), nullptr);
    EXPECT_EQ(path.getChildren()[0]->toString(), "NodeScan(a)");
}

// Input names come first, then the operator's own, and repeats are kept: unwinding into x over a
// scan of x gives x twice. An unnamed relationship adds nothing, yet a scan with an empty variable
// still lists the empty name. Union reports its left side only. Foreach hides both its loop
// variable and its body's names, and CallSubquery adds just the names it is told to return.
TEST(LogicalOperatorOutputs, BindingRules) {
    // The relationship variable is empty, so this traversal yields a and b with nothing between
    // them.
    auto ab = [] { return std::make_unique<LogicalTraversal>(scan("a"), "a", "", "b", "", "out"); };
    struct Case {
        std::function<LogicalOperatorPtr()> make;
        vector<string> outputs;
    };
    const vector<Case> cases = {
        {[] { return scan(""); }, {""}},
        {[] { return std::make_unique<LogicalFilter>(nullptr, nullptr); }, {}},
        {ab, {"a", "b"}},
        {[] { return std::make_unique<LogicalTraversal>(scan("a"), "a", "r", "a", "", "out"); }, {"a", "r", "a"}},
        {[&] { return std::make_unique<LogicalNamedPath>(ab(), "p", vector<string>{"a", "b"}, vector<string>{}); }, {"a", "b", "p"}},
        {[&] { return std::make_unique<LogicalOptionalMatch>(scan("a"), ab(), vector<string>{"b"}); }, {"a", "a", "b"}},
        {[] { return std::make_unique<LogicalCreateNode>("n", vector<string>{}, PropertyMap{}); }, {"n"}},
        {[] { return std::make_unique<LogicalUnwind>(scan("x"), "x", vector<PropertyValue>{}); }, {"x", "x"}},
        {[] { return std::make_unique<LogicalUnwind>(nullptr, "x", vector<PropertyValue>{}); }, {"x"}},
        {[] { return std::make_unique<LogicalUnion>(scan("a"), scan("b"), false); }, {"a"}},
        {[] { return std::make_unique<LogicalForeach>(scan("n"), "x", nullptr, scan("m")); }, {"n"}},
        {[] { return std::make_unique<LogicalCallSubquery>(scan("n"), scan("m"), vector<string>{}, vector<string>{"c"}); }, {"n", "c"}},
        {[] { return std::make_unique<LogicalLoadCsv>(scan("row"), nullptr, "row", true); }, {"row", "row"}},
        {[] { return std::make_unique<LogicalProfile>(scan("n")); }, {}},
        {[] {
             // Grouping ends the input's scope, so n is absent from the result. The first key has
             // a null expression and an empty alias and adds no name; the second appears under its
             // alias, followed by the aggregate's alias.
             vector<LogicalAggItem> aggs{{"count", nullptr, "__agg_0", false, nullptr}};
             return std::make_unique<LogicalAggregate>(scan("n"), vector<ExpressionPtr>{nullptr, shared(prop("n", "city"))},
                                                       std::move(aggs), vector<string>{"", "town"});
         },
         {"town", "__agg_0"}},
        {[] { return std::make_unique<LogicalShowIndexes>(); }, {}},
    };
    for (const auto& c : cases) {
        auto op = c.make();
        // The comparison includes order and repeats, so a class that removed duplicates or put its
        // own names first would fail.
        EXPECT_EQ(op->getOutputVariables(), c.outputs) << op->toString();
    }
}

// A tree with every kind of member, printed through its clone after the
// source is gone.
TEST(LogicalOperatorClone, CloneOutlivesItsSource) {
    // The property filter, composite index and scan kind do not appear in the plan text. They are
    // therefore read from the cloned scan itself at the end of the test.
    auto scanNode = std::make_unique<LogicalNodeScan>("n", vector<string>{"Person"},
                                                      vector<std::pair<string, PropertyValue>>{{"id", PropertyValue(int64_t{7})}});
    scanNode->compositeIndex = std::make_pair(vector<string>{"a", "b"}, vector<PropertyValue>{PropertyValue(int64_t{1}), PropertyValue(int64_t{2})});
    scanNode->preferredScanKind = 4;
    // From here each step moves the tree into a new parent, so the plan grows from the leaf
    // upwards and the last operator made is the root.
    LogicalOperatorPtr tree = std::move(scanNode);
    tree = std::make_unique<LogicalTraversal>(std::move(tree), "n", "r", "m", "KNOWS", "in");
    tree = std::make_unique<LogicalFilter>(std::move(tree), shared(bin(prop("m", "age"), BinaryOperatorType::GREATER_THAN, lit(int64_t{3}))));
    // This extra reference keeps the expression alive after the source tree is destroyed, so the
    // pointer comparison further down stays meaningful.
    auto listExpression = shared(var("xs"));
    // The first item has no value expression, and clone() must carry that null over without
    // following it.
    auto body = std::make_unique<LogicalSet>(vector<LogicalSetItem>{{1, "m", "Tag", nullptr}, {0, "m", "k", shared(lit(int64_t{1}))}},
                                             std::make_unique<LogicalSingleRow>());
    tree = std::make_unique<LogicalForeach>(std::move(tree), "x", listExpression, std::move(body));
    // One aggregate has no argument and the other uses every field, so both the empty and the
    // filled paths of the copy are exercised.
    vector<LogicalAggItem> aggs{{"count", nullptr, "c", false, nullptr},
                                {"percentilecont", shared(prop("m", "age")), "p", true, shared(lit(0.9))}};
    tree = std::make_unique<LogicalAggregate>(std::move(tree), vector<ExpressionPtr>{shared(prop("n", "city"))}, std::move(aggs),
                                              vector<string>{"city"});
    // Stays a concrete pointer until requiredVariables is set, and is then moved into the Limit.
    auto project = std::make_unique<LogicalProject>(std::move(tree), vector<LogicalProjectItem>{{shared(var("city")), "city"}}, true);
    project->requiredVariables = {"city"};
    tree = std::make_unique<LogicalLimit>(std::move(project), 5);

    // The text is taken while the source exists, because the source is destroyed before the copy
    // is printed.
    const string text = planText(tree.get());
    auto copy = tree->clone();
    // Destroying the source first means a clone that had merely borrowed a child would now point
    // at freed memory.
    tree.reset();
    EXPECT_EQ(planText(copy.get()), text);
    // Each line is the type name followed by the operator's own text. Foreach lists its input
    // before its body, so the Filter and Set branches sit at the same depth. The predicate's text
    // comes from the expression itself, so its formatting is not fixed here.
    EXPECT_EQ(text,
              "Limit Limit(5)\n"
              "  Project DistinctProject(city)\n"
              "    Aggregate Aggregate\n"
              "      Foreach Foreach(x)\n"
              "        Filter Filter(" + bin(prop("m", "age"), BinaryOperatorType::GREATER_THAN, lit(int64_t{3}))->toString() + ")\n"
              "          Traversal Traversal(n-[r:KNOWS]->m)\n"
              "            NodeScan NodeScan(n:Person)\n"
              "        Set Set\n"
              "          SingleRow SingleRow\n");

    // The copy's root is the Limit, so its first child is the Project. The remaining checks walk
    // down from here and stop at the first operator of an unexpected type.
    auto* project2 = dynamic_cast<LogicalProject*>(copy->getChildren()[0]);
    ASSERT_NE(project2, nullptr);
    EXPECT_EQ(project2->requiredVariables.count("city"), 1u);
    auto* aggregate = dynamic_cast<LogicalAggregate*>(project2->child.get());
    ASSERT_NE(aggregate, nullptr);
    // A null argument must stay null and not turn into an empty expression.
    EXPECT_EQ(aggregate->aggregates[0].argument, nullptr);
    EXPECT_EQ(aggregate->aggregates[1].secondArgument->toString(), lit(0.9)->toString());
    EXPECT_TRUE(aggregate->aggregates[1].distinct);
    EXPECT_EQ(aggregate->groupByAliases, vector<string>{"city"});
    auto* foreach = dynamic_cast<LogicalForeach*>(aggregate->child.get());
    ASSERT_NE(foreach, nullptr);
    EXPECT_EQ(foreach->listExpression, listExpression);  // shared, not cloned
    auto* set = dynamic_cast<LogicalSet*>(foreach->body.get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->items[0].value, nullptr);
    EXPECT_EQ(set->items[0].key, "Tag");
    // The steps from the Foreach input are Filter, then Traversal, then the scan.
    auto* scanCopy = dynamic_cast<LogicalNodeScan*>(foreach->input->getChildren()[0]->getChildren()[0]);
    ASSERT_NE(scanCopy, nullptr);
    EXPECT_EQ(scanCopy->preferredScanKind, 4);
    ASSERT_TRUE(scanCopy->compositeIndex.has_value());
    EXPECT_EQ(scanCopy->compositeIndex->first, (vector<string>{"a", "b"}));
    EXPECT_EQ(scanCopy->propertyFilters.size(), 1u);
}

// Equal text with a different address shows that the expression was copied. This holds for the
// classes below, while Foreach shares its list expression between source and clone.
TEST(LogicalOperatorClone, ExpressionsAreNewObjectsWithTheSameText) {
    auto value = shared(prop("n", "x"));
    // One expression object is used in three places: the create action, the match action and the
    // property map. The checks after the clone look at pointers from the first and the last.
    LogicalMergeNode merge("n", {"A"}, {}, {{"n", "k", value, 0}}, {{"n", "", value, 2}}, {{"id", value}});
    auto copy = merge.clone();
    auto* m = dynamic_cast<LogicalMergeNode*>(copy.get());
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->onCreate[0].value, value);
    EXPECT_EQ(m->onCreate[0].value->toString(), value->toString());
    // The plain fields of an action must survive as well, here together with an empty property
    // key.
    EXPECT_EQ(m->onMatch[0].kind, 2);
    EXPECT_NE(m->propertyExpressions.at("id"), value);

    LogicalCreateNode create("n", {}, {}, {{"id", value}});
    EXPECT_EQ(create.propertyExpressions.at("id"), value);  // constructed from a map: shared
    auto createCopy = create.clone();
    // The constructor keeps the caller's pointer, but clone() makes a new expression, so changing
    // one operator's expression cannot reach the other.
    EXPECT_NE(dynamic_cast<LogicalCreateNode*>(createCopy.get())->propertyExpressions.at("id"), value);

    LogicalUnwind unwind(nullptr, "x", value);
    // release() gives up ownership so that the raw pointer can be cast to the concrete type; the
    // next line takes ownership again and frees the clone when the test ends.
    auto* u = dynamic_cast<LogicalUnwind*>(unwind.clone().release());
    std::unique_ptr<LogicalUnwind> owned(u);
    EXPECT_NE(u->listExpression, value);
    // An Unwind built from an expression has no literal values, and cloning must not invent any.
    EXPECT_TRUE(u->listValues.empty());

    LogicalCreateIndex index("", "P", "age");
    auto indexCopy = index.clone();
    // The single property name given to the constructor is kept as a list of one, and the clone
    // must keep that form.
    EXPECT_EQ(dynamic_cast<LogicalCreateIndex*>(indexCopy.get())->properties, vector<string>{"age"});
}

TEST(PlanText, SkipsNullEntriesAndIndentsTwoSpacesPerLevel) {
    // The join lists its empty left slot as a null entry. That entry prints no line, and the right
    // child is still indented one level.
    LogicalJoin join(nullptr, std::make_unique<LogicalFilter>(scan("b"), nullptr));
    EXPECT_EQ(planText(&join), "Join Join\n  Filter Filter(null)\n    NodeScan NodeScan(b)\n");
    EXPECT_EQ(planText(nullptr), "");
    auto rows = collectPlanRows(&join);
    // The rows are Join, Filter and NodeScan; the null left side adds none.
    ASSERT_EQ(rows.size(), 3u);
    // Only the first column carries the indent. The scan is two levels down, so it gets 2 * 2 = 4
    // spaces, while the second column is the bare operator text.
    EXPECT_EQ(rows[2].first, "    NodeScan");
    EXPECT_EQ(rows[2].second, "NodeScan(b)");
}

}  // namespace
}  // namespace graph::query::logical
