/*
 * Checks that queries answered through index and id lookups give the same rows as the same queries
 * run on a plan without lookups. The fixture loads a small graph whose ids differ in kind, builds
 * two indexes, and runs a query either as usual or with the optimizer's rules and the lookups
 * taken away. The comparison tests take both results as sorted text, so plan order does not
 * matter. Other tests read EXPLAIN and PROFILE output, because equal rows alone would not show
 * that a lookup was used. The rest cover changes inside transactions, missing parameters, string
 * prefixes and edges created between nodes that were looked up.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "narrow_rows.hpp"
#include "query/optimizer/optimizer.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/plan_cache.hpp"
#include "query/query_planner.hpp"

namespace graph::test {
namespace {

// Persons whose id is an integer, the same number as a double, a string, a
// list, or missing; a second label; edges between some of them.
constexpr const char* kData =
    "CREATE (a:Person {id: 1, name: 'A'}), (b:Person {id: 1.0, name: 'B'}), (c:Person {id: '1', name: 'C'}), "
    "(d:Person:Admin {id: 2, name: 'D'}), (e:Person {id: [1], name: 'E'}), (f:Person {name: 'F'}), "
    "(g:Admin {id: 3, name: 'G'}), (h:Person {id: true, name: 'H'}), (i:Person {id: 2.5, name: 'I'}), "
    "(a)-[:KNOWS {w: 1}]->(b), (a)-[:KNOWS {w: 2.0}]->(d), (b)-[:KNOWS]->(c), (d)-[:KNOWS]->(a), "
    "(f)-[:KNOWS]->(g), (c)-[:LIKES]->(a)";

// Each test starts from the nodes and edges of kData. The helpers are const although plainRows
// changes the engine for a while: it reaches the planner and the cache through the engine pointer
// and puts both back in order before it returns.
class LookupRowsTest : public EngineTest {
protected:
    void SetUp() override {
        run(kData);
        // The nodes exist before the indexes do, so these statements have to take in what is
        // already stored. Tests that write later rely on the same indexes being kept up to date.
        // Only Person has indexes here, so a condition on an Admin or on a node without a label
        // exercises a different path.
        run("CREATE INDEX ON :Person(id)");
        run("CREATE INDEX ON :Person(name)");
    }
    // The switch belongs to the converter class and not to this engine, so it could outlast the
    // fixture. If a query throws inside plainRows before lookups are turned on again, this call
    // keeps the next test from running without them.
    void TearDown() override { query::PhysicalPlanConverter::setLookups(true); }

    // The rows in byte order of their text: plans may order rows differently.
    std::vector<std::string> sortedRows(const std::string& text, const Params& params) const {
        // Each value in the row text is followed by a bar, so a row whose only column is 'A' reads
        // "A|". Expected rows in the tests below are written in that form.
        std::vector<std::string> rows = rowsWithProperties(run(text, params));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The rows of the plan as built, unoptimized, run without lookups.
    std::vector<std::string> plainRows(const std::string& text, const Params& params) const {
        // This must be a reference to the optimizer's own list: emptying it is what makes the next
        // plan come out unoptimized. The rules are owned by unique pointers, so they are moved
        // aside and moved back, never copied.
        auto& rules = engine->getPlanner()->getOptimizer()->rules;
        std::vector<std::unique_ptr<query::optimizer::OptimizerRule>> kept = std::move(rules);
        rules.clear();
        // A plan cached for the same text by an earlier sortedRows call would bring its lookups
        // along, and the comparison would then check the optimized plan against itself.
        engine->getPlanCache().clear();
        query::PhysicalPlanConverter::setLookups(false);
        std::vector<std::string> rows = sortedRows(text, params);
        query::PhysicalPlanConverter::setLookups(true);
        rules = std::move(kept);
        // The plan just built has no lookups. Left in the cache, it could answer the next ordinary
        // run of this text and hide a wrong lookup, so it is dropped once the rules are back.
        engine->getPlanCache().clear();
        return rows;
    }

    // Returns one line for each operator, its name and its details joined by a space, with the
    // root of the plan first. Indentation in the operator name shows the depth. Parameters may be
    // left out, since EXPLAIN prints $v by name and needs no value for it.
    std::vector<std::string> explain(const std::string& text, const Params& params = {}) const {
        std::vector<std::string> lines;
        const query::QueryResult result = run("EXPLAIN " + text, params);
        for (const auto& row : result.rows) {
            lines.push_back(row.at("operator").asValue().toString() + " " + row.at("details").asValue().toString());
        }
        return lines;
    }

    static bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
};

TEST_F(LookupRowsTest, RowsEqualThoseOfThePlainPlan) {
    const PropertyValue::List mixed{PropertyValue(int64_t{1}), PropertyValue(2.5), PropertyValue("1")};
    const PropertyValue::List one{PropertyValue(int64_t{1})};
    const PropertyValue::List withNull{PropertyValue(int64_t{2}), PropertyValue()};
    // Each map drives one or two lookups. The first should pair A with D. The second has s as 1.0
    // and d as the string "1", so it should pair B with C and not touch A. The third has a null s,
    // and the fourth has no s at all, so reading r.s must cope with an absent key as well as a
    // null one.
    const PropertyValue::List rows{PropertyValue(PropertyValue::Map{{"s", int64_t{1}}, {"d", int64_t{2}}}),
                                   PropertyValue(PropertyValue::Map{{"s", 1.0}, {"d", "1"}}),
                                   PropertyValue(PropertyValue::Map{{"s", PropertyValue()}, {"d", int64_t{3}}}),
                                   PropertyValue(PropertyValue::Map{{"d", true}})};
    // The first five values look alike but differ in kind, and each is the id of a different node:
    // A, B, C, E and H. Null stands for an absent key, and 3 is the id of G, which is an Admin but
    // no Person, so an index on Person must not return it.
    const std::vector<PropertyValue> values{PropertyValue(int64_t{1}), PropertyValue(1.0), PropertyValue("1"),
                                            PropertyValue(PropertyValue::List{PropertyValue(int64_t{1})}),
                                            PropertyValue(true), PropertyValue(), PropertyValue(int64_t{3})};
    const char* const byValue[] = {
        "MATCH (p:Person) WHERE p.id = $v RETURN p.name AS n",
        "MATCH (p:Person {id: $v}) RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.id = $v RETURN p.id AS n",
        "MATCH (p:Person {id: $v}) RETURN p.id AS n, count(*) AS c",
        "MATCH (p) WHERE p.id = $v RETURN p.name AS n",
        "MATCH (p:Admin) WHERE p.id = $v RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.id = $v AND p.name <> 'A' RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.id = $v OR p.name = 'F' RETURN p.name AS n",
        "MATCH (p:Person) WHERE NOT p.id = $v RETURN p.name AS n",
        "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = $v RETURN a.name AS a, b.name AS b",
        "MATCH (a:Person)-[k:KNOWS]->(b) WHERE a.id = $v AND b.name > 'A' AND k.w = 1 RETURN b.name AS b",
        "MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) WHERE a.id = $v RETURN count(DISTINCT c) AS c",
        "MATCH (a)-[:KNOWS]->(b) WHERE b.id = $v RETURN a.name AS a",
        "MATCH (p) WHERE id(p) = $v RETURN p.name AS n",
        "UNWIND [[$v, 4]] AS l MATCH (p:Person) WHERE id(p) IN l RETURN p.name AS n",
        "UNWIND [[$v]] AS l MATCH (p:Person) WHERE p.id IN l RETURN p.name AS n",
        "UNWIND [$v] AS x MATCH (p:Person {id: x}) RETURN p.name AS n",
        "UNWIND [$v] AS x MATCH (p:Person) WHERE p.id = x RETURN p.name AS n",
        "UNWIND [$v] AS x MATCH (p) WHERE id(p) = x RETURN p.name AS n",
        "OPTIONAL MATCH (p:Person) WHERE p.id = $v RETURN p.name AS n",
    };
    for (const char* text : byValue) {
        // All 20 queries run with all 7 values, which makes 140 comparisons. The two calls may be
        // evaluated in either order, because plainRows restores the rules and clears the cache
        // before it returns.
        for (const PropertyValue& v : values) {
            const Params params{{"v", v}};
            EXPECT_EQ(sortedRows(text, params), plainRows(text, params)) << text << " with " << v.toString();
        }
    }
    // These cases need literals, lists or maps instead of one value: ranges, joins between two
    // properties, and lookups of nodes and relationships by id. UNWIND gives a row for each
    // element, so the 4 that appears twice must be looked up and returned twice, while 99, -1, 'x'
    // and null must pass through the lookup without an error.
    const std::pair<const char*, Params> others[] = {
        {"MATCH (p:Person) WHERE p.id = 1 RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.id = 1.0 RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.id IN [1, 2.5, '1'] RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.id IN $l RETURN p.name AS n", {{"l", mixed}}},
        {"MATCH (p:Person) WHERE p.id IN $l RETURN p.name AS n", {{"l", withNull}}},
        {"MATCH (p:Person) WHERE p.id IN $l RETURN p.name AS n", {{"l", PropertyValue::List{PropertyValue(one)}}}},
        {"MATCH (p:Person) WHERE p.id > 1 RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.id < 2 RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.id >= 1 AND p.id < 2.5 RETURN p.name AS n", {}},
        {"MATCH (p:Person) WHERE p.name >= 'B' AND p.name < 'E' RETURN p.name AS n", {}},
        {"MATCH (a:Person), (b:Person) WHERE a.id = b.id RETURN a.name AS a, b.name AS b", {}},
        {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id = a.id + 1 RETURN a.name AS a", {}},
        {"UNWIND $rows AS r MATCH (a:Person {id: r.s}) RETURN a.name AS a", {{"rows", rows}}},
        {"UNWIND $rows AS r MATCH (a:Person) WHERE a.id = r.s RETURN a.name AS a", {{"rows", rows}}},
        {"UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) RETURN a.name AS a, b.name AS b",
         {{"rows", rows}}},
        {"UNWIND $rows AS r MATCH (a:Person), (b) WHERE a.id = r.s AND b.id = r.d RETURN a.name AS a, b.name AS b",
         {{"rows", rows}}},
        {"UNWIND $rows AS r WITH r, [r.s, r.d] AS l MATCH (a:Person) WHERE a.id IN l RETURN a.name AS a",
         {{"rows", rows}}},
        {"UNWIND [1, 4, 4, 99, -1, 2.0, 'x', null] AS i MATCH (p) WHERE id(p) = i RETURN p.name AS n", {}},
        {"UNWIND [[1, 2], [], null] AS l MATCH (p) WHERE id(p) IN l RETURN p.name AS n", {}},
        {"MATCH (x:Person {name: 'A'}) WITH x MATCH (y) WHERE id(y) = id(x) RETURN y.name AS n", {}},
        {"MATCH (a)-[r]->(b) WHERE id(r) = 2 RETURN a.name AS a, b.name AS b", {}},
        {"MATCH (a)<-[r]-(b) WHERE id(r) IN [1, 3, 99, null] RETURN a.name AS a, b.name AS b", {}},
        {"MATCH (a)-[r]-(b) WHERE id(r) = 4 RETURN a.name AS a, b.name AS b", {}},
        {"MATCH (a:Admin)-[r:KNOWS]->(b) WHERE id(r) = $v RETURN b.name AS b", {{"v", int64_t{4}}}},
        {"MATCH (a)-[r:LIKES]->(b) WHERE id(r) = 4 RETURN b.name AS b", {}},
    };
    for (const auto& [text, params] : others) {
        EXPECT_EQ(sortedRows(text, params), plainRows(text, params)) << text;
    }
}

// Rows that the plain plan gives, checked by hand, where the lookups could
// go wrong: mixed numbers, strings ordered after numbers, missing keys.
TEST_F(LookupRowsTest, StrictEqualityAndCrossKindOrderHold) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"MATCH (p:Person) WHERE p.id = 1 RETURN p.name AS n", {"A|"}},
        {"MATCH (p:Person) WHERE p.id = 1.0 RETURN p.name AS n", {"B|"}},
        {"MATCH (p:Person) WHERE p.id > 2 RETURN p.name AS n", {"C|", "E|", "I|"}},
        {"MATCH (p:Person) WHERE p.id IN [null] RETURN p.name AS n", {"F|"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(sortedRows(text, {}), expected) << text;
    }
}

// A lookup by a parameter answers its condition from the index alone, so
// the index must give what the transaction itself changed, before and after
// its commit, and forget what it rolled back.
TEST_F(LookupRowsTest, LookupsByParameterSeeTheirTransactionsChanges) {
    // Builds and executes the plan directly instead of going through run, because the context has
    // to carry its own transactionMode. Every query passed in must return a column called n, the
    // writing ones included, since that column is what is read back. The names are sorted so that
    // the result can be compared with a fixed list.
    auto names = [&](const std::string& text, const Params& params) {
        query::QueryContext context;
        context.transactionMode = 1;
        context.parameters = params;
        std::vector<std::string> found;
        for (const PropertyValue& v : column(engine->executePlan(engine->buildPlan(text), context), "n")) {
            found.push_back(v.toString());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::string byPattern = "MATCH (p:Person {id: $v}) RETURN p.name AS n";
    const std::string byWhere = "MATCH (p:Person) WHERE p.id = $v RETURN p.name AS n";
    using Names = std::vector<std::string>;
    // The state after the four writes below. A moved from 1 to 7, so 1 finds nothing. D lost its
    // id and the new node N took 2, so an index that kept the old entry would return D as well. C
    // went from the string "1" to "x". B and H were not touched and show that 1.0 and true still
    // find their own nodes.
    const std::pair<PropertyValue, Names> expected[] = {
        {PropertyValue(int64_t{1}), {}},     {PropertyValue(int64_t{7}), {"A"}}, {PropertyValue(int64_t{2}), {"N"}},
        {PropertyValue("x"), {"C"}},         {PropertyValue("1"), {}},           {PropertyValue(1.0), {"B"}},
        {PropertyValue(true), {"H"}},
    };
    auto check = [&](const char* when) {
        for (const auto& [v, want] : expected) {
            EXPECT_EQ(names(byPattern, {{"v", v}}), want) << when << ", " << byPattern << " with " << v.toString();
            EXPECT_EQ(names(byWhere, {{"v", v}}), want) << when << ", " << byWhere << " with " << v.toString();
        }
    };
    {
        // The writes find their nodes through the same kind of lookup that is being tested. Their
        // order matters in one place: D gives up the id 2 before N is created with it. The first
        // check runs before the commit, so the index has to answer with changes that are not
        // committed yet.
        Transaction txn = db->beginTransaction();
        names("MATCH (p:Person {id: $v}) SET p.id = $w RETURN p.name AS n", {{"v", int64_t{1}}, {"w", int64_t{7}}});
        names("MATCH (p:Person) WHERE p.id = $v REMOVE p.id RETURN p.name AS n", {{"v", int64_t{2}}});
        names("MATCH (p:Person {id: $v}) SET p.id = 'x' RETURN p.name AS n", {{"v", "1"}});
        names("CREATE (p:Person {id: 2, name: 'N'}) RETURN p.name AS n", {});
        check("inside the transaction");
        txn.commit();
    }
    check("after the commit");
    {
        // N moves from 2 to 8 and is found under 8 while the transaction is open. After the
        // rollback 8 must find nothing, and the last check expects N under 2 again, so the index
        // must both drop the new entry and bring back the old one.
        Transaction txn = db->beginTransaction();
        names("MATCH (p:Person {id: $v}) SET p.id = 8 RETURN p.name AS n", {{"v", int64_t{2}}});
        EXPECT_EQ(names(byWhere, {{"v", int64_t{8}}}), Names{"N"});
        txn.rollback();
    }
    EXPECT_EQ(names(byWhere, {{"v", int64_t{8}}}), Names{});
    check("after a rollback");
}

// The lookup reads a bare parameter where it is held; one that is missing
// still fails as evaluation reports it, and one given later is read afresh.
TEST_F(LookupRowsTest, ALookupByAMissingParameterFailsAndALaterOneIsRead) {
    for (const std::string text : {"MATCH (p:Person) WHERE p.id = $id RETURN p.name AS name",
                                   "MATCH (p:Person {name: $id}) RETURN p.name AS name"}) {
        SCOPED_TRACE(text);
        // The second round repeats the same text, so a plan kept from the first attempt must
        // report the missing parameter too. Another parameter is passed, so the failure is about
        // the name $id and not about an empty set of parameters.
        for (int round = 0; round < 2; ++round) {
            try {
                run(text, {{"other", PropertyValue(int64_t{1})}});
                ADD_FAILURE() << "a missing parameter was not reported";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Missing query parameter: $id");
            }
        }
        // Only the second query contains "name:" with the colon. That query needs a string key and
        // the first an integer one, and both keys lead to D, so one expectation serves both.
        const bool byName = text.find("name:") != std::string::npos;
        const PropertyValue key = byName ? PropertyValue("D") : PropertyValue(int64_t{2});
        const query::QueryResult found = run(text, {{"id", key}});
        ASSERT_EQ(found.rows.size(), 1u);
        EXPECT_EQ(found.rows[0].at("name").asValue(), PropertyValue("D"));
    }
}

TEST_F(LookupRowsTest, ExplainShowsTheLookupsThatRun) {
    // A parameter is shown by its name and a literal by its value, as in id = $v and name=A. The
    // query without a condition is the counterexample: it has nothing to look up and must show a
    // full scan.
    const std::pair<const char*, const char*> cases[] = {
        {"MATCH (p:Person) WHERE p.id = $v RETURN p.name AS n", "IndexScan(Person, id = $v)"},
        {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = $v RETURN count(b) AS c", "IndexScan(Person, id = $v)"},
        {"MATCH (p:Person) WHERE p.id IN $v RETURN p.name AS n", "IndexScan(Person, id IN $v)"},
        {"MATCH (p:Person) WHERE p.name = 'A' RETURN p.id AS n", "IndexScan(Person, name=A)"},
        {"MATCH (p) WHERE id(p) = $v RETURN p.name AS n", "IdLookup(id = $v)"},
        {"UNWIND $v AS r MATCH (a:Person {id: r.s}) RETURN a.name AS a", "IndexLookupJoin(a by r.s)"},
        {"CALL gds.pageRank.stream('g') YIELD nodeId, score MATCH (p) WHERE id(p) = nodeId RETURN p.name, score",
         "IdLookup(id = nodeId)"},
        {"MATCH (p:Person) RETURN p.name AS n", "NodeScan(p:Person) [FullScan]"},
        {"MATCH (a)-[r]->(b) WHERE id(r) = $v RETURN b", "IdLookup(ends of relationship id = $v)"},
    };
    for (const auto& [text, part] : cases) {
        const std::vector<std::string> lines = explain(text);
        EXPECT_TRUE(anyContains(lines, part)) << text << " lacks " << part;
    }
    // The optimized plan: the condition on a moved to its scan, below the hop.
    const std::vector<std::string> lines = explain("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = $v RETURN b");
    // The plan is printed from the root down, so the last line is the scan and the one before it
    // is what sits directly on top. Searching backwards from position 0 matches only at the start
    // of the line, which fixes the indentation at exactly four spaces before Filter.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("    Filter", 0), 0u) << lines[lines.size() - 2];
}

// STARTS WITH on an indexed key reads the index's range of strings that
// begin with the prefix, and gives the rows of the scan: for prefixes at
// either end of the keys, beyond them, of bytes past ASCII and of 0xFF
// bytes, and for prefixes that other kinds' texts begin with (123 STARTS
// WITH '12' holds), which the scan answers.
TEST_F(LookupRowsTest, PrefixSearchesReadTheIndexAndGiveTheScansRows) {
    // Several literals are split in two, as in "\xFF" "b", because a hex escape takes in every hex
    // digit that follows and would swallow the letter. No byte is greater than 0xFF, so the range
    // for a prefix ending in it cannot be closed by raising that byte: strings starting with a,
    // 0xFF end just before "b", and a prefix made of 0xFF alone has no upper end.
    const std::vector<std::string> names = {
        "p1",   "p12",          "p123",     "p1234", "p124",       "p2",    "q",   "\xC3\xA9", "\xC3\xA9" "a",
        "\xC3\xAA", "\xE6\x97\xA5\xE6\x9C\xAC", "a\xFF", "a\xFF\xFF", "a\xFF" "b", "b",     "\xFF", "\xFF\xFF",
        "tom",  "true",         "nancy",    "info",  "Paris",      "PT",    "P9"};
    for (const std::string& name : names) run("CREATE (:Person {name: $n})", {{"n", name}});
    // The Admin shares the name p12 but must not appear among the Person rows. The other names are
    // not strings, yet their text can begin with one of the prefixes, as 123, 1234 and 12.5 do
    // with "12". The products with 1e308 overflow to infinity while the query runs; a literal that
    // large would be refused when the query is read.
    run("CREATE (:Admin {name: 'p12'}), (:Person {name: 123}), (:Person {name: 1234}), (:Person {name: 12.5}), "
        "(:Person {name: true}), (:Person {name: [1, 2]}), (:Person {name: {a: 1}}), "
        "(:Person {name: duration('P1D')}), (:Person {name: duration('PT2H')}), (:Person {name: date('2020-01-02')}), "
        "(:Person {name: -7}), (:Person {name: 1e308 * 10}), (:Person {name: -1e308 * 10})");
    const std::string byParameter = "MATCH (p:Person) WHERE p.name STARTS WITH $v RETURN p.name AS n";
    // Besides strings the list holds null, numbers, a boolean and a list as the prefix itself. For
    // these the lookup must agree with the scan as well, whatever the scan makes of them.
    const std::vector<PropertyValue> prefixes = {
        PropertyValue(""),      PropertyValue("p1"),   PropertyValue("p12"),       PropertyValue("p123"),
        PropertyValue("p9"),    PropertyValue("zzz"),  PropertyValue("\xC3"),      PropertyValue("\xC3\xA9"),
        PropertyValue("\xE6\x97"), PropertyValue("a\xFF"), PropertyValue("\xFF"),      PropertyValue("\xFF\xFF\xFF"),
        PropertyValue("12"),    PropertyValue("t"),    PropertyValue("["),         PropertyValue("{"),
        PropertyValue("P"),     PropertyValue("2020"), PropertyValue("-"),         PropertyValue(),
        PropertyValue("tom"),   PropertyValue("t"),    PropertyValue("tru"),       PropertyValue("nancy"),
        PropertyValue("na"),    PropertyValue("in"),   PropertyValue("info"),      PropertyValue("Paris"),
        PropertyValue("Pa"),    PropertyValue("P"),    PropertyValue("P1"),        PropertyValue("PT"),
        PropertyValue(int64_t{12}), PropertyValue(1.5), PropertyValue(true),
        PropertyValue(PropertyValue::List{PropertyValue("p")}),
    };
    for (const PropertyValue& v : prefixes) {
        const Params params{{"v", v}};
        EXPECT_EQ(sortedRows(byParameter, params), plainRows(byParameter, params)) << v.toString();
    }
    const char* const literals[] = {
        "MATCH (p:Person) WHERE p.name STARTS WITH 'p12' RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name STARTS WITH '' RETURN count(p) AS c",
        "MATCH (p:Person) WHERE p.name STARTS WITH 'q' AND p.name <> 'q' RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name STARTS WITH '\xC3\xA9' RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name STARTS WITH null RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name STARTS WITH 12 RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name = 'p1' AND p.name STARTS WITH 'p' RETURN p.name AS n",
        "MATCH (p:Person) WHERE p.name STARTS WITH 'p1' RETURN count(p) AS c",
    };
    for (const char* text : literals) {
        EXPECT_EQ(sortedRows(text, {}), plainRows(text, {})) << text;
    }
    // The order looks odd because the rows are sorted with their closing bar, which comes after
    // the digits in byte order: "p1234|" sorts before "p123|", and "p12|" comes last. This fixed
    // list also guards against both plans being wrong in the same way.
    EXPECT_EQ(sortedRows(byParameter, {{"v", "p12"}}), (std::vector<std::string>{"p1234|", "p123|", "p124|", "p12|"}));

    const std::pair<std::string, const char*> plans[] = {
        {byParameter, "RangeScan(Person, name STARTS WITH $v)"},
        {"MATCH (p:Person) WHERE p.name STARTS WITH 'p123' RETURN count(p) AS c",
         "RangeScan(Person, name STARTS WITH 'p123')"},
        // An equality of the same index finds fewer nodes and goes first.
        {"MATCH (p:Person) WHERE p.name STARTS WITH 'p' AND p.name = $v RETURN p", "IndexScan(Person, name = $v)"},
    };
    for (const auto& [text, part] : plans) {
        EXPECT_TRUE(anyContains(explain(text), part)) << text << " lacks " << part;
    }
}

// Edges between looked-up nodes: the plan lists the one write that happens,
// and running it adds the edges and no node.
TEST_F(LookupRowsTest, ExplainOfEdgesBetweenBoundNodesListsOnlyTheEdgeWrite) {
    const std::string text =
        "UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.d}) CREATE (a)-[:KNOWS]->(b)";
    // The first row joins D to A. The second asks for a node with id 9, which does not exist, so
    // its MATCH gives nothing and no edge is created for it.
    const Params params{{"rows", PropertyValue::List{PropertyValue(PropertyValue::Map{{"s", 2}, {"d", 1}}),
                                                     PropertyValue(PropertyValue::Map{{"s", 1}, {"d", 9}})}}};
    const std::vector<std::string> lines = explain(text, params);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "CreateEdge CreateEdge(__anon_0:KNOWS)");
    EXPECT_FALSE(anyContains(lines, "CreateNode")) << lines.size();

    const auto count = [&](const char* query) { return column(run(query), "c").at(0).get<int64_t>(); };
    // The counts are taken before the query runs and compared afterwards. D already knows A in the
    // data, so the edge count goes from 1 to 2: CREATE adds a parallel edge and does not reuse the
    // existing one.
    const int64_t nodes = count("MATCH (n) RETURN count(n) AS c");
    const int64_t edges = count("MATCH (:Person {id: 2})-[k:KNOWS]->(:Person {id: 1}) RETURN count(k) AS c");
    run(text, params);
    EXPECT_EQ(count("MATCH (n) RETURN count(n) AS c"), nodes);
    EXPECT_EQ(count("MATCH (:Person {id: 2})-[k:KNOWS]->(:Person {id: 1}) RETURN count(k) AS c"), edges + 1);
}

TEST_F(LookupRowsTest, ProfileRunsTheLookupAndNamesIt) {
    const query::QueryResult result =
        run("PROFILE MATCH (p:Person) WHERE p.id = $v RETURN p.name AS n", {{"v", int64_t{2}}});
    bool indexPhase = false;
    bool fullPhase = false;
    std::vector<std::string> names;
    // PROFILE returns its measurements and the query's own rows in one result, and a row need not
    // have both columns. Hence each column is searched for and tested before it is read. The
    // phases must show an index scan and no full or label scan, and the rows must still give D,
    // the only Person with id 2.
    for (const auto& row : result.rows) {
        const auto phase = row.find("phase");
        if (phase != row.end() && phase->second.isValue()) {
            indexPhase = indexPhase || phase->second.asValue() == PropertyValue("scan.IndexScan");
            fullPhase = fullPhase || phase->second.asValue() == PropertyValue("scan.FullScan") ||
                        phase->second.asValue() == PropertyValue("scan.LabelScan");
        }
        const auto n = row.find("n");
        if (n != row.end() && n->second.isValue() && !n->second.asValue().isNull()) {
            names.push_back(n->second.asValue().toString());
        }
    }
    EXPECT_TRUE(indexPhase);
    EXPECT_FALSE(fullPhase);
    EXPECT_EQ(names, std::vector<std::string>{"D"});
}

}  // namespace
}  // namespace graph::test
