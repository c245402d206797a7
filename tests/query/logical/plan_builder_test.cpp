// Query texts folded into logical plans, compared as EXPLAIN prints them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "query/expressions/basic_expressions.hpp"
#include "query/logical/logical_operators.hpp"
#include "query/logical/pipeline_validator.hpp"
#include "query/logical/plan_text.hpp"
#include "query/logical/semantic_analyzer.hpp"
#include "query/logical/plan_fold.hpp"
#include "query/planner/procedure_registry.hpp"

namespace graph::query::logical {
namespace {

using std::string;
using std::vector;
using test::foldQuery;

// Only the details column, one space per level of depth: shorter to
// read and holds the same information for these plans.
string details(const LogicalOperator* root) {
    string out;
    for (const auto& [name, text] : collectPlanRows(root)) {
        // A row's name is indented two spaces per level, so the position of its first letter,
        // halved, is the depth: a name starting at position 4 is at level 2 and its text gets two
        // spaces. The name must hold a non-space character, or find_first_not_of returns npos and
        // the indent becomes huge.
        out += string(name.find_first_not_of(' ') / 2, ' ') + text + "\n";
    }
    return out;
}

// Searches the plan depth first, a node before its children and the children in order, and returns
// the first operator of type T, or null if there is none. An operator that is itself a T is its
// own first hit, so the search for a deeper one must start at its child. The pointer borrows from
// the plan and dangles once the FoldedPlan holding it is reassigned.
template <class T>
const T* find(const LogicalOperator* op) {
    if (op == nullptr) return nullptr;
    if (auto* hit = dynamic_cast<const T*>(op)) return hit;
    for (auto* child : op->getChildren()) {
        if (auto* hit = find<T>(child)) return hit;
    }
    return nullptr;
}

// One query with the details() text of its plan, root first. There is no field for the schema flag
// because the loop expects it to be false for every row.
struct PlanCase {
    string query;
    string plan;
    bool mutatesData;
};

TEST(PlanBuilder, QueriesBuildTheirPlans) {
    // Deeper lines feed the lines above them, and the two inputs of a Join stand at the same
    // depth. Hidden names are numbered by one counter per query, a pattern's unnamed nodes ahead
    // of its relationships: ()-[:R {w: $w}]-() gives __anon_0 and __anon_1 to the nodes and
    // __anon_2 to the relationship. A constant property on a newly scanned node shows no Filter,
    // as with {k: 1}, while {name: $n} does; on a bound node the constant becomes a Filter too.
    // Sort lies below Project but above Aggregate, whose results it may sort on.
    const vector<PlanCase> cases = {
        // MATCH shapes.
        {"MATCH (a:L {k: 1})-[r:T]->(b) WHERE b.x > 1 RETURN a",
         "Project(a)\n Filter((b.x > 1))\n  Traversal(a-[r:T]->b)\n   NodeScan(a:L)\n", false},
        {"MATCH (a), (b) RETURN a", "Project(a)\n Join\n  NodeScan(a)\n  NodeScan(b)\n", false},
        {"MATCH (a {name: $n}) RETURN a", "Project(a)\n Filter((a.name = $n))\n  NodeScan(a)\n", false},
        {"UNWIND [1] AS x MATCH (a)-[:R]->(b) RETURN b",
         "Project(b)\n Traversal(a-[__anon_0:R]->b)\n  Join\n   Unwind(x)\n    SingleRow\n   NodeScan(a)\n", false},
        {"MATCH (a)-[r:T*2..4]->(b) RETURN b", "Project(b)\n VarLengthTraversal(a-[r:T*2..4]->b)\n  NodeScan(a)\n", false},
        // A leading OPTIONAL MATCH yields a row of nulls when nothing matches.
        {"OPTIONAL MATCH (n:Missing) RETURN n", "Project(n)\n OptionalMatch\n  SingleRow\n  NodeScan(n:Missing)\n", false},
        {"MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.x = 1 RETURN b",
         "Project(b)\n OptionalMatch\n  NodeScan(a)\n  Filter((b.x = 1))\n   Traversal(a-[r:]->b)\n    NodeScan(a)\n", false},
        {"MATCH (a) OPTIONAL MATCH p = (a)-->(b) RETURN p",
         "Project(p)\n OptionalMatch\n  NodeScan(a)\n  NamedPath(p)\n   Traversal(a-[__anon_0:]->b)\n    NodeScan(a)\n", false},
        // A bound start node is read from the row, not scanned and joined.
        {"MATCH (a {id: 1}) MATCH (a:P {k: 2})-->(b) RETURN b",
         "Project(b)\n Traversal(a-[__anon_0:]->b)\n  Filter((a.k = 2))\n   Filter(('P' IN labels(a)))\n    NodeScan(a)\n", false},
        {"MATCH (a)-->(b), (b)-->(c) RETURN c",
         "Project(c)\n Traversal(b-[__anon_1:]->c)\n  Traversal(a-[__anon_0:]->b)\n   NodeScan(a)\n", false},
        // A bound chain node or relationship is reached under a hidden name.
        {"MATCH (a)-->(b)-->(a) RETURN b",
         "Project(b)\n Filter((id(__anon_1) = id(a)))\n  Traversal(b-[__anon_2:]->__anon_1)\n   Traversal(a-[__anon_0:]->b)\n"
         "    NodeScan(a)\n", false},
        {"MATCH (a)-[r]->(b) MATCH (b)<-[r]-(a) RETURN a",
         "Project(a)\n Filter((id(__anon_1) = id(r)))\n  Filter((id(__anon_0) = id(a)))\n   Traversal(b-[__anon_1:]->__anon_0)\n"
         "    Traversal(a-[r:]->b)\n     NodeScan(a)\n", false},
        // Anonymous elements get hidden names of their own.
        {"MATCH ()-[:R {w: $w}]-() RETURN 1",
         "Project(1)\n Filter((__anon_2.w = $w))\n  Traversal(__anon_0-[__anon_2:R]->__anon_1)\n   NodeScan(__anon_0)\n",
         false},
        {"MATCH p = (a)-->()-->(c) RETURN p",
         "Project(p)\n NamedPath(p)\n  Traversal(__anon_0-[__anon_2:]->c)\n   Traversal(a-[__anon_1:]->__anon_0)\n    NodeScan(a)\n", false},
        // CREATE and MERGE.
        {"CREATE (a:L)-[r:T]->(b)", "CreateEdge(r:T)\n CreateNode(b)\n  CreateNode(a)\n", true},
        {"CREATE (:A) CREATE (:B)", "CreateNode(__anon_1)\n CreateNode(__anon_0)\n", true},
        {"CREATE ()-[:T]->()", "CreateEdge(__anon_2:T)\n CreateNode(__anon_1)\n  CreateNode(__anon_0)\n", true},
        // A bound end of a new relationship is no node to create: only what
        // is written shows.
        {"MATCH (a) CREATE (a)-[:R]->(b)", "CreateEdge(__anon_0:R)\n CreateNode(b)\n  NodeScan(a)\n", true},
        {"UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)",
         "CreateEdge(__anon_0:KNOWS)\n Filter((b.id = r.d))\n  Join\n   Filter((a.id = r.s))\n    Join\n"
         "     Unwind(r)\n      SingleRow\n     NodeScan(a:Person)\n   NodeScan(b:Person)\n",
         true},
        {"CREATE (a:A)-[:R]->(b), (b)-[:S]->(a)",
         "CreateEdge(__anon_1:S)\n CreateEdge(__anon_0:R)\n  CreateNode(b)\n   CreateNode(a)\n", true},
        {"MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1", "MergeNode(n)\n", true},
        {"MATCH (a), (b) MERGE (a)-[r:R]->(b)", "MergeEdge(r:R)\n Join\n  NodeScan(a)\n  NodeScan(b)\n", true},
        {"MATCH (a), (b), (c) MERGE (a)-[:R]->(b)-[s:S]->(c)",
         "MergeEdge(s:S)\n MergeEdge(__anon_0:R)\n  Join\n   Join\n    NodeScan(a)\n    NodeScan(b)\n   NodeScan(c)\n", true},
        // Projections.
        {"RETURN 1 AS x", "Project(x)\n SingleRow\n", false},
        {"UNWIND [1, 2, 3] AS x RETURN x", "Project(x)\n Unwind(x)\n  SingleRow\n", false},
        {"MATCH (n) RETURN n.name AS k ORDER BY k SKIP 1 LIMIT 2",
         "Limit(2)\n Skip(1)\n  Project(k)\n   Sort\n    NodeScan(n)\n", false},
        {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY c", "Sort\n Aggregate\n  NodeScan(n)\n", false},
        {"MATCH (n) RETURN count(*) AS c, count(*) + 1 AS d", "Project(c, d)\n Aggregate\n  NodeScan(n)\n", false},
        {"MATCH (n) RETURN DISTINCT n.x AS x SKIP 5", "Skip(5)\n DistinctProject(x)\n  NodeScan(n)\n", false},
        {"MATCH (n) WITH n.age AS a ORDER BY a SKIP 1 LIMIT 3 WHERE a > 30 RETURN a",
         "Project(a)\n Filter((a > 30))\n  Limit(3)\n   Skip(1)\n    Project(a)\n     Sort\n      NodeScan(n)\n", false},
        // RETURN * and WITH * still sort and still remove duplicates.
        {"MATCH (n) RETURN * ORDER BY n.x LIMIT 0", "Limit(0)\n Sort\n  NodeScan(n)\n", false},
        {"MATCH (n)-->(m) WITH DISTINCT * RETURN n", "Project(n)\n DistinctProject(n, m)\n  Traversal(n-[__anon_0:]->m)\n   NodeScan(n)\n", false},
        {"MATCH p = (n)-->() RETURN DISTINCT *", "DistinctProject(n, p)\n NamedPath(p)\n  Traversal(n-[__anon_1:]->__anon_0)\n   NodeScan(n)\n", false},
        // CALL: joined with the earlier plan; YIELD ... WHERE filters the yield.
        {"MATCH (n) CALL db.labels() YIELD label RETURN n, label",
         "Project(n, label)\n Join\n  NodeScan(n)\n  Project(label)\n   CallProcedure(db.labels)\n", false},
        {"CALL my.proc($p) YIELD x AS y WHERE y > 1 RETURN y",
         "Project(y)\n Filter((y > 1))\n  Project(y)\n   CallProcedure(my.proc)\n", false},
        // Updates.
        {"MATCH (n) SET n:L, n.x = 1, n += $m", "Set\n NodeScan(n)\n", true},
        {"MATCH (a), (b) DETACH DELETE a, b", "DetachDelete\n Join\n  NodeScan(a)\n  NodeScan(b)\n", true},
        {"MATCH (n) REMOVE n.x, n:L RETURN n", "Project(n)\n Remove\n  NodeScan(n)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto folded = foldQuery(c.query);
        EXPECT_EQ(details(folded.root.get()), c.plan);
        EXPECT_EQ(folded.mutatesData, c.mutatesData);
        EXPECT_FALSE(folded.mutatesSchema);
    }
}

TEST(PlanBuilder, ClauseErrors) {
    // The variable-length property error has a constant and a parameter row because a single hop
    // treats the two differently: a constant is stored on the traversal, a parameter becomes a
    // Filter above it. The two MERGE rows cover a named and an unnamed end node; the message for
    // the latter shows no hidden name such as __anon_0.
    const vector<std::pair<string, string>> cases = {
        {"WITH 1 AS x RETURN x", "WITH clause must follow a MATCH or CREATE clause."},
        {"SET n.x = 1", "SET clause must follow a MATCH or CREATE clause."},
        {"REMOVE n.x", "REMOVE clause must follow a MATCH or CREATE clause."},
        {"DELETE n", "DELETE clause must follow a MATCH or CREATE clause."},
        {"MATCH (a)-[r:T*1..3 {w: 1}]->(b) RETURN b",
         "Properties on a variable-length relationship are not supported; filter the relationships in WHERE instead."},
        {"MATCH (a)-[r:T*1..3 {w: $w}]->(b) RETURN b",
         "Properties on a variable-length relationship are not supported; filter the relationships in WHERE instead."},
        {"CREATE (a)-[:R]-(b)", "A relationship created by CREATE must have a direction: write -> or <-."},
        {"CREATE (a)-->(b)", "A relationship created by CREATE must have a type."},
        {"CREATE (a)-[:R*2]->(b)", "CREATE cannot create a variable-length relationship."},
        {"MERGE (a)-[:R]->(b)",
         "MERGE of a relationship needs both end nodes bound by an earlier clause, but node a is not bound; MERGE the "
         "nodes first, then the relationship."},
        {"MATCH (a) MERGE (a)-[:R]->()",
         "MERGE of a relationship needs both end nodes bound by an earlier clause, but an unnamed node is not bound; "
         "MERGE the nodes first, then the relationship."},
        {"MATCH (n) CALL my.proc(n.x) YIELD y RETURN y",
         "The arguments of procedure my.proc cannot read the variable n; pass constants or parameters."},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        try {
            foldQuery(query);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // A syntax error from foldQuery is a std::runtime_error too, but its text starts with
            // "syntax: ", so a query the parser rejects fails this comparison instead of counting
            // as the expected error.
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(PlanBuilder, MatchCarriesEveryCondition) {
    auto folded = foldQuery("MATCH p = (a)-->()-[:R {w: 2}]->(c) RETURN p");
    const auto* path = find<LogicalNamedPath>(folded.root.get());
    ASSERT_NE(path, nullptr);
    // The unnamed node takes number 0 although the first relationship stands before it in the
    // text; the relationships follow with 1 and 2. Both lists are in path order, so edge i joins
    // nodes i and i + 1.
    EXPECT_EQ(path->nodeVariables, (vector<string>{"a", "__anon_0", "c"}));
    EXPECT_EQ(path->edgeVariables, (vector<string>{"__anon_1", "__anon_2"}));
    // The last hop written is the top traversal, so the path's direct child is the hop into c. The
    // cast also proves that {w: 2} put no Filter in between: the constant is held in
    // edgeProperties.
    const auto* hop = dynamic_cast<const LogicalTraversal*>(path->child.get());
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(hop->edgeProperties.at("w"), PropertyValue(int64_t{2}));

    // The OPTIONAL MATCH variables: each once, in order of appearance.
    folded = foldQuery("MATCH (x) OPTIONAL MATCH (a)-[r]->(b), (b)-[s]->(c) RETURN c");
    const auto* optional = find<LogicalOptionalMatch>(folded.root.get());
    ASSERT_NE(optional, nullptr);
    EXPECT_EQ(optional->optionalVariables, (vector<string>{"a", "r", "b", "s", "c"}));

    // A variable the input binds keeps its value when nothing matches.
    folded = foldQuery("MATCH (a) OPTIONAL MATCH p = (a)-[r]->(b) RETURN a, b");
    optional = find<LogicalOptionalMatch>(folded.root.get());
    ASSERT_NE(optional, nullptr);
    // The path name comes first because it is written before its pattern, and a is missing because
    // the first MATCH binds it.
    EXPECT_EQ(optional->optionalVariables, (vector<string>{"p", "r", "b"}));

    // A condition on a name only the input binds is checked on the joined
    // rows, not on the pattern's own.
    folded = foldQuery("MATCH (a), (b) OPTIONAL MATCH (a)-->(c) WHERE c.x = b.x RETURN c");
    optional = find<LogicalOptionalMatch>(folded.root.get());
    ASSERT_NE(optional, nullptr);
    // b is bound by the first MATCH and does not occur in (a)-->(c), so the condition moves into
    // the OptionalMatch itself. A condition on pattern variables alone, such as b.x = 1 in the
    // plan table, stays a Filter inside the optional side.
    EXPECT_EQ(optional->toString(), "OptionalMatch((c.x = b.x))");
    EXPECT_EQ(find<LogicalFilter>(optional->optionalPlan.get()), nullptr);
}

// Property values are kept in two maps: constants in properties, values known only at run time,
// such as a parameter, in propertyExpressions. For {w: $w, k: 1} that puts w in the second and k
// in the first, so code that reads only one map loses a property.
TEST(PlanBuilder, CreateAndMergeKeepEveryProperty) {
    auto folded = foldQuery("MATCH (a), (b) CREATE (a)<-[r:R {w: $w, k: 1}]-(b)");
    const auto* edge = find<LogicalCreateEdge>(folded.root.get());
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->sourceVariable, "b");  // written right to left
    EXPECT_EQ(edge->targetVariable, "a");
    EXPECT_EQ(edge->propertyExpressions.at("w")->toString(), "$w");
    EXPECT_EQ(edge->properties.at("k"), PropertyValue(int64_t{1}));

    folded = foldQuery("CREATE (n {k: 1, k: 2, at: $t})");
    const auto* node = find<LogicalCreateNode>(folded.root.get());
    ASSERT_NE(node, nullptr);
    // A repeated key keeps its last value: k: 1 and then k: 2 leaves 2.
    EXPECT_EQ(node->properties.at("k"), PropertyValue(int64_t{2}));
    EXPECT_EQ(node->propertyExpressions.at("at")->toString(), "$t");

    // MERGE (u:User {id: $id}) must match on id, not on the first User.
    folded = foldQuery("MERGE (u:User {id: $id}) ON CREATE SET u:Tag, u += $m ON MATCH SET u.seen = true");
    const auto* merge = find<LogicalMergeNode>(folded.root.get());
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->propertyExpressions.at("id")->toString(), "$id");
    ASSERT_EQ(merge->onCreate.size(), 2u);
    // The kind tells how an item is applied: 0 sets one property, 1 adds the label held in key, 2
    // merges the map in value. The ON CREATE items are u:Tag and u += $m in written order, hence 1
    // and 2; u.seen = true gives 0.
    EXPECT_EQ(merge->onCreate[0].kind, 1);
    EXPECT_EQ(merge->onCreate[0].key, "Tag");
    EXPECT_EQ(merge->onCreate[1].kind, 2);
    EXPECT_EQ(merge->onCreate[1].value->toString(), "$m");
    ASSERT_EQ(merge->onMatch.size(), 1u);
    EXPECT_EQ(merge->onMatch[0].kind, 0);
    EXPECT_EQ(merge->clone()->toString(), "MergeNode(u)");

    folded = foldQuery("MATCH (a), (b), (c) MERGE (a)-[:R {w: $w}]->(b)-[s:S]->(c) ON CREATE SET s.x = 1");
    // As with hops in MATCH, the last relationship is the root and takes the earlier one as its
    // child, so upper is s:S from b to c and lower is the :R from a to b.
    const auto* upper = dynamic_cast<const LogicalMergeEdge*>(folded.root.get());
    ASSERT_NE(upper, nullptr);
    // ON CREATE sets s.x, and s is bound only by the upper operator, so the item belongs there and
    // lower->onCreate must stay empty.
    EXPECT_EQ(upper->onCreate.size(), 1u);
    const auto* lower = dynamic_cast<const LogicalMergeEdge*>(upper->child.get());
    ASSERT_NE(lower, nullptr);
    EXPECT_TRUE(lower->onCreate.empty());
    EXPECT_EQ(lower->propertyExpressions.at("w")->toString(), "$w");
    EXPECT_EQ(lower->sourceVariable, "a");
    EXPECT_EQ(lower->targetVariable, "b");
}

TEST(PlanBuilder, AggregatesAndTheirNames) {
    // A grouping key is listed under its alias, the name the converter binds.
    auto folded = foldQuery("MATCH (n) RETURN n.city AS city, count(*) AS c");
    EXPECT_EQ(folded.root->getOutputVariables(), (vector<string>{"city", "c"}));

    // Two projections aggregate in turn. WITH needs sum and count, divides them into r and groups
    // by k; RETURN then needs max and min of r and adds them. Calls inside a larger expression get
    // the hidden aliases __agg_0 and __agg_1, and a Project above the Aggregate computes the
    // expression.
    folded = foldQuery("MATCH (n) WITH sum(n.x) / count(n.x) AS r, n.k AS k RETURN max(r) + min(r) AS s");
    const auto* outer = dynamic_cast<const LogicalProject*>(folded.root.get());
    ASSERT_NE(outer, nullptr);
    const auto* top = dynamic_cast<const LogicalAggregate*>(outer->child.get());
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->aggregates.size(), 2u);
    EXPECT_EQ(top->aggregates[0].alias, "__agg_0");  // the counter restarts per projection
    EXPECT_EQ(top->aggregates[1].alias, "__agg_1");
    const auto* inner = find<LogicalAggregate>(top->child.get());
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->aggregates.size(), 2u);
    EXPECT_EQ(inner->aggregates[0].functionName, "sum");
    EXPECT_EQ(inner->aggregates[0].alias, "__agg_0");
    EXPECT_EQ(inner->aggregates[1].alias, "__agg_1");
    EXPECT_EQ(inner->groupByAliases, vector<string>{"k"});

    folded = foldQuery("MATCH (n) RETURN percentileDisc(n.x, 0.9) AS p, COUNT(DISTINCT n) AS c");
    // Both items are whole aggregate calls, so no Project is needed on top and the root itself is
    // the Aggregate.
    const auto* aggregate = dynamic_cast<const LogicalAggregate*>(folded.root.get());
    ASSERT_NE(aggregate, nullptr);
    // Function names are stored in lower case, so code that looks them up must compare with
    // percentiledisc and count, however the query spells them.
    EXPECT_EQ(aggregate->aggregates[0].functionName, "percentiledisc");
    EXPECT_EQ(aggregate->aggregates[0].argument->toString(), "n.x");
    EXPECT_EQ(aggregate->aggregates[0].secondArgument->toString(), "0.9");
    EXPECT_EQ(aggregate->aggregates[1].functionName, "count");
    EXPECT_TRUE(aggregate->aggregates[1].distinct);
    EXPECT_EQ(aggregate->aggregates[1].secondArgument, nullptr);
}

TEST(PlanBuilder, UpdateItemsAndCallArguments) {
    auto folded = foldQuery("MATCH (n) SET n:L, n.x = 1, n += $m");
    const auto* set = dynamic_cast<const LogicalSet*>(folded.root.get());
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->items.size(), 3u);
    // Items stay in written order and use the same kinds as the MERGE actions: n:L is 1, n.x = 1
    // is 0 and n += $m is 2. The order matters, since a later map may overwrite x.
    EXPECT_EQ(set->items[0].kind, 1);
    EXPECT_EQ(set->items[1].kind, 0);
    EXPECT_EQ(set->items[2].kind, 2);
    EXPECT_EQ(set->items[2].value->toString(), "$m");

    folded = foldQuery("CALL my.proc($p, 3)");
    const auto* call = dynamic_cast<const LogicalCallProcedure*>(folded.root.get());
    ASSERT_NE(call, nullptr);
    // Both argument lists are indexed by position: $p is read from argumentExpressions[0] and the
    // constant 3 from arguments[1], so a parameter still takes up a place in arguments. Dropping
    // that place would shift the 3 to index 0.
    ASSERT_EQ(call->argumentExpressions.size(), 2u);
    EXPECT_EQ(call->argumentExpressions[0]->toString(), "$p");
    EXPECT_EQ(call->arguments[1], PropertyValue(int64_t{3}));
    auto copy = call->clone();
    EXPECT_EQ(dynamic_cast<LogicalCallProcedure*>(copy.get())->argumentExpressions[0]->toString(), "$p");
}

TEST(PlanBuilder, ProcedureFlagsComeFromTheRegistry) {
    planner::ProcedureRegistry registry;
    registry.registerProcedure("my.write", {}, true, false);
    registry.registerProcedure("my.schema", {}, false, true);
    // Names are matched by exact case: My.Write is not my.write, so the call still folds into a
    // plan but raises neither flag.
    for (const auto& [query, data, schema] : vector<std::tuple<string, bool, bool>>{
             {"CALL my.write()", true, false}, {"CALL my.schema()", false, true}, {"CALL My.Write()", false, false}}) {
        auto folded = foldQuery(query, &registry);
        EXPECT_EQ(folded.mutatesData, data) << query;
        EXPECT_EQ(folded.mutatesSchema, schema) << query;
    }
    EXPECT_EQ(planner::ProcedureRegistry::instance().find("my.write"), nullptr);
}

// Drives the builder directly, because foldQuery makes its own builder and shows the flags only at
// the end. The flags cover all the clauses a builder has handled, so the read-only steps that
// follow the CREATE and the index must not clear them.
TEST(PlanBuilder, FlagsOnlyRise) {
    ir::LogicalPlanBuilder builder(nullptr);
    auto plan = builder.buildCreate(ir::CreateClause{{ir::PatternPartAST{}}}, nullptr);
    auto index = builder.buildCreateIndex(ir::CreateIndexClause{"", "P", {"age"}});
    EXPECT_EQ(dynamic_cast<LogicalCreateIndex*>(index.get())->properties, vector<string>{"age"});
    builder.buildShowIndexes({});
    plan = builder.buildReturn(ir::ProjectionBody{}, std::move(plan));
    EXPECT_TRUE(builder.mutatesData());
    EXPECT_TRUE(builder.mutatesSchema());

    // A second builder starts with its flags down, whatever the first one did. Showing constraints
    // leaves the schema flag down; dropping an index raises it and leaves the data flag alone.
    ir::LogicalPlanBuilder reader(nullptr);
    EXPECT_EQ(reader.buildShowConstraints({})->toString(), "ShowConstraints");
    EXPECT_FALSE(reader.mutatesSchema());
    EXPECT_EQ(reader.buildDropIndex({"", "Person", "age"})->toString(), "DropIndex(Person.age)");
    EXPECT_TRUE(reader.mutatesSchema());
    EXPECT_FALSE(reader.mutatesData());
}

TEST(PlanBuilder, OuterVariablesCountAsBound) {
    // A FOREACH body sees the loop row's variables although its input, a
    // single row, lists none.
    ir::LogicalPlanBuilder builder(nullptr);
    // Has to come before buildMatch, which needs these names to decide what is bound. Without it a
    // would count as new, and the plan would hold a NodeScan(a) joined to the single row, like the
    // UNWIND and MATCH row of the plan table.
    builder.setOuterVariables({"a"});
    ir::MatchClause clause;
    ir::PatternPartAST part;
    part.startNode.variable = "a";
    ir::PatternChainAST step;
    step.relationship.direction = "out";
    step.node.variable = "b";
    part.chain.push_back(step);
    clause.patternParts.push_back(part);
    auto plan = builder.buildMatch(clause, std::make_unique<LogicalSingleRow>());
    EXPECT_EQ(planText(plan.get()), "Traversal Traversal(a-[__anon_0:]->b)\n  SingleRow SingleRow\n");
}

TEST(PipelineValidation, EmptyInputStartsFromOneRowOrFails) {
    using Mode = PipelineValidator::ValidationMode;
    auto present = PipelineValidator::ensureValidLogicalPipeline(std::make_unique<LogicalNodeScan>("n", vector<string>{}),
                                                                 "WITH", static_cast<Mode>(7));
    EXPECT_EQ(present->toString(), "NodeScan(n)");
    EXPECT_EQ(PipelineValidator::ensureValidLogicalPipeline(nullptr, "RETURN", Mode::AllowEmpty)->toString(), "SingleRow");
    try {
        PipelineValidator::ensureValidLogicalPipeline(nullptr, "WITH", Mode::RequireInput);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WITH clause must follow a MATCH or CREATE clause.");
    }
    try {
        PipelineValidator::ensureValidLogicalPipeline(nullptr, "RETURN", static_cast<Mode>(7));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid validation mode for clause: RETURN");
    }
    // An empty clause name gets no special treatment: the message then starts with a space.
    EXPECT_EQ(PipelineValidator::errorMessage("", "MATCH or CREATE"), " clause must follow a MATCH or CREATE clause.");
}

TEST(ProjectionAnalysis, MarksAggregatesAndRewritesOrderByAliases) {
    // orderBy holds the expected sort keys, as text, after the analysis. In items, the first flag
    // is true if an aggregate occurs anywhere in the item, the second only if the item is nothing
    // but the call: count(*) gives true, true and COUNT(n) + 1 gives true, false.
    struct Case {
        string query;
        bool hasAggregation;
        vector<std::pair<bool, bool>> items;  // containsAggregate, isAggregateCall
        vector<string> orderBy;
    };
    // Sort keys are rewritten in opposite directions. With aggregation they are read from the
    // Aggregate's output, so n.age becomes its alias a and count(*) becomes c, while n.x, which no
    // item returns, stays. Without it the Sort runs below the Project, where aliases do not exist
    // yet, so nm becomes n.name, also inside toUpper(nm); nm.x stays as written. If two items
    // share an alias, the last one wins: x sorts on n.b.
    const vector<Case> cases = {
        {"MATCH (n) RETURN count(*)", true, {{true, true}}, {}},
        {"MATCH (n) RETURN COUNT(n) + 1 AS c ORDER BY c", true, {{true, false}}, {"c"}},
        {"MATCH (x) RETURN toUpper(collect(x)) AS s", true, {{true, false}}, {}},
        {"MATCH (n) RETURN n.age AS a, count(*) AS c ORDER BY a", true, {{false, false}, {true, true}}, {"a"}},
        {"MATCH (n) RETURN n.age AS a, count(*) AS c ORDER BY n.age, count(*), n.x", true,
         {{false, false}, {true, true}}, {"a", "c", "n.x"}},
        {"MATCH (n) RETURN n.name AS nm ORDER BY nm, nm.x, toUpper(nm)", false, {{false, false}},
         {"n.name", "nm.x", "toUpper(n.name)"}},
        {"MATCH (n) RETURN n.a AS x, n.b AS x ORDER BY x", false, {{false, false}, {false, false}}, {"n.b"}},
        {"MATCH (n) RETURN * ORDER BY n", false, {}, {"n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        parser::cypher::test::ParsedQuery parsed(c.query);
        auto* ret = parsed.first<CypherParser::ReturnStatementContext>();
        ASSERT_NE(ret, nullptr);
        auto body = ir::CypherASTBuilder::buildReturnClause(ret);
        ir::SemanticAnalyzer::analyzeProjection(body);
        EXPECT_EQ(body.hasAggregation, c.hasAggregation);
        ASSERT_EQ(body.items.size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(body.items[i].containsAggregate, c.items[i].first) << i;
            EXPECT_EQ(body.items[i].isAggregateCall, c.items[i].second) << i;
        }
        ASSERT_EQ(body.orderBy.size(), c.orderBy.size());
        for (size_t i = 0; i < c.orderBy.size(); ++i) EXPECT_EQ(body.orderBy[i].expression->toString(), c.orderBy[i]);
    }

    // An indexed alias sorts on the aliased list, indexed the same way; the
    // new key is the sort item's own.
    parser::cypher::test::ParsedQuery parsed("MATCH (n) RETURN n.tags AS t ORDER BY t[0]");
    auto body = ir::CypherASTBuilder::buildReturnClause(parsed.first<CypherParser::ReturnStatementContext>());
    const string before = body.orderBy[0].expression->toString();
    ir::SemanticAnalyzer::analyzeProjection(body);
    // The key is still an index expression, now over n.tags instead of t. Type, changed text and
    // the inner name are checked, so the exact printed form stays free.
    EXPECT_EQ(body.orderBy[0].expression->getExpressionType(), expressions::ExpressionType::LIST_SLICE);
    EXPECT_NE(body.orderBy[0].expression->toString(), before);
    EXPECT_NE(body.orderBy[0].expression->toString().find("n.tags"), string::npos);
}

}  // namespace
}  // namespace graph::query::logical
