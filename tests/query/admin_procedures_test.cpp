/*
 * Runs the dbms.* administration procedures and algo.shortestPath as Cypher statements and
 * compares their columns, rows and exact error texts with what callers may rely on. Most
 * statements go through the fixture's run or errorOf, while the transaction mode test builds and
 * executes its plans itself to set the mode. Settings, counters and the label index carry over
 * from one statement to the next within a test, so the order of calls matters: a refused call is
 * followed by a read that shows the store unchanged, and counter checks compare a reading before a
 * reset with one after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/procedure_fixture.hpp"

namespace graph::test {
namespace {

using Values = std::vector<PropertyValue>;

// Adds two helpers to the procedure fixture: one yields the error text of a statement under a
// chosen transaction mode, the other turns the statistics rows into a map that can be looked up by
// name.
class AdminProcedures : public ProcedureTest {
protected:
    // A statement run in the given transaction mode without a transaction.
    std::string errorInMode(const std::string& text, int32_t mode) const {
        // Building the plan and executing it both sit inside the try, so a refusal from either
        // step is returned as text. An empty string means the statement ran through, which is how
        // the mode table below marks an allowed call.
        try {
            query::QueryContext context;
            context.transactionMode = mode;
            engine->executePlan(engine->buildPlan(text, query::Language::Cypher), context);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // metric -> value of dbms.showStats, after checking the nine rows' order.
    std::map<std::string, PropertyValue> stats() const {
        const auto result = run("CALL dbms.showStats()");
        // The checks in this helper are EXPECT and not ASSERT, because a fatal assertion needs a
        // function returning void. After a mismatch the map is still returned and the calling test
        // goes on.
        EXPECT_EQ(result.columns, (std::vector<std::string>{"category", "metric", "value"}));
        const std::vector<std::string> order = {
            "cache/page_pool_hits", "cache/page_pool_misses", "cache/page_pool_hit_rate",
            "index/lookups",        "index/hits",             "index/hit_rate",
            "plan_cache/hits",      "plan_cache/misses",      "plan_cache/hit_rate",
        };
        const auto categories = column(result, "category");
        const auto metrics = column(result, "metric");
        const auto values = column(result, "value");
        std::vector<std::string> seen;
        std::map<std::string, PropertyValue> out;
        for (size_t i = 0; i < metrics.size(); ++i) {
            // The key joins category and metric, as in "index/hits". The metric alone would not
            // do: "hits" and "hit_rate" occur under both index and plan_cache, and the later row
            // would overwrite the earlier one.
            seen.push_back(categories[i].toString() + "/" + metrics[i].toString());
            out[seen.back()] = values[i];
        }
        EXPECT_EQ(seen, order);
        return out;
    }
};

TEST_F(AdminProcedures, SettingsAreStoredAndReadBackByExactKey) {
    EXPECT_TRUE(run("CALL dbms.listConfig()").rows.empty());
    const auto set = run("CALL dbms.setConfig('query.timeout_ms', 5000)");
    EXPECT_EQ(set.columns, (std::vector<std::string>{"key", "value", "status"}));
    ASSERT_EQ(set.rows.size(), 1u);
    EXPECT_EQ(column(set, "key"), Values{PropertyValue("query.timeout_ms")});
    EXPECT_EQ(column(set, "value"), Values{PropertyValue(int64_t{5000})});
    EXPECT_EQ(column(set, "status"), Values{PropertyValue("OK")});

    run("CALL dbms.setConfig('query.slow_log.enabled', true)");
    run("CALL dbms.setConfig('query.slow_log.threshold_ms', 250)");
    run("CALL dbms.setConfig('log.level', 'INFO')");
    run("CALL dbms.setConfig('stats.enabled', 0)");  // its reader takes integers too
    EXPECT_EQ(column(run("CALL dbms.getConfig('query.timeout_ms')"), "value"), Values{PropertyValue(int64_t{5000})});
    EXPECT_EQ(column(run("CALL dbms.getConfig('query.slow_log.enabled')"), "value"), Values{PropertyValue(true)});
    EXPECT_EQ(column(run("CALL dbms.getConfig('query.slow_log.threshold_ms')"), "value"),
              Values{PropertyValue(int64_t{250})});
    // Reading a setting that was never set gives no row and does not create one, so the list below
    // still holds just the five keys set above.
    EXPECT_TRUE(run("CALL dbms.getConfig('thread.pool.size')").rows.empty());
    EXPECT_EQ(run("CALL dbms.listConfig()").rows.size(), 5u);
}

TEST_F(AdminProcedures, ValuesThatWouldBeLostOrIgnoredAreRefused) {
    struct Case {
        std::string call, message;
    };
    // The key is a known setting in each row, since an unknown key would be refused before its
    // value is looked at.
    const std::vector<Case> cases = {
        {"dbms.setConfig('log.level', null)", "Cannot use null as a config value for 'log.level'"},
        {"dbms.setConfig('log.level', [1, 2])", "Cannot use LIST, MAP, or temporal types as a config value"},
        {"dbms.setConfig('log.level', {a: 1})", "Cannot use LIST, MAP, or temporal types as a config value"},
        {"dbms.setConfig('log.level', date('2024-01-02'))", "Cannot use LIST, MAP, or temporal types as a config value"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf("CALL " + c.call), c.message) << c.call;
    EXPECT_TRUE(run("CALL dbms.listConfig()").rows.empty());
}

// Each setting with a value its reader uses as given, and one it would read
// as something else (a default, 1, no limit) after answering "OK".
TEST_F(AdminProcedures, EverySettingTakesWhatItsReaderUsesAndRefusesTheRest) {
    // Wording shared by several rows below. The slow log threshold spells out its own text,
    // because its message carries no note that 0 means no limit.
    const std::string nonNegative = "an integer of 0 or more (0: no limit)";
    const std::string boolean = "true or false (or an integer, 0 for false)";
    const std::string pool = "an integer from 0 to 1024 (0: one thread per hardware thread)";
    struct Case {
        // The fields good and refused are Cypher literals pasted into the call, so strings bring
        // their own quotes. The other two are pieces of the error message: accepts describes the
        // valid values, and shown is the refused value as printed, with quotes and decimals kept
        // ('64', 2.0).
        std::string key, good, refused, accepts, shown;
    };
    // Ranges are probed at both ends: storage.precheck.threads takes 0 and 64 but refuses -1 and
    // 65, and thread.pool.size takes 1024 but refuses 1025. Other rows give the wrong type, such
    // as the text '64' or the double 2.0 where an integer is wanted.
    const std::vector<Case> cases = {
        {"log.level", "'debug'", "'LOUD'", "'INFO' or 'DEBUG', in any letter case", "'LOUD'"},
        {"log.level", "'INFO'", "5", "'INFO' or 'DEBUG', in any letter case", "5"},
        {"query.max_memory_mb", "64", "-5", nonNegative, "-5"},
        {"query.max_memory_mb", "0", "'64'", nonNegative, "'64'"},
        {"query.max_var_length_depth", "3", "-1", nonNegative, "-1"},
        {"query.slow_log.enabled", "true", "'yes'", boolean, "'yes'"},
        {"query.slow_log.threshold_ms", "250", "-1", "an integer of 0 or more", "-1"},
        {"query.timeout_ms", "-1", "'5000'", "an integer (0 or less: no limit)", "'5000'"},
        {"query.timeout_ms", "5000", "2.5", "an integer (0 or less: no limit)", "2.5"},
        {"stats.enabled", "0", "'no'", boolean, "'no'"},
        {"storage.compaction.enabled", "false", "1.0", boolean, "1.0"},
        {"storage.precheck.threads", "0", "-1", "an integer from 0 to 64 (0: none)", "-1"},
        {"storage.precheck.threads", "64", "65", "an integer from 0 to 64 (0: none)", "65"},
        {"thread.pool.size", "0", "-3", pool, "-3"},
        {"thread.pool.size", "1024", "1025", pool, "1025"},
        {"thread.pool.size", "4", "2.0", pool, "2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.refused);
        const auto set = run("CALL dbms.setConfig('" + c.key + "', " + c.good + ")");
        ASSERT_EQ(column(set, "status"), Values{PropertyValue("OK")});
        // Read between the accepted and the refused call, so the last check can show that a
        // refusal leaves the earlier value in place. For thread.pool.size, 1024 must survive the
        // attempt to store 1025.
        const Values stored = column(run("CALL dbms.getConfig('" + c.key + "')"), "value");
        EXPECT_EQ(errorOf("CALL dbms.setConfig('" + c.key + "', " + c.refused + ")"),
                  "The setting '" + c.key + "' takes " + c.accepts + ", not " + c.shown + ".");
        EXPECT_EQ(column(run("CALL dbms.getConfig('" + c.key + "')"), "value"), stored) << "nothing stored";
    }
}

// Nothing reads a key that is not a setting: stored, it would answer "OK"
// and change nothing; read, no row would look like a setting never set.
TEST_F(AdminProcedures, UnknownSettingsAreRefusedWithTheKnownOnes) {
    const std::string known =
        ". The known settings are: log.level, query.max_memory_mb, query.max_var_length_depth, "
        "query.slow_log.enabled, query.slow_log.threshold_ms, query.timeout_ms, stats.enabled, "
        "storage.compaction.enabled, storage.precheck.threads, thread.pool.size.";
    // One valid setting goes in first, so the count of 1 further down shows both that it stayed
    // and that none of the refused keys was added.
    run("CALL dbms.setConfig('query.timeout_ms', 5000)");
    // Keys match exactly: a misspelling, another letter case, a trailing space and an empty key
    // are all refused, for writing and for reading alike.
    for (const std::string key : {"query.timeuot_ms", "QUERY.TIMEOUT_MS", "query.timeout_ms ", "nosuch", ""}) {
        EXPECT_EQ(errorOf("CALL dbms.setConfig('" + key + "', 60000)"), "Unknown setting '" + key + "'" + known);
        EXPECT_EQ(errorOf("CALL dbms.getConfig('" + key + "')"), "Unknown setting '" + key + "'" + known);
    }
    // The key is checked before the value.
    EXPECT_EQ(errorOf("CALL dbms.setConfig('my.key', null)"), "Unknown setting 'my.key'" + known);
    EXPECT_EQ(run("CALL dbms.listConfig()").rows.size(), 1u);
    // A known setting never set is no error: it has its default.
    EXPECT_TRUE(run("CALL dbms.getConfig('thread.pool.size')").rows.empty());
}

TEST_F(AdminProcedures, StatisticsShowNineRowsAndResetAllButThePlanCache) {
    run(FIXTURE);
    run("CALL dbms.createLabelIndex()");
    run("MATCH (n:Person) RETURN n");
    // Not const, because the lookups below use operator[], which a const map does not offer; the
    // later reading is const and uses at().
    auto before = stats();
    EXPECT_GE(before["plan_cache/misses"].get<int64_t>(), 1);  // its own lookup at least
    EXPECT_GT(before["index/lookups"].get<int64_t>(), 0);
    // The cast makes the division below a floating-point one. With 3 hits in 4 lookups the rate is
    // 0.75, where integer division would give 0.
    const double lookups = static_cast<double>(before["index/lookups"].get<int64_t>());
    EXPECT_DOUBLE_EQ(before["index/hit_rate"].get<double>(), before["index/hits"].get<int64_t>() / lookups);

    EXPECT_EQ(column(run("CALL dbms.resetStats()"), "result"), Values{PropertyValue("Statistics reset")});
    const auto after = stats();
    EXPECT_EQ(after.at("index/lookups"), PropertyValue(int64_t{0}));
    EXPECT_EQ(after.at("index/hits"), PropertyValue(int64_t{0}));
    // With no lookups the rate is reported as 0.0, not as the result of dividing by zero.
    EXPECT_EQ(after.at("index/hit_rate"), PropertyValue(0.0));
    // Two more lookups of the plan cache since the first read, none lost.
    EXPECT_EQ(after.at("plan_cache/hits").get<int64_t>() + after.at("plan_cache/misses").get<int64_t>(),
              before["plan_cache/hits"].get<int64_t>() + before["plan_cache/misses"].get<int64_t>() + 2);
}

TEST_F(AdminProcedures, ResetEmptiesThePageCacheAndIndexGroups) {
    run(FIXTURE);
    run("CALL dbms.createLabelIndex()");
    run("MATCH (n:Person) RETURN n");
    auto before = stats();
    // Fatal, because the final comparison asks for a smaller total than this one, and nothing
    // could be smaller than zero.
    ASSERT_GT(before["cache/page_pool_hits"].get<int64_t>() + before["cache/page_pool_misses"].get<int64_t>(), 0);
    run("CALL dbms.resetStats()");
    const auto fresh = stats();
    for (const std::string metric : {"index/lookups", "index/hits"}) {
        EXPECT_EQ(fresh.at(metric), PropertyValue(int64_t{0})) << metric;
    }
    EXPECT_EQ(fresh.at("index/hit_rate"), PropertyValue(0.0));
    // The page cache counts only what the two statements since the reset read.
    EXPECT_LT(fresh.at("cache/page_pool_hits").get<int64_t>() + fresh.at("cache/page_pool_misses").get<int64_t>(),
              before["cache/page_pool_hits"].get<int64_t>() + before["cache/page_pool_misses"].get<int64_t>());
}

TEST_F(AdminProcedures, LabelIndexIsCreatedAndDroppedOnce) {
    EXPECT_EQ(column(run("CALL dbms.createLabelIndex()"), "result"), Values{PropertyValue("Index created")});
    // A repeated create answers with a row and not an error, whereas a repeated drop returns no
    // row at all. Each call depends on the state the one before it left.
    EXPECT_EQ(column(run("CALL dbms.createLabelIndex()"), "result"), Values{PropertyValue("Failed or Exists")});
    EXPECT_EQ(column(run("CALL dbms.dropLabelIndex()"), "result"), Values{PropertyValue("Index dropped")});
    EXPECT_TRUE(run("CALL dbms.dropLabelIndex()").rows.empty());
}

TEST_F(AdminProcedures, TransactionModesRefuseWhatTheFlagsSay) {
    struct Case {
        std::string call;
        int32_t mode;
        std::string message;
    };
    const std::string readOnly = "Read-only transaction cannot execute write queries";
    // Mode 2 is read-only and mode 1 read-write, as the messages show. Creating the index in mode
    // 2 gives the read-only message, not the schema one. Storing a setting counts as a write but
    // not as a schema change, so mode 1 allows it.
    const std::vector<Case> cases = {
        {"dbms.setConfig('stats.enabled', 1)", 2, readOnly},
        {"dbms.resetStats()", 2, readOnly},
        {"dbms.createLabelIndex()", 2, readOnly},
        {"dbms.createLabelIndex()", 1, "Read-write transaction cannot execute schema-modifying queries"},
        {"dbms.dropLabelIndex()", 1, "Read-write transaction cannot execute schema-modifying queries"},
        {"dbms.showStats()", 2, ""},
        {"dbms.listConfig()", 2, ""},
        {"dbms.getConfig('stats.enabled')", 2, ""},
        {"dbms.setConfig('stats.enabled', 1)", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(errorInMode("CALL " + c.call, c.mode), c.message) << c.call << " " << c.mode;
}

TEST_F(AdminProcedures, ShortestPathIgnoresDirectionWithinItsDepth) {
    // Both relationships point at B, so getting from A to C means following the second one
    // backwards and crossing two types. D has no relationships and serves as the unreachable node.
    run("CREATE (a:P {name: 'A'}), (b:P {name: 'B'}), (c:P {name: 'C'}), (d:P {name: 'D'}), "
        "(a)-[:R]->(b), (c)-[:S]->(b)");
    const std::string a = std::to_string(idOf("A")), c = std::to_string(idOf("C")), d = std::to_string(idOf("D"));
    struct Case {
        std::string arguments;
        std::vector<std::string> path;
    };
    // The optional third argument limits the number of relationships: A to C needs two, so 2 finds
    // the path and 1 finds nothing. A node to itself is a path of one row, but only if the node
    // exists.
    const std::vector<Case> cases = {
        {a + ", " + c, {"A", "B", "C"}},
        {"'" + a + "', '" + c + " end'", {"A", "B", "C"}},  // texts read as their leading number
        {a + ", " + c + ", 2", {"A", "B", "C"}},
        {a + ", " + c + ", 1", {}},
        {d + ", " + d, {"D"}},
        {a + ", " + d, {}},
        {"99999, 99999", {}},  // no node: no phantom row
    };
    for (const auto& k : cases) {
        const auto result = run("CALL algo.shortestPath(" + k.arguments + ")");
        EXPECT_EQ(result.columns, (std::vector<std::string>{"step", "node", "path_length"}));
        // Fatal, so that the loop below never indexes past the rows returned.
        ASSERT_EQ(result.rows.size(), k.path.size()) << k.arguments;
        for (size_t i = 0; i < k.path.size(); ++i) {
            const auto& row = result.rows[i];
            EXPECT_EQ(row.at("step").asValue(), PropertyValue(static_cast<int64_t>(i)));
            EXPECT_EQ(row.at("node").asNode().getProperties().at("name"), PropertyValue(k.path[i]));
            // The path length counts nodes, not relationships, and is repeated on each row: A, B,
            // C gives steps 0, 1 and 2, each with length 3.
            EXPECT_EQ(row.at("path_length").asValue(), PropertyValue(static_cast<int64_t>(k.path.size())));
        }
    }
}

}  // namespace
}  // namespace graph::test
