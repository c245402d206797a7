/*
 * Checks how PhysicalPlanConverter turns logical operators into ones that run: which inputs and
 * kinds it refuses, how EXPLAIN differs from PROFILE, how procedures get their arguments and
 * context, and where the bodies of FOREACH and CALL receive their rows. Some trees are built by
 * hand to reach a precise shape, others come from query texts planned by the fixture. physical
 * converts a tree it does not own, execute runs the result, and rowTexts writes each row as one
 * string with a bar between columns. The echo procedure reports back through one static object,
 * which the tests that use it share.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/algorithm/graph_projection_manager.hpp"
#include "query/converter_fixture.hpp"
#include "query/converter_rows.hpp"
#include "query/execution/operator_test_support.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/logical/logical_operators.hpp"
#include "query/planner/procedure_registry.hpp"

namespace graph::query::test {
namespace {

using logical::LogicalOperatorPtr;
using logical::LogicalOpType;

// An operator of a kind no operator class reports: the configuration,
// vector and path kinds, and values past the last kind.
class KindOnly : public logical::LogicalOperator {
public:
    // Reports whatever kind it is given, including a number cast to the enum, so the converter's
    // choice by kind can be tested without a real operator behind it.
    explicit KindOnly(LogicalOpType type) : type_(type) {}
    LogicalOpType getType() const override { return type_; }
    std::vector<LogicalOperator*> getChildren() const override { return {}; }
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::unique_ptr<LogicalOperator> clone() const override { return std::make_unique<KindOnly>(type_); }
    std::string toString() const override { return "KindOnly(" + logical::toString(type_) + ")"; }
    // The operator is a leaf: a child given to it is destroyed at once, and there is never one to
    // detach.
    void setChild(std::size_t, std::unique_ptr<LogicalOperator>) override {}
    std::unique_ptr<LogicalOperator> detachChild(std::size_t) override { return nullptr; }

private:
    LogicalOpType type_;
};

LogicalOperatorPtr scan(const std::string& variable) {
    return std::make_unique<logical::LogicalNodeScan>(variable, std::vector<std::string>{});
}
LogicalOperatorPtr singleRow() { return std::make_unique<logical::LogicalSingleRow>(); }

// Runs the action and returns the message of the Error it throws. An exception of another type
// comes back with a prefix, so the right text from the wrong type still fails the comparison. An
// action that does not throw gives "no error", which no caller expects.
template <class Error>
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

class PhysicalPlanConverterTest : public ConverterTest {};

TEST_F(PhysicalPlanConverterTest, NullOperatorsAndMissingRequiredInputsAreInvalidArguments) {
    // Filled with push_back because an initializer list would have to copy the unique_ptr
    // elements.
    std::vector<LogicalOperatorPtr> roots;
    roots.push_back(nullptr);
    roots.push_back(std::make_unique<logical::LogicalLimit>(nullptr, 1));
    roots.push_back(std::make_unique<logical::LogicalSkip>(nullptr, 1));
    // The predicate is null as well, but it is the missing input that has to be reported.
    roots.push_back(std::make_unique<logical::LogicalFilter>(nullptr, nullptr));
    roots.push_back(std::make_unique<logical::LogicalProfile>(nullptr));
    roots.push_back(std::make_unique<logical::LogicalJoin>(scan("a"), nullptr));
    roots.push_back(std::make_unique<logical::LogicalJoin>(nullptr, scan("b")));
    roots.push_back(std::make_unique<logical::LogicalUnion>(singleRow(), nullptr, true));
    roots.push_back(std::make_unique<logical::LogicalSort>(nullptr, std::vector<logical::LogicalSortItem>{}));
    // Nested: the missing input is found below a complete operator.
    roots.push_back(std::make_unique<logical::LogicalLimit>(std::make_unique<logical::LogicalSkip>(nullptr, 1), 1));
    for (const auto& root : roots) {
        // The converter only borrows the tree; roots keeps ownership, so the text of the operator
        // can still be printed if the check fails.
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { physical(root.get()); }),
                  "PhysicalPlanConverter::convert: null logical operator")
            << (root ? root->toString() : "null");
    }
}

TEST_F(PhysicalPlanConverterTest, KindsWithoutConversionAreRefusedByName) {
    // The last two values are not named by the enum, and toString calls both of them Unknown.
    const std::vector<std::pair<LogicalOpType, std::string>> kinds = {
        {LogicalOpType::ListConfig, "ListConfig"},
        {LogicalOpType::SetConfig, "SetConfig"},
        {LogicalOpType::ShortestPath, "ShortestPath"},
        {LogicalOpType::VectorSearch, "VectorSearch"},
        {LogicalOpType::TrainVectorIndex, "TrainVectorIndex"},
        {static_cast<LogicalOpType>(41), "Unknown"},
        {static_cast<LogicalOpType>(-1), "Unknown"},
    };
    for (const auto& [type, name] : kinds) {
        const KindOnly op(type);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&op); }),
                  "PhysicalPlanConverter: unsupported logical operator type: " + name);
        // Below another operator too: the walk reaches it.
        const logical::LogicalLimit limit(std::make_unique<KindOnly>(type), 1);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&limit); }),
                  "PhysicalPlanConverter: unsupported logical operator type: " + name);
    }
}

TEST_F(PhysicalPlanConverterTest, ExplainDescribesWithoutConvertingAndProfileConverts) {
    // A projection over a kind that cannot be converted. EXPLAIN can succeed on it only by leaving
    // its child unconverted, whereas PROFILE has to fail. Each call builds a new tree, because the
    // operator above takes ownership of it.
    auto project = [] {
        std::vector<logical::LogicalProjectItem> items{
            {std::make_shared<expressions::LiteralExpression>(int64_t{1}), "one"}};
        return std::make_unique<logical::LogicalProject>(std::make_unique<KindOnly>(LogicalOpType::SetConfig), items);
    };
    const logical::LogicalExplain explain(project());
    // EXPLAIN gives one row for each operator, the parent first, with its kind and its text; a
    // child is indented by two spaces.
    EXPECT_EQ(rowTexts(execute(physical(&explain))),
              (std::vector<std::string>{"Project|Project(one)", "  SetConfig|KindOnly(SetConfig)"}));

    const logical::LogicalProfile profile(project());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&profile); }),
              "PhysicalPlanConverter: unsupported logical operator type: SetConfig");

    // An EXPLAIN of nothing has no rows.
    const logical::LogicalExplain empty(nullptr);
    // A missing child is accepted here, while a PROFILE without one is refused as a null operator
    // in the first test.
    EXPECT_TRUE(execute(physical(&empty)).rows.empty());
}

TEST_F(PhysicalPlanConverterTest, TransactionCommandsOutsideTheThreeAreRefused) {
    using execution::operators::TransactionCommand;
    // An empty text marks a number that has to be refused.
    const std::vector<std::pair<int64_t, std::string>> commands = {
        {0, "TransactionControl(BEGIN)"},
        {1, "TransactionControl(COMMIT)"},
        {2, "TransactionControl(ROLLBACK)"},
        {3, ""},
        {-1, ""},
    };
    for (const auto& [command, text] : commands) {
        // Built outside errorOf on purpose to the effect that only the conversion may refuse the
        // number; the logical operator itself takes any.
        const logical::LogicalTransactionControl op(static_cast<TransactionCommand>(command));
        if (text.empty()) {
            EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&op); }),
                      "PhysicalPlanConverter: unknown transaction command");
        } else {
            EXPECT_EQ(physical(&op)->toString(), text);
        }
    }
}

// A procedure that answers its arguments as one row ("a0", "a1", ...) and
// keeps the context it was built with.
struct EchoCall {
    // Overwritten by each call, so a test sees the context of the latest one only.
    planner::ProcedureContext context;
    int calls = 0;
};
// Created on first use and kept until the program ends. The registered function captures nothing
// and reaches the object through this call.
EchoCall& echoCalls() {
    static EchoCall calls;
    return calls;
}
const std::string kEcho = "test.converter.echo";

void registerEcho() {
    // Both tests that need the procedure call this first, so each can run without the other.
    planner::ProcedureRegistry::instance().registerProcedure(
        kEcho,
        [](const planner::ProcedureContext& context, const std::vector<PropertyValue>& arguments) {
            // This function runs while the plan is converted, before any row is asked for, so
            // converting alone is enough to fill in the context.
            echoCalls().context = context;
            ++echoCalls().calls;
            execution::Record row;
            std::vector<std::string> names;
            for (size_t i = 0; i < arguments.size(); ++i) {
                names.push_back("a" + std::to_string(i));
                row.setValue(names.back(), arguments[i]);
            }
            // The source delivers one batch with one row. Without arguments that row has no
            // columns.
            std::vector<std::vector<execution::Record>> batches{{row}};
            return std::make_unique<execution::testing::BatchSourceOperator>(std::move(batches), std::move(names));
        },
        false, false);
}

TEST_F(PhysicalPlanConverterTest, ProcedureArgumentsAreConstantsOrParameterValues) {
    registerEcho();
    struct Case {
        std::string call;
        Parameters parameters;
        std::vector<std::string> rows;
    };
    // With p = 5 and q = 1.5 the arguments become 5, [5, 2] and 1.5 + 1 = 2.5. The last call has
    // no arguments, and a row without columns does not show up in the result.
    const std::vector<Case> cases = {
        {"CALL test.converter.echo(1, 'two', [3])", {}, {"1|two|[3]"}},
        {"CALL test.converter.echo($p, [$p, 2], $q + 1)",
         {{"p", PropertyValue(5)}, {"q", PropertyValue(1.5)}},
         {"5|[5, 2]|2.5"}},
        {"CALL test.converter.echo()", {}, {}},
    };
    for (const Case& c : cases) {
        const QueryPlan p = plan(c.call);
        // The parameters are given twice: the conversion needs them to compute the arguments, and
        // the execution takes its own set. The plan p has to stay alive meanwhile, because only a
        // plain pointer to its root is passed on.
        EXPECT_EQ(rowTexts(execute(physical(p.root.get(), c.parameters), c.parameters)), c.rows) << c.call;
    }

    // Only a row could give this argument its value, and the call has none.
    const logical::LogicalCallProcedure readsRow(
        kEcho, {PropertyValue()}, {std::make_shared<expressions::VariableReferenceExpression>("n", "age")});
    // The message counts arguments from 1, and the refusal comes from the conversion, before
    // anything runs.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&readsRow); }),
              "PhysicalPlanConverter: argument 1 of procedure test.converter.echo reads the variable n; pass "
              "constants or parameters.");
}

TEST_F(PhysicalPlanConverterTest, ProceduresAreFoundByExactNameWithTheConverterContext) {
    registerEcho();
    // The first two names differ from the registered one in letter case only, and that is enough
    // to miss it.
    for (const std::string name : {"test.converter.ECHO", "Test.converter.echo", "no.such.procedure"}) {
        const logical::LogicalCallProcedure call(name, {});
        EXPECT_EQ(errorOf<std::runtime_error>([&] { physical(&call); }),
                  "PhysicalPlanConverter: unknown procedure: " + name);
    }

    const logical::LogicalCallProcedure call(kEcho, {});
    // The operator returned is dropped at once; only the context left behind by the conversion is
    // of interest.
    physical(&call);
    EXPECT_EQ(echoCalls().context.dataManager, db->getStorage()->getDataManager());
    EXPECT_EQ(echoCalls().context.indexManager, indexes);
    EXPECT_EQ(echoCalls().context.projectionManager, planner->getProjectionManager());
    EXPECT_EQ(echoCalls().context.planCacheHits, 0u);
    EXPECT_EQ(echoCalls().context.planCacheMisses, 0u);

    auto projections = std::make_shared<algorithm::GraphProjectionManager>();
    // The fixture's converter reported zero for both counts. Two different numbers are used here
    // so that a mix-up of hits and misses would show.
    const PhysicalPlanConverter withCounts(db->getStorage()->getDataManager(), indexes, constraints, projections, 7, 9);
    withCounts.convert(&call);
    EXPECT_EQ(echoCalls().context.projectionManager, projections);
    EXPECT_EQ(echoCalls().context.planCacheHits, 7u);
    EXPECT_EQ(echoCalls().context.planCacheMisses, 9u);
}

// Where the injector lands: the first single-row leaf of the body, in
// conversion order; a body without one, or a CALL importing nothing, runs
// from its own leaves.
TEST_F(PhysicalPlanConverterTest, BodiesTakeTheirInjectorAtTheirFirstSingleRowLeaf) {
    struct Case {
        std::string query;
        std::string plan;
    };
    // An operator's input is drawn above its body. In the nested FOREACH the outer injector lands
    // on the input of the inner loop, and the inner body gets an injector of its own. The CALL
    // that imports x has its single row replaced, while the last one imports nothing and keeps it.
    const std::vector<Case> cases = {
        {"MATCH (n:P) FOREACH (y IN [1, 2] | SET n.v = y)",
         "└── ForeachOperator(y)\n    ├── FullScan\n    └── Set(1 items)\n        └── RecordInjector\n"},
        {"FOREACH (y IN [1] | FOREACH (z IN [2] | CREATE (:T)))",
         "└── ForeachOperator(y)\n    └── ForeachOperator(z)\n        ├── RecordInjector\n"
         "        └── CreateNode(var=__anon_0, labels=T)\n            └── RecordInjector\n"},
        {"UNWIND [1, 2] AS x CALL { WITH x RETURN x * 2 AS d } RETURN x, d",
         "└── Project(x, d)\n    └── CallSubquery\n        ├── Unwind(x, size=2)\n        │   └── SingleRow\n"
         "        └── Project((x * 2) AS d)\n            └── Project(x)\n                └── RecordInjector\n"},
        {"CALL { RETURN 1 AS one } RETURN one",
         "└── Project(one)\n    └── CallSubquery\n        └── Project(1 AS one)\n            └── SingleRow\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(rendered(c.query), "\nExecution Plan:\n" + c.plan) << c.query;

    // Without a body the FOREACH passes its input through; a body without a
    // single-row leaf gets no injector and so never runs.
    const auto listOf = [] {
        return std::make_shared<expressions::ListLiteralExpression>(PropertyValue(PropertyValue::List{1, 2}));
    };
    // The list is present but the body is null, so the plan shows the loop with its input as the
    // only child.
    const logical::LogicalForeach withoutBody(singleRow(), "y", listOf(), nullptr);
    EXPECT_EQ(debug::PlanVisualizer::visualize(physical(&withoutBody).get()),
              "\nExecution Plan:\n└── ForeachOperator(y)\n    └── SingleRow\n");
    EXPECT_EQ(execute(physical(&withoutBody)).rows.size(), 0u);  // one row, no column

    addNode({"P"});
    const logical::LogicalForeach scanBody(
        singleRow(), "y", listOf(),
        std::make_unique<logical::LogicalCreateNode>("m", std::vector<std::string>{"Made"},
                                                     PropertyMap{}));
    execute(physical(&scanBody));
    // The list has two elements, so a body that ran would have left nodes labelled Made.
    EXPECT_TRUE(run("MATCH (m:Made) RETURN m").rows.empty());
}

TEST_F(PhysicalPlanConverterTest, ForeachBodyRunsOncePerElementOfEveryRow) {
    addNode({"P"}, {{"name", PropertyValue("p")}});
    // Two rows times three elements make six nodes, from 10 + 1 up to 20 + 3.
    run("UNWIND [10, 20] AS x FOREACH (y IN [1, 2, 3] | CREATE (:T {v: x + y}))");
    EXPECT_EQ(rowTexts(run("MATCH (t:T) RETURN t.v AS v ORDER BY v")),
              (std::vector<std::string>{"11", "12", "13", "21", "22", "23"}));

    // The body writes the same property three times in list order, so the last element is what
    // remains.
    run("MATCH (n:P) FOREACH (y IN [1, 2, 3] | SET n.last = y)");
    EXPECT_EQ(rowTexts(run("MATCH (n:P) RETURN n.last AS last")), std::vector<std::string>{"3"});
}

TEST_F(PhysicalPlanConverterTest, PlainMappingsReturnTheirRows) {
    addNode({"A"}, {{"v", PropertyValue(1)}});
    addNode({"A"}, {{"v", PropertyValue(2)}});
    addNode({"B"}, {{"v", PropertyValue(9)}});
    const std::string csv = dir.file("people.csv");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before LOAD CSV opens it.
    std::ofstream(csv) << "name,age\nAnn,30\nBob,41\n";

    struct Case {
        std::string query;
        std::vector<std::string> rows;
    };
    // UNION drops the repeated 1, and UNION ALL keeps it. No node has the label C, so OPTIONAL
    // MATCH fills c with null for each a. SKIP 1 LIMIT 2 takes 2 and 3 out of four values. A path
    // of a single node has size 1, once for each of the two A nodes.
    const std::vector<Case> cases = {
        {"RETURN 1 AS a UNION RETURN 1 AS a UNION RETURN 2 AS a", {"1", "2"}},
        {"RETURN 1 AS a UNION ALL RETURN 1 AS a", {"1", "1"}},
        {"MATCH (a:A), (b:B) RETURN a.v AS a, b.v AS b ORDER BY a", {"1|9", "2|9"}},
        {"MATCH (a:A) OPTIONAL MATCH (c:C) RETURN a.v AS a, c AS c ORDER BY a", {"1|null", "2|null"}},
        {"UNWIND [1, 2, 3, 4] AS x RETURN x SKIP 1 LIMIT 2", {"2", "3"}},
        {"UNWIND [[5, 6]] AS l UNWIND l AS x RETURN x", {"5", "6"}},
        {"MATCH p = (a:A) RETURN size(nodes(p)) AS n", {"1", "1"}},
        {"LOAD CSV WITH HEADERS FROM 'file://" + csv + "' AS row RETURN row.name AS name, row.age AS age",
         {"Ann|30", "Bob|41"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rowTexts(run(c.query)), c.rows) << c.query;

    // With both a list expression and literal values the expression is used.
    logical::LogicalUnwind unwind(singleRow(), "x", std::vector<PropertyValue>{1, 2});
    // The 7 does not occur among the literal values 1 and 2, so the result tells which of the two
    // sources was read.
    unwind.listExpression = std::make_shared<expressions::ListLiteralExpression>(PropertyValue(PropertyValue::List{7}));
    EXPECT_EQ(rowTexts(execute(physical(&unwind))), std::vector<std::string>{"7"});
}

TEST_F(PhysicalPlanConverterTest, OperatorConstructorErrorsPassThrough) {
    // The two projections differ only in the name of their column, so the name alone makes the
    // union fail.
    std::vector<logical::LogicalProjectItem> a{{std::make_shared<expressions::LiteralExpression>(int64_t{1}), "a"}};
    std::vector<logical::LogicalProjectItem> b{{std::make_shared<expressions::LiteralExpression>(int64_t{1}), "b"}};
    const logical::LogicalUnion mismatched(std::make_unique<logical::LogicalProject>(singleRow(), a),
                                           std::make_unique<logical::LogicalProject>(singleRow(), b), false);
    EXPECT_THROW(physical(&mismatched), std::exception);
    // The logical plan is untouched and converts again.
    EXPECT_THROW(physical(&mismatched), std::exception);
}

}  // namespace
}  // namespace graph::query::test
