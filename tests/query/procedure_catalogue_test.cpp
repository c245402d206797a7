/*
 * Pins down the built-in procedures from registration to execution. The first tests need no
 * database: they compare the catalogue with a fixed table, call the factories with bad arguments,
 * and read the plan text of operators built directly. The tests on the fixture then use a real
 * engine, first through CALL statements and at the end by calling the factories with a context
 * taken from that engine. Lookups by name go through the one process-wide registry, which the
 * tests only read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "query/algorithm/graph_algorithm.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/planner/procedure_registry.hpp"
#include "query/procedure_fixture.hpp"
#include "query/procedures/algo_shortest_path_operator.hpp"
#include "query/procedures/config_operators.hpp"
#include "query/procedures/gds_operators.hpp"
#include "query/procedures/procedure_catalogue.hpp"
#include "query/procedures/stats_operators.hpp"
#include "query/query_planner.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/state/system_state_manager.hpp"

namespace graph::test {
namespace {

using query::planner::ProcedureContext;
using query::planner::ProcedureRegistry;
using Args = std::vector<PropertyValue>;

struct Flags {
    std::string name;
    bool mutatesData;
    bool mutatesSchema;
};

// Rows are compared by index, so a procedure that is added, removed or moved needs the same change
// in this table. The two flags are separate: the label index procedures change the schema but not
// the data, and no row sets both.
TEST(ProcedureCatalogue, RegistersInCatalogueOrderWithItsFlags) {
    const std::vector<Flags> expected = {
        {"dbms.setConfig", true, false},
        {"dbms.listConfig", false, false},
        {"dbms.getConfig", false, false},
        {"algo.shortestPath", false, false},
        {"dbms.createLabelIndex", false, true},
        {"dbms.dropLabelIndex", false, true},
        {"db.index.vector.queryNodes", false, false},
        {"db.index.vector.train", true, false},
        {"dbms.showStats", false, false},
        {"dbms.resetStats", true, false},
        {"gds.graph.project", false, false},
        {"gds.graph.drop", false, false},
        {"gds.shortestPath.dijkstra.stream", false, false},
        {"gds.pageRank.stream", false, false},
        {"gds.wcc.stream", false, false},
        {"gds.betweenness.stream", false, false},
        {"gds.closeness.stream", false, false},
    };
    const auto& catalogue = query::procedures::builtinProcedures();
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(catalogue.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(catalogue[i].name, expected[i].name);
        EXPECT_EQ(catalogue[i].mutatesData, expected[i].mutatesData) << expected[i].name;
        EXPECT_EQ(catalogue[i].mutatesSchema, expected[i].mutatesSchema) << expected[i].name;
        // The process-wide registry holds the same entries.
        const auto* entry = ProcedureRegistry::instance().find(expected[i].name);
        // The lines after this one dereference the entry, so a missing name has to end the test
        // here.
        ASSERT_NE(entry, nullptr) << expected[i].name;
        EXPECT_TRUE(entry->factory);
        EXPECT_EQ(entry->mutatesData, expected[i].mutatesData);
        EXPECT_EQ(entry->mutatesSchema, expected[i].mutatesSchema);
    }
}

struct Misuse {
    std::string procedure;
    Args arguments;
    std::string message;
    // A std::type_info cannot be copied, so the row holds a reference; the object that typeid
    // yields lives until the program ends.
    const std::type_info& kind;
};

// Each row names a procedure, its arguments, and the exact message and exception type its factory
// must throw. The factory itself has to throw: no operator is opened or pulled here, so a check
// put off until execution would fail the test.
TEST(ProcedureCatalogue, FactoriesRefuseBadArgumentsBeforeBuildingAnything) {
    const PropertyValue g("g");
    const std::string ids = "IDs and maxDepth must be numeric and maxDepth must be positive";
    // For algo.shortestPath one message covers each bad number: depths 0 and -3 are not positive,
    // 2147483648 is one more than a signed 32-bit integer holds, and 99999999999999999999 does not
    // fit in 64 bits. Other factories let the exceptions of std::stoll and std::stod through, so
    // those rows expect the standard library's own type and text. The text "nan" does parse as a
    // double, and it is the range check on dampingFactor that refuses it.
    const std::vector<Misuse> cases = {
        {"dbms.setConfig", {PropertyValue("k")}, "dbms.setConfig expects (key, value)", typeid(std::runtime_error)},
        {"dbms.setConfig", {1, 2, 3}, "dbms.setConfig expects (key, value)", typeid(std::runtime_error)},
        {"dbms.getConfig", {}, "dbms.getConfig expects (key)", typeid(std::runtime_error)},
        {"dbms.getConfig", {1, 2}, "dbms.getConfig expects (key)", typeid(std::runtime_error)},
        {"algo.shortestPath", {1}, "algo.shortestPath expects (startId, endId)", typeid(std::runtime_error)},
        {"algo.shortestPath", {1, 2, 0}, ids, typeid(std::runtime_error)},
        {"algo.shortestPath", {1, 2, -3}, ids, typeid(std::runtime_error)},
        {"algo.shortestPath", {1, 2, int64_t{2147483648}}, ids, typeid(std::runtime_error)},
        {"algo.shortestPath", {PropertyValue("abc"), 2}, ids, typeid(std::runtime_error)},
        {"algo.shortestPath", {1, true}, ids, typeid(std::runtime_error)},
        {"algo.shortestPath", {1, PropertyValue("99999999999999999999")}, ids, typeid(std::runtime_error)},
        {"gds.graph.project", {g, PropertyValue("P")},
         "gds.graph.project expects (name, nodeLabel, edgeType[, weightProperty])", typeid(std::runtime_error)},
        {"gds.graph.drop", {}, "gds.graph.drop expects (name)", typeid(std::runtime_error)},
        {"gds.shortestPath.dijkstra.stream", {g, 1},
         "gds.shortestPath.dijkstra.stream expects (graphName, startId, endId)", typeid(std::runtime_error)},
        {"gds.shortestPath.dijkstra.stream", {g, PropertyValue("abc"), 1}, "stoll", typeid(std::invalid_argument)},
        {"gds.shortestPath.dijkstra.stream", {g, 1, PropertyValue("99999999999999999999")}, "stoll",
         typeid(std::out_of_range)},
        {"gds.pageRank.stream", {}, "gds.pageRank.stream expects (graphName[, maxIterations, dampingFactor])",
         typeid(std::runtime_error)},
        {"gds.pageRank.stream", {g, true}, "stoll", typeid(std::invalid_argument)},
        {"gds.pageRank.stream", {g, 20, PropertyValue("x")}, "stod", typeid(std::invalid_argument)},
        {"gds.pageRank.stream", {g, 20, 1.5}, "gds.pageRank.stream dampingFactor must lie between 0 and 1",
         typeid(std::runtime_error)},
        {"gds.pageRank.stream", {g, 20, -0.1}, "gds.pageRank.stream dampingFactor must lie between 0 and 1",
         typeid(std::runtime_error)},
        {"gds.pageRank.stream", {g, 20, PropertyValue("nan")},
         "gds.pageRank.stream dampingFactor must lie between 0 and 1", typeid(std::runtime_error)},
        {"gds.wcc.stream", {}, "gds.wcc.stream expects (graphName)", typeid(std::runtime_error)},
        {"gds.betweenness.stream", {}, "gds.betweenness.stream expects (graphName[, samplingSize])",
         typeid(std::runtime_error)},
        {"gds.betweenness.stream", {g, PropertyValue("many")}, "stoll", typeid(std::invalid_argument)},
        {"gds.closeness.stream", {}, "gds.closeness.stream expects (graphName)", typeid(std::runtime_error)},
        {"db.index.vector.queryNodes", {g, 5}, "db.index.vector.queryNodes expects (indexName, topK, queryVector)",
         typeid(std::runtime_error)},
        {"db.index.vector.queryNodes", {g, 5, PropertyValue(PropertyValue::Map{})},
         "queryVector argument must be a List of floats.", typeid(std::runtime_error)},
        {"db.index.vector.queryNodes", {g, 5, PropertyValue(PropertyValue::List{1.0, PropertyValue("x")})},
         "Vector index requires numeric values only", typeid(std::runtime_error)},
        {"db.index.vector.queryNodes", {g, PropertyValue("abc"), PropertyValue(PropertyValue::List{1.0})}, "stoll",
         typeid(std::invalid_argument)},
        {"db.index.vector.train", {}, "Usage: db.index.vector.train('index_name')", typeid(std::runtime_error)},
        {"db.index.vector.train", {g, g}, "Usage: db.index.vector.train('index_name')", typeid(std::runtime_error)},
        // Outside the engine a context may lack the components.
        {"dbms.showStats", {}, "dbms.showStats needs an open database", typeid(std::runtime_error)},
        {"gds.wcc.stream", {g}, "gds.wcc.stream needs an open database", typeid(std::runtime_error)},
    };
    // No component is set, so a factory that looked for the database first would report that
    // instead of the bad argument. With gds.wcc.stream, an empty list gives the usage message,
    // while the valid argument g gets as far as "needs an open database".
    const ProcedureContext empty;
    for (const auto& c : cases) {
        const auto* entry = ProcedureRegistry::instance().find(c.procedure);
        ASSERT_NE(entry, nullptr) << c.procedure;
        try {
            entry->factory(empty, c.arguments);
            // Reached only when the factory returns normally; it records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << c.procedure << " accepted its arguments; expected " << c.message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.procedure;
            // Through a reference to a polymorphic class, typeid gives the dynamic type, so the
            // match is exact: neither std::out_of_range nor a class derived from
            // std::invalid_argument would pass for std::invalid_argument.
            EXPECT_EQ(typeid(e), c.kind) << c.procedure << ": " << e.what();
        }
    }
}

// Null managers are enough here because the operators are only constructed and printed, never
// opened. The texts show a chosen part of the settings: the shortest path prints its two ids but
// not "both" or 15, and PageRank prints the graph name but not 20 or 0.85.
TEST(ProcedureCatalogue, OperatorsShowTheirSettingsInPlans) {
    namespace ops = query::execution::operators;
    std::vector<std::pair<std::unique_ptr<query::execution::PhysicalOperator>, std::string>> cases;
    cases.emplace_back(std::make_unique<ops::AlgoShortestPathOperator>(nullptr, 10, 20, "both", 15),
                       "AlgoShortestPath(10 -> 20)");
    cases.emplace_back(std::make_unique<ops::GdsDijkstraOperator>(nullptr, nullptr, "g", 3, 7), "GdsDijkstra(3 -> 7)");
    cases.emplace_back(std::make_unique<ops::GdsGraphProjectOperator>(nullptr, nullptr, "g", "P", "R", ""),
                       "GdsGraphProject('g')");
    cases.emplace_back(std::make_unique<ops::GdsGraphDropOperator>(nullptr, "g"), "GdsGraphDrop('g')");
    cases.emplace_back(std::make_unique<ops::GdsPageRankOperator>(nullptr, nullptr, "g", 20, 0.85),
                       "GdsPageRank('g')");
    cases.emplace_back(std::make_unique<ops::GdsWccOperator>(nullptr, nullptr, "g"), "GdsWCC('g')");
    cases.emplace_back(std::make_unique<ops::GdsBetweennessOperator>(nullptr, nullptr, "g", 0), "GdsBetweenness('g')");
    cases.emplace_back(std::make_unique<ops::GdsClosenessOperator>(nullptr, nullptr, "g"), "GdsCloseness('g')");
    cases.emplace_back(std::make_unique<ops::SetConfigOperator>(nullptr, nullptr, "query.timeout_ms", 5),
                       "SetConfig(query.timeout_ms)");
    // The key "k" is passed but does not appear in the text.
    cases.emplace_back(std::make_unique<ops::ListConfigOperator>(nullptr, nullptr, "k"), "ListConfig()");
    cases.emplace_back(std::make_unique<ops::ShowStatsOperator>(nullptr, nullptr, 0, 0), "ShowStats()");
    cases.emplace_back(std::make_unique<ops::ResetStatsOperator>(nullptr, nullptr), "ResetStats()");
    for (const auto& [op, text] : cases) EXPECT_EQ(op->toString(), text);
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ProcedureCalls : public ProcedureTest {};

TEST_F(ProcedureCalls, NamesAreCaseSensitiveAndCheckedAtConversion) {
    // The name differs from dbms.showStats only in the case of one letter. The prefix of the
    // message shows that the lookup fails while the physical plan is being made.
    EXPECT_EQ(errorOf("CALL dbms.showstats()"), "PhysicalPlanConverter: unknown procedure: dbms.showstats");
    const auto result = run("CALL dbms.listConfig(1, 2, 3)");  // arguments ignored
    EXPECT_EQ(result.columns, (std::vector<std::string>{"key", "value"}));
    EXPECT_TRUE(result.rows.empty());
}

TEST_F(ProcedureCalls, ArgumentsAreReadThroughTheirText) {
    // A, B and C form a cycle and D hangs off A without an outgoing edge. This uneven shape lets
    // PageRank scores change from one iteration to the next, which the comparison of 1 iteration
    // with the default relies on. All four nodes carry P, hence the nodeCount of 4 at the end.
    run("CREATE (a:P {name: 'A'}), (b:P {name: 'B'}), (c:P {name: 'C'}), (d:P {name: 'D'}), "
        "(a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), (a)-[:R]->(d)");
    run("CALL gds.graph.project('g', 'P', 'R')");
    struct Same {
        std::string call, equivalent;
    };
    // Both calls in a row must give equal scores. The first row fixes the defaults at 20
    // iterations and 0.85. Parsing stops at the first character that is not part of an integer, so
    // '2 rounds' and 2.9 both give 2. Wide values are cut to 32 bits: 4294967297 is 2^32 + 1 and
    // becomes 1, and 4294967298 becomes 2.
    const std::vector<Same> cases = {
        {"gds.pageRank.stream('g')", "gds.pageRank.stream('g', 20, 0.85)"},
        {"gds.pageRank.stream('g', 5)", "gds.pageRank.stream('g', 5, 0.85)"},
        {"gds.pageRank.stream('g', '2 rounds', '0.5')", "gds.pageRank.stream('g', 2, 0.5)"},
        {"gds.pageRank.stream('g', 2.9)", "gds.pageRank.stream('g', 2)"},
        {"gds.pageRank.stream('g', 4294967297)", "gds.pageRank.stream('g', 1)"},  // low 32 bits
        {"gds.betweenness.stream('g', 4294967298)", "gds.betweenness.stream('g', 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(named("CALL " + c.call, "score"), named("CALL " + c.equivalent, "score")) << c.call;
    }
    // Guards the equalities above: if the iteration count had no effect on the scores, those rows
    // would pass whatever number was read.
    EXPECT_NE(named("CALL gds.pageRank.stream('g', 1)", "score"), named("CALL gds.pageRank.stream('g')", "score"));
    // An integer name is the projection named by its digits.
    run("CALL gds.graph.project('5', 'P', 'R')");
    // The projection was stored under the text '5', and the integer 5 must find it; the returned
    // name is a string again.
    EXPECT_EQ(column(run("CALL gds.graph.drop(5)"), "name"), (std::vector<PropertyValue>{PropertyValue("5")}));
    // Arguments past the weight property are ignored.
    EXPECT_EQ(column(run("CALL gds.graph.project('x', 'P', 'R', '', 'extra')"), "nodeCount"),
              (std::vector<PropertyValue>{PropertyValue(int64_t{4})}));
}

// Calls the factories directly, so that the test controls open, next and close itself. One
// operator per case goes through two full rounds, which works only if opening it again resets what
// the first round left behind.
TEST_F(ProcedureCalls, OperatorsWorkAtTheFirstPullAndAgainAfterReopening) {
    run("CREATE (a:P {name: 'A'}), (b:P {name: 'B'}), (a)-[:R]->(b)");
    run("CALL gds.graph.project('g', 'P', 'R')");
    ProcedureContext context;
    context.dataManager = db->getStorage()->getDataManager();
    context.indexManager = engine->getIndexManager();
    // This has to be the engine's own projection manager, because the CALL above stored 'g' there
    // and the gds cases look it up by name.
    context.projectionManager = engine->getPlanner()->getProjectionManager();
    // The ids are passed as text, which the path procedures accept as long as it reads as a
    // number.
    const std::string a = std::to_string(idOf("A")), b = std::to_string(idOf("B"));
    struct Case {
        std::string procedure;
        Args arguments;
        size_t rows;
    };
    // With the single edge from A to B, each path has two rows, one per node, and the component
    // listing also has one row per node. The order matters for the configuration cases:
    // dbms.setConfig writes stats.enabled before dbms.getConfig reads it.
    const std::vector<Case> cases = {
        {"dbms.showStats", {}, 9},
        {"dbms.setConfig", {PropertyValue("stats.enabled"), 1}, 1},
        {"dbms.getConfig", {PropertyValue("stats.enabled")}, 1},
        {"algo.shortestPath", {PropertyValue(a), PropertyValue(b)}, 2},
        {"gds.wcc.stream", {PropertyValue("g")}, 2},
        {"gds.shortestPath.dijkstra.stream", {PropertyValue("g"), PropertyValue(a), PropertyValue(b)}, 2},
    };
    for (const auto& c : cases) {
        auto op = ProcedureRegistry::instance().find(c.procedure)->factory(context, c.arguments);
        for (int round = 0; round < 2; ++round) {
            op->open();
            const auto batch = op->next();
            // Ends the test on an empty pull, since the next line dereferences the batch.
            ASSERT_TRUE(batch.has_value()) << c.procedure << " round " << round;
            EXPECT_EQ(batch->size(), c.rows) << c.procedure;
            // The first pull must deliver the whole result in one batch, so the second one reports
            // the end.
            EXPECT_FALSE(op->next().has_value()) << c.procedure;
            op->close();
        }
    }
}

}  // namespace
}  // namespace graph::test
