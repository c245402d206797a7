/*
 * Checks what CypherParserImpl makes of query text: the printed logical plan, the flags on it, the
 * fields of single operators and the error messages. A fixture gives each test a parser and the
 * planner behind it, built without a database, and its helpers turn one query into a plan text or
 * an error text. Because both objects share the planner, a helper can empty the optimizer's rule
 * list and put it back to compare plans with and without the passes. Other tests go down the
 * operator tree from the plan's root to read an operator's own fields. The last part plans the
 * same queries on eight threads and compares each result with one made on a single thread
 * beforehand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cypher/cypher_parser_impl.hpp"
#include "cypher/grammar/grammar_limits.hpp"
#include "query/logical/control_operators.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/plan_text.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/query_planner.hpp"

namespace graph::parser::cypher {
namespace {

using query::logical::LogicalOpType;

// The result is built in one allocation, which matters for the long inputs below: 100000 copies of
// "1, " need 300000 bytes. A count of 0 gives an empty string.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// All three constructor arguments are null, because the tests stop at the plan and do not execute
// it. A query added here must be one that can be planned without looking anything up in a
// database.
std::shared_ptr<query::QueryPlanner> plannerWithoutDatabase() {
    return std::make_shared<query::QueryPlanner>(nullptr, nullptr, nullptr);
}

class CypherParserTest : public testing::Test {
protected:
    // The temporary plan lives until the end of the full expression, so the raw root pointer stays
    // valid while the text is made.
    std::string planOf(const std::string& query) const {
        return query::logical::planText(parser.parseToLogical(query).root.get());
    }
    // The builder's plan: the same planner with its rules set aside.
    std::string unoptimizedPlanOf(const std::string& query) const {
        // The reference is needed so that the optimizer's own list is changed and not a copy. The
        // parser plans through the same planner object, so planOf sees the empty list. The rules
        // go back only after planOf returns, so the query passed must be one that plans.
        auto& rules = planner->getOptimizer()->rules;
        auto kept = std::move(rules);
        // A moved-from container is valid, but its contents are unspecified; clearing it makes
        // sure that no rule runs.
        rules.clear();
        const std::string text = planOf(query);
        rules = std::move(kept);
        return text;
    }
    // EXPLAIN describes the plan that runs: the optimized one.
    std::string explainedPlanOf(const std::string& query) const {
        // EXPLAIN puts its own operator at the root, and the described plan is its first child.
        // The plan stays in a local variable because the child is a raw pointer into it.
        query::QueryPlan plan = parser.parseToLogical("EXPLAIN " + query);
        const auto children = plan.root->getChildren();
        return query::logical::planText(children.empty() ? nullptr : children[0]);
    }
    // Success returns the fixed text "no error", so a test can compare for a certain message, for
    // success, or for just some failure.
    std::string errorOf(const std::string& query) const {
        try {
            parser.parseToLogical(query);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    // Members are initialized in the order they are declared, so the planner must stay above the
    // parser that is constructed from it. Each test gets a fresh fixture, and with it a fresh rule
    // list.
    std::shared_ptr<query::QueryPlanner> planner = plannerWithoutDatabase();
    CypherParserImpl parser{planner};
};

TEST_F(CypherParserTest, PlansBeforeAndAfterThePasses) {
    struct Case {
        std::string query;
        std::string built;
        std::string optimized;
    };
    // Predicates taken over by a scan do not show in its text, so in the first case a vanished
    // Filter is the sign that both conditions moved into NodeScan. LIMIT moves below a plain
    // projection, which keeps the number of rows, but stays above DISTINCT: cutting to 10 rows
    // first could leave fewer than 10 distinct ones.
    const std::vector<Case> cases = {
        {"MATCH (n:L) WHERE n.age > 30 AND n.name = 'A' RETURN n",
         "Project Project(n)\n  Filter Filter(((n.age > 30) AND (n.name = 'A')))\n    NodeScan NodeScan(n:L)\n",
         "Project Project(n)\n  NodeScan NodeScan(n:L)\n"},
        // An equality with null is never true: it stays a filter.
        {"MATCH (n:L) WHERE n.x = null RETURN n",
         "Project Project(n)\n  Filter Filter((n.x = null))\n    NodeScan NodeScan(n:L)\n",
         "Project Project(n)\n  Filter Filter((n.x = null))\n    NodeScan NodeScan(n:L)\n"},
        // n below the projection is the node, not the name.
        {"MATCH (n) WITH n.name AS n WHERE n = 'A' RETURN n",
         "Project Project(n)\n  Filter Filter((n = 'A'))\n    Project Project(n)\n      NodeScan NodeScan(n)\n",
         "Project Project(n)\n  Filter Filter((n = 'A'))\n    Project Project(n)\n      NodeScan NodeScan(n)\n"},
        {"MATCH (n) WITH n WHERE n.x = 'a' RETURN n",
         "Project Project(n)\n  Filter Filter((n.x = 'a'))\n    Project Project(n)\n      NodeScan NodeScan(n)\n",
         "Project Project(n)\n  Project Project(n)\n    NodeScan NodeScan(n)\n"},
        // The scan would take 1.0 for 1: a number stays a filter, moved down.
        {"MATCH (n) WITH n WHERE n.x = 1 RETURN n",
         "Project Project(n)\n  Filter Filter((n.x = 1))\n    Project Project(n)\n      NodeScan NodeScan(n)\n",
         "Project Project(n)\n  Project Project(n)\n    Filter Filter((n.x = 1))\n      NodeScan NodeScan(n)\n"},
        {"MATCH (n) RETURN n.x AS x LIMIT 10",
         "Limit Limit(10)\n  Project Project(x)\n    NodeScan NodeScan(n)\n",
         "Project Project(x)\n  Limit Limit(10)\n    NodeScan NodeScan(n)\n"},
        {"MATCH (n) RETURN DISTINCT n.x AS x LIMIT 10",
         "Limit Limit(10)\n  Project DistinctProject(x)\n    NodeScan NodeScan(n)\n",
         "Limit Limit(10)\n  Project DistinctProject(x)\n    NodeScan NodeScan(n)\n"},
        {"RETURN 1 UNION RETURN 2 UNION ALL RETURN 3",
         "Union UnionAll\n  Union Union\n    Project Project(1)\n      SingleRow SingleRow\n    Project Project(2)\n"
         "      SingleRow SingleRow\n  Project Project(3)\n    SingleRow SingleRow\n",
         "Union UnionAll\n  Union Union\n    Project Project(1)\n      SingleRow SingleRow\n    Project Project(2)\n"
         "      SingleRow SingleRow\n  Project Project(3)\n    SingleRow SingleRow\n"},
        {"FOREACH (x IN [1,2] | CREATE (:N {v: x}))",
         "Foreach Foreach(x)\n  CreateNode CreateNode(__anon_0)\n    SingleRow SingleRow\n",
         "Foreach Foreach(x)\n  CreateNode CreateNode(__anon_0)\n    SingleRow SingleRow\n"},
    };
    for (const auto& c : cases) {
        // The unoptimized plan is taken first, so the next line also shows that the rules came
        // back: where the two texts differ, an empty rule list would fail it.
        EXPECT_EQ(unoptimizedPlanOf(c.query), c.built) << c.query;
        EXPECT_EQ(planOf(c.query), c.optimized) << c.query;
        EXPECT_EQ(explainedPlanOf(c.query), c.optimized) << c.query;
    }
}

TEST_F(CypherParserTest, RangeBoundsOfIntegersAndDoublesCompareByValue) {
    // Both orders are tried because the stricter bound must win by its value, not by its position
    // or its number type. From 3.5 and 5, both exclusive, one range remains with the integer 5 as
    // its lower bound, still exclusive.
    for (const char* query : {"MATCH (n:L) WHERE n.x > 3.5 AND n.x > 5 RETURN n",
                              "MATCH (n:L) WHERE n.x > 5 AND n.x > 3.5 RETURN n"}) {
        query::QueryPlan plan = parser.parseToLogical(query);
        // The root is the projection, and its only input should be the scan. static_cast checks
        // nothing, so the type is asserted before any field of the scan is read, and the size
        // before element 0.
        const auto* scan = static_cast<const query::logical::LogicalNodeScan*>(plan.root->getChildren()[0]);
        ASSERT_EQ(scan->getType(), LogicalOpType::NodeScan) << query;
        ASSERT_EQ(scan->rangePredicates.size(), 1u) << query;
        EXPECT_EQ(scan->rangePredicates[0].lower, PropertyValue(int64_t{5})) << query;
        EXPECT_FALSE(scan->rangePredicates[0].lowerInclusive) << query;
    }
}

TEST_F(CypherParserTest, FlagsFollowTheRootAndTheClauses) {
    struct Case {
        std::string query;
        std::string flags;  // mutatesData, mutatesSchema, cacheable, optimized
    };
    // One writing branch marks a whole UNION as mutating. LOAD CSV carries the mark even when the
    // query only returns rows. Schema, SHOW and transaction commands are neither cached nor
    // optimized, while EXPLAIN and PROFILE plans are optimized but not cached, and PROFILE CREATE
    // still counts as mutating.
    const std::vector<Case> cases = {
        {"MATCH (n) RETURN n", "--CO"},
        {"CREATE (n)", "D-CO"},
        {"MATCH (n) RETURN n UNION MATCH (m) DETACH DELETE m RETURN m", "D-CO"},
        {"LOAD CSV FROM 'f.csv' AS row RETURN row", "D-CO"},
        {"FOREACH (x IN [1] | CREATE (:N))", "D-CO"},
        {"CREATE INDEX ON :L(k)", "-S--"},
        {"DROP CONSTRAINT c IF EXISTS", "-S--"},
        {"SHOW INDEXES", "----"},
        {"BEGIN", "----"},
        {"COMMIT", "----"},
        {"ROLLBACK", "----"},
        {"EXPLAIN MATCH (n) RETURN n", "---O"},
        {"PROFILE CREATE (n)", "D--O"},
    };
    for (const auto& c : cases) {
        query::QueryPlan plan = parser.parseToLogical(c.query);
        const std::string flags = std::string(plan.mutatesData ? "D" : "-") + (plan.mutatesSchema ? "S" : "-") +
                                  (plan.cacheable ? "C" : "-") + (plan.optimized ? "O" : "-");
        EXPECT_EQ(flags, c.flags) << c.query;
    }
    // The numbers behind the transaction commands are pinned here, so reordering that enumeration
    // fails the test. The root's type is asserted before the cast.
    for (const auto& [query, command] : std::vector<std::pair<std::string, uint32_t>>{
             {"BEGIN", 0}, {"COMMIT", 1}, {"ROLLBACK", 2}}) {
        query::QueryPlan plan = parser.parseToLogical(query);
        ASSERT_EQ(plan.root->getType(), LogicalOpType::TransactionControl);
        EXPECT_EQ(static_cast<uint32_t>(static_cast<query::logical::LogicalTransactionControl*>(plan.root.get())->command),
                  command);
    }
}

TEST_F(CypherParserTest, ErrorsReachTheCallerInTheirFixedTexts) {
    struct Case {
        std::string query;
        std::string error;
    };
    // Planning errors carry the prefix "Plan generation failed: ", while syntax, encoding and size
    // errors do not. Columns count from 0, so the second n in "RETURN n n" is at 9. In the
    // encoding case, the byte C3 opens a two-byte sequence and 28 cannot continue it. "RETURN 1"
    // has 8 bytes, so adding MAX_QUERY_BYTES - 7 spaces goes over the limit by exactly one.
    const std::vector<Case> cases = {
        {"MATCH (n)\nRETURN n n", "Syntax Error at line 2:9 - extraneous input 'n' expecting one of: end of input, ';'"},
        {"SET n.x = 1", "Plan generation failed: SET clause must follow a MATCH or CREATE clause."},
        {"MATCH (n) CALL { WITH n RETURN n } IN TRANSACTIONS OF 0 ROWS RETURN n",
         "Plan generation failed: IN TRANSACTIONS OF n ROWS needs a row count of at least 1, not 0."},
        {"LOAD CSV FROM 'f.csv' AS row FIELDTERMINATOR '' RETURN row",
         "Plan generation failed: LOAD CSV FIELDTERMINATOR must not be empty."},
        {std::string("RETURN '\xC3\x28'"), "UTF-8 string contains an illegal byte sequence"},
        {"RETURN 1" + std::string(MAX_QUERY_BYTES - 7, ' '),
         "The query text is too long: " + std::to_string(MAX_QUERY_BYTES + 1) + " bytes, at most " +
             std::to_string(MAX_QUERY_BYTES) + " are allowed. Pass large values as parameters."},
        {"RETURN [" + repeat("1,\n", MAX_QUERY_TOKENS / 2) + "1]",
         "The query is too long: it has more than " + std::to_string(MAX_QUERY_TOKENS) + " tokens (line " +
             std::to_string(MAX_QUERY_TOKENS / 2) + "). Pass large values as parameters."},
    };
    // In the token case RETURN and [ make two tokens and each line adds two more. With an even
    // limit, the 1 on line MAX_QUERY_TOKENS / 2 is thus the first token past it, which is the line
    // the message names.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.query), c.error) << c.query;
        // The next call plans normally.
        EXPECT_EQ(planOf("RETURN 1"), "Project Project(1)\n  SingleRow SingleRow\n") << c.query;
    }
    // Only the start is compared, because the list of expected tokens that follows is long and
    // changes with the grammar.
    const std::string empty = errorOf("");
    EXPECT_EQ(empty.rfind("Syntax Error at line 1:0 - mismatched input 'end of input' expecting one of: 'CALL', ", 0), 0u)
        << empty;
}

// Long lists and sums below the limits plan, or fail with their usual errors.
TEST_F(CypherParserTest, LongListsAndSumsPlanAndSyntaxErrorsAreReportedAsBefore) {
    // The list has 100001 elements but is flat, so its length does not count as nesting.
    const std::string list = "RETURN size([" + repeat("1, ", 100000) + "1]) AS n";
    EXPECT_NE(planOf(list), "");
    // Each "+ 1" puts the sum so far one level deeper, so 2000 of them pass the limit of 1000
    // levels although the text is short.
    EXPECT_EQ(errorOf("RETURN 1" + repeat(" + 1", 2000)),
              "Plan generation failed: Expression is nested too deeply: more than 1000 levels.");
    // "RETURN [" takes columns 0 to 7 and the 1000 repeats take 3000 more. The last 1 is then at
    // column 3008, its comma at 3009 and the surplus comma at 3010, where the error is reported.
    const std::string error = errorOf("RETURN [" + repeat("1, ", 1000) + "1,, 2]");
    EXPECT_EQ(error.rfind("Syntax Error at line 1:3010 - ", 0), 0u) << error;
}

// Follows the first child from the root until it meets the subquery operator, so the plan must
// have one on that path. The result points into the plan and is valid only as long as the plan is,
// which is why callers keep the plan in a local variable.
const query::logical::LogicalCallSubquery& callOf(const query::QueryPlan& plan) {
    const query::logical::LogicalOperator* op = plan.root.get();
    while (op->getType() != LogicalOpType::CallSubquery) op = op->getChildren()[0];
    return *static_cast<const query::logical::LogicalCallSubquery*>(op);
}

TEST_F(CypherParserTest, CallSubqueriesImportByWithItemText) {
    struct Case {
        std::string query;
        std::vector<std::string> imported;
        bool hasInput;
    };
    // The list holds the outer names and not their aliases: WITH n AS k imports n. WITH * brings
    // in what the outer query has bound, here just n. A CALL that opens the query has no rows to
    // start from, so its input is null.
    const std::vector<Case> cases = {
        {"MATCH (n) CALL { WITH n RETURN n.name AS x } RETURN x", {"n"}, true},
        {"MATCH (n) CALL { WITH n AS k RETURN k.name AS x } RETURN x", {"n"}, true},
        {"MATCH (n) CALL { WITH * MATCH (m) RETURN m } RETURN m", {"n"}, true},
        {"CALL { MATCH (m) RETURN m } RETURN m", {}, false},
    };
    for (const auto& c : cases) {
        query::QueryPlan plan = parser.parseToLogical(c.query);
        const auto& call = callOf(plan);
        EXPECT_EQ(call.importedVariables, c.imported) << c.query;
        EXPECT_EQ(call.input != nullptr, c.hasInput) << c.query;
        EXPECT_FALSE(call.inTransactions) << c.query;
    }
    // An item that is no bare name imports nothing, so the body cannot read n.
    try {
        parser.parseToLogical("MATCH (n) CALL { WITH n.name AS k RETURN k AS x } RETURN x");
        ADD_FAILURE() << "a body reading a name it does not import was planned";
    } catch (const std::runtime_error& e) {
        // The name is searched for inside the message, so the text around it may vary.
        EXPECT_NE(std::string(e.what()).find("Undefined variable: n"), std::string::npos) << e.what();
    }
    struct Batch {
        std::string clause;
        int64_t batchSize;
    };
    // The row count may be a constant expression: 10 * 50 is folded to 500. The batch size reads 0
    // when no count is written and also for 2.5. A written 0 does not end up here, since it is
    // refused with an error of its own, as the error test above shows.
    for (const auto& b : std::vector<Batch>{{"IN TRANSACTIONS", 0}, {"IN TRANSACTIONS OF 500 ROWS", 500},
                                            {"IN TRANSACTIONS OF 10 * 50 ROWS", 500},
                                            {"IN TRANSACTIONS OF 2.5 ROWS", 0}}) {
        query::QueryPlan plan = parser.parseToLogical("MATCH (n) CALL { WITH n RETURN n AS k } " + b.clause + " RETURN k");
        EXPECT_TRUE(callOf(plan).inTransactions) << b.clause;
        EXPECT_EQ(callOf(plan).batchSize, b.batchSize) << b.clause;
    }
}

TEST_F(CypherParserTest, LoadCsvTakesTheTerminatorAsWritten) {
    struct Case {
        std::string clause;
        std::string terminator;
    };
    // The terminator is a string and not a single character, so "||" stays whole. The doubled
    // backslash is C++ escaping: the query contains \t inside quotes, which must arrive as one tab
    // character. Without the option a comma is used.
    for (const auto& c : std::vector<Case>{{"", ","}, {" FIELDTERMINATOR ';'", ";"}, {" FIELDTERMINATOR '\\t'", "\t"},
                                           {" FIELDTERMINATOR '||'", "||"}}) {
        query::QueryPlan plan = parser.parseToLogical("LOAD CSV WITH HEADERS FROM 'f.csv' AS row" + c.clause + " RETURN row");
        const auto* load = static_cast<const query::logical::LogicalLoadCsv*>(plan.root->getChildren()[0]);
        ASSERT_EQ(load->getType(), LogicalOpType::LoadCsv);
        EXPECT_EQ(load->fieldTerminator, c.terminator) << c.clause;
        EXPECT_TRUE(load->withHeaders);
        // LOAD CSV is the first clause here, so there is no operator that feeds it rows.
        EXPECT_EQ(load->input, nullptr);
    }
}

TEST_F(CypherParserTest, ForeachBodiesSeeTheOuterRowAsBound) {
    // a and b are bound by the outer MATCH, so the body may MERGE a path
    // between them; outside a FOREACH the same MERGE without them fails.
    EXPECT_EQ(errorOf("MATCH (a), (b) FOREACH (x IN [1] | MERGE (a)-[:R]->(b))"), "no error");
    // Only the fact of a failure is checked, not its wording.
    EXPECT_NE(errorOf("FOREACH (x IN [1] | MERGE (a)-[:R]->(b))"), "no error");
    // The outer FOREACH opens the query and has no input, so only its body is printed below it.
    // The inner one prints two children, first its SingleRow input and then its body. Its list
    // reads x, so the loop variable must be visible to nested bodies.
    EXPECT_EQ(planOf("FOREACH (x IN [1] | FOREACH (y IN [x] | CREATE (:N {v: y})))"),
              "Foreach Foreach(x)\n  Foreach Foreach(y)\n    SingleRow SingleRow\n    CreateNode CreateNode(__anon_0)\n      SingleRow SingleRow\n");
}

// What a plan shows: its text and its four flags.
std::string describe(const query::QueryPlan& plan) {
    return query::logical::planText(plan.root.get()) + (plan.mutatesData ? "D" : "-") +
           (plan.mutatesSchema ? "S" : "-") + (plan.cacheable ? "C" : "-") + (plan.optimized ? "O" : "-");
}

// The list is built once, on the first call, and is only read after that. runThreads makes that
// call before it starts any thread. Positions matter, because expected results are matched to
// queries by index.
const std::vector<std::string>& threadQueries() {
    static const std::vector<std::string> queries = {
        "MATCH (n:L) WHERE n.age > 30 AND n.name = 'A' RETURN n",
        "MATCH (a:A)-[r:R]->(b) WHERE b.x = $p RETURN a, count(r) AS c ORDER BY c DESC LIMIT 5",
        "RETURN 1 UNION ALL RETURN 2",
        "CREATE (n:N {v: 1})",
        "FOREACH (x IN [1, 2] | CREATE (:N {v: x}))",
        "EXPLAIN MATCH (n) RETURN n",
        "CREATE INDEX ON :L(k)",
        "MATCH (n) CALL { WITH n RETURN n.name AS x } RETURN x",
    };
    return queries;
}

// The pointers are not owned: the parsers must outlive the call, which holds because all threads
// are joined before it returns. The list must not be empty, since its size is used as a divisor.
void runThreads(const std::vector<const CypherParserImpl*>& parsers) {
    std::vector<std::string> expected;
    {
        // The reference results come from a separate parser with a planner of its own, before any
        // thread exists, so the parsers under test cannot influence them.
        CypherParserImpl single(plannerWithoutDatabase());
        for (const auto& q : threadQueries()) expected.push_back(describe(single.parseToLogical(q)));
    }
    // Each thread writes only to its own slot, and the vector does not grow afterwards, so no lock
    // is needed. An empty slot means that no mismatch was seen.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The rest is captured by reference and stays alive until the join.
        threads.emplace_back([&, t] {
            // With two parsers, even threads take the first and odd threads the second, four on
            // each. With one parser, all eight share it.
            const CypherParserImpl& parser = *parsers[t % parsers.size()];
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < threadQueries().size(); ++i) {
                    // Every thread also meets failures, which must not leak.
                    try {
                        // The closing parenthesis is left out on purpose, so each plan is preceded
                        // by a syntax error on the same parser. Over 8 threads, 20 rounds and 8
                        // queries that makes 1280 failures mixed with as many plans.
                        parser.parseToLogical("MATCH (n RETURN n");
                    } catch (const std::runtime_error&) {
                    }
                    // The offset lets threads begin at different queries: thread 3 starts at query
                    // 3 and reaches query 1 at i = 6, since 9 % 8 = 1. Different kinds of plan are
                    // thus likely to be built at the same time.
                    const size_t k = (i + t) % threadQueries().size();
                    // This call is outside the try block, so the listed queries must all be
                    // plannable: an exception that leaves a thread's function ends the whole
                    // program.
                    if (describe(parser.parseToLogical(threadQueries()[k])) != expected[k]) {
                        failures[t] = threadQueries()[k];
                    }
                }
            }
        });
    }
    // The slots may be read only after every thread has been joined. The comparisons are made
    // here, on the calling thread, and a failure shows the last query whose plan differed.
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// One parser and one planner serve all eight threads, so state kept in either of them during a
// call would mix up their plans.
TEST(CypherParserThreads, EightThreadsOnOneFacadePlanAsOneThreadDoes) {
    CypherParserImpl parser(plannerWithoutDatabase());
    runThreads({&parser});
}

// The two parsers have separate planners, so the threads of one can disturb those of the other
// only through state shared by the whole process.
TEST(CypherParserThreads, EightThreadsOnTwoFacadesPlanAsOneThreadDoes) {
    CypherParserImpl first(plannerWithoutDatabase());
    CypherParserImpl second(plannerWithoutDatabase());
    runThreads({&first, &second});
}

}  // namespace
}  // namespace graph::parser::cypher
