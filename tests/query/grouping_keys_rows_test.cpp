/*
 * Runs grouping queries through the engine and checks which rows fall into one group, how many
 * each group counts and, for value keys, the order in which the groups come out. The result cells
 * are turned into text that carries their kind, so integer 1 and double 1.0 stay distinguishable
 * in a comparison. The first test holds hand-written groups for each kind of value, the second
 * groups by nodes and relationships of the shared fixture data, and the third works out its
 * expected groups from generated rows. The tests pass their values as a parameter and unwind it,
 * so the order of the list is the order of the rows.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"

namespace graph::test {
namespace {

using L = PropertyValue::List;
using M = PropertyValue::Map;

// Adds one helper to the engine fixture, which lets value cells and entity cells be compared as
// plain strings. Entities are told apart by id alone, so two nodes with equal properties still
// give different texts.
class GroupingKeysRowsTest : public EngineTest {
protected:
    // The cell of column name as "KIND:text|", or a node or relationship by id.
    static std::string cellText(const query::QueryResult& result, size_t row, const std::string& name) {
        const auto& cell = result.rows[row].at(name);
        if (cell.isNode()) return "node:" + std::to_string(cell.asNode().getId()) + "|";
        if (cell.isEdge()) return "edge:" + std::to_string(cell.asEdge().getId()) + "|";
        return rowText({cell.asValue()});
    }
};

// Rows are grouped by every kind of key the way values compare under
// grouping, each group once in order of first appearance, its key exactly
// as its first row gave it.
TEST_F(GroupingKeysRowsTest, KeysOfEveryKindGroupAsValues) {
    const double nan = std::nan("");
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t highest = std::numeric_limits<int64_t>::max();
    const std::string longText(300, 'x');
    struct Case {
        const char* name;
        bool pairs;  // each value a [k, l] pair grouped on both
        L values;
        // Per group in output order: the value giving its key, its row count.
        std::vector<std::pair<size_t, int64_t>> groups;
    };
    // A group names the index in values of its first row. In the first case integer 1 stands at 0
    // and 2, giving {0, 2}, while 1.0 at 1 is a group of its own, {1, 1}. Both zeros of kind
    // double share {5, 2}, whose key must read as the -0.0 at index 5, and integer 0 stays apart
    // as {7, 1}. The counts of a case add up to the length of its values, which is a quick check
    // when adding one.
    const std::vector<Case> cases = {
        {"integers and doubles of equal value",
         false,
         {1, 1.0, 1, 2.0, 2, -0.0, 0.0, 0, nan, nan},
         {{0, 2}, {1, 1}, {3, 1}, {4, 1}, {5, 2}, {7, 1}, {8, 2}}},
        {"integers at the ends of the range and of varint lengths",
         false,
         {lowest, highest, -1, 0, 1, -1, lowest, 63, 64, -64, -65, highest},
         {{0, 2}, {1, 2}, {2, 2}, {3, 1}, {4, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}},
        {"strings with shared prefixes, zero bytes and of many kilobytes",
         false,
         {"ab", "abc", std::string("ab\0", 3), std::string("ab\0c", 4), "a", "", "ab", std::string(1, '\0'), "",
          longText, longText + "y", longText, std::string("ab\0", 3), std::string(5000, 'z'), std::string(4097, 'z'),
          std::string(5000, 'z'), std::string(4096, 'z'), std::string(4096, 'z')},
         {{0, 2}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 2}, {7, 1}, {9, 2}, {10, 1}, {13, 2}, {14, 1}, {16, 2}}},
        {"null, booleans and look-alike text apart",
         false,
         {PropertyValue(), false, true, 0, "", "null", "false", PropertyValue(), false, L{}},
         {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {9, 1}}},
        {"lists by their elements",
         false,
         {L{1}, L{1.0}, L{1, L{2}}, L{}, L{PropertyValue()}, L{1}, L{1, L{2}}, L{-0.0}, L{0.0}, L{nan}, L{nan},
          L{"a", "b"}, L{"ab"}},
         {{0, 2}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {7, 2}, {9, 2}, {11, 1}, {12, 1}}},
        {"maps by their entries",
         false,
         {M{{"a", 1}, {"b", 2}}, M{{"b", 2}, {"a", 1}}, M{{"a", 1}}, M{{"a", 1.0}}, M{}, M{{"a", PropertyValue()}},
          M{}, M{{"a", L{1}}}, M{{"a", L{1}}}},
         {{0, 2}, {2, 1}, {3, 1}, {4, 2}, {5, 1}, {7, 2}}},
        {"several keys, each compared on its own",
         true,
         {L{"a|b", "c"}, L{"a", "b|c"}, L{1, "x"}, L{"1", "x"}, L{1.0, "x"}, L{1, "x"}, L{PropertyValue(), PropertyValue()},
          L{PropertyValue(), PropertyValue()}, L{"", ""}, L{L{1}, M{{"k", 2}}}, L{L{1}, M{{"k", 2}}}, L{L{1}, M{{"k", 2.0}}}},
         {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {6, 2}, {8, 1}, {9, 2}, {11, 1}}},
    };
    for (const Case& c : cases) {
        // Both texts name their columns k and c, and the paired one adds l. The first two pairs,
        // "a|b" with "c" and "a" with "b|c", would read the same if joined by a bar, yet must form
        // two groups.
        const char* text = c.pairs ? "UNWIND $values AS v RETURN v[0] AS k, v[1] AS l, count(*) AS c"
                                   : "UNWIND $values AS v RETURN v AS k, count(*) AS c";
        const query::QueryResult result = run(text, {{"values", PropertyValue(c.values)}});
        EXPECT_EQ(result.rows.size(), c.groups.size()) << c.name;
        // The loop below indexes rows by group, so a wrong number of rows ends this case here,
        // while the later cases still run.
        if (result.rows.size() != c.groups.size()) continue;
        for (size_t r = 0; r < c.groups.size(); ++r) {
            const PropertyValue& first = c.values[c.groups[r].first];
            if (c.pairs) {
                const L& pair = first.get<L>();
                // Each cell's text ends in a bar, so the texts of k and l put together equal the
                // text of a row holding both.
                EXPECT_EQ(cellText(result, r, "k") + cellText(result, r, "l"), rowText({pair[0], pair[1]}))
                    << c.name << " row " << r;
            } else {
                EXPECT_EQ(cellText(result, r, "k"), rowText({first})) << c.name << " row " << r;
            }
            EXPECT_EQ(result.rows[r].at("c").asValue(), PropertyValue(c.groups[r].second)) << c.name << " row " << r;
        }
    }
}

// Nodes and relationships as keys group by entity, alone and beside values.
TEST_F(GroupingKeysRowsTest, NodesAndRelationshipsAsKeys) {
    run(FIXTURE);
    const query::QueryResult ids = run("MATCH (n) RETURN n.name AS name, id(n) AS id");
    std::map<std::string, int64_t> idOf;
    for (size_t r = 0; r < ids.rows.size(); ++r)
        idOf[ids.rows[r].at("name").asValue().get<std::string>()] = ids.rows[r].at("id").asValue().get<int64_t>();
    // Builds the same text as cellText does for a node, so it can stand as an expected map key.
    const auto node = [&](const char* name) { return "node:" + std::to_string(idOf.at(name)) + "|"; };

    // Ann's two relationships and Bob's one, by start node.
    std::map<std::string, std::string> byStart;
    const query::QueryResult starts = run("MATCH (a)-[r]->(b) RETURN a AS a, count(*) AS c, collect(b.name) AS far");
    // The map makes the check independent of row order. If Ann were split into two groups of one,
    // the later would overwrite the earlier and leave 1 instead of 2.
    for (size_t r = 0; r < starts.rows.size(); ++r)
        byStart[cellText(starts, r, "a")] = cellText(starts, r, "c");
    EXPECT_EQ(byStart, (std::map<std::string, std::string>{{node("Ann"), "INTEGER:2|"}, {node("Bob"), "INTEGER:1|"}}));

    // Every relationship its own group, beside its type as a value key.
    const query::QueryResult edges = run("MATCH (a)-[r]->(b) RETURN r AS r, type(r) AS t, count(*) AS c");
    ASSERT_EQ(edges.rows.size(), 3u);
    // Each row must count one relationship, so counting rows per type counts relationships. KNOWS
    // has to appear in two rows, as equal types must not merge different relationships.
    std::map<std::string, int64_t> perType;
    for (size_t r = 0; r < edges.rows.size(); ++r) {
        EXPECT_TRUE(edges.rows[r].at("r").isEdge());
        EXPECT_EQ(cellText(edges, r, "c"), "INTEGER:1|");
        ++perType[edges.rows[r].at("t").asValue().get<std::string>()];
    }
    EXPECT_EQ(perType, (std::map<std::string, int64_t>{{"KNOWS", 2}, {"LIVES_IN", 1}}));

    // A node beside a value key.
    std::map<std::string, std::string> withAge;
    // The age follows from the node, so adding it as a key must not split any group: Ann keeps her
    // two rows and Bob his one.
    const query::QueryResult mixed = run("MATCH (a)-[]->(b) RETURN a AS a, a.age AS age, count(*) AS c");
    for (size_t r = 0; r < mixed.rows.size(); ++r)
        withAge[cellText(mixed, r, "a")] = cellText(mixed, r, "age") + cellText(mixed, r, "c");
    EXPECT_EQ(withAge, (std::map<std::string, std::string>{{node("Ann"), "INTEGER:30|INTEGER:2|"},
                                                           {node("Bob"), "INTEGER:25|INTEGER:1|"}}));
}

// Thousands of groups across several chunks, string keys of every length
// mixed with integers: first-appearance order and counts as a plain map
// over the rows gives them, the same on a second run.
TEST_F(GroupingKeysRowsTest, ManyGroupsOfMixedKeysInOrderOfFirstAppearance) {
    L values;
    std::vector<PropertyValue> order;
    std::map<std::string, std::pair<size_t, int64_t>> seen;  // text -> (place, rows)
    for (int64_t i = 0; i < 7000; ++i) {
        // 7919 and 3000 share no factor, so the first 3000 rows give 3000 different k in scattered
        // order and then the sequence repeats. Of the 7000 rows, the first 1000 keys get three
        // each and the other 2000 get two.
        const int64_t k = (i * 7919) % 3000;
        // Even k stay integers and odd k become strings of 2 to 403 characters. For i = 1, k is
        // 1919, giving 319 x and then "1919"; the digits at the end keep strings with equal
        // padding different.
        PropertyValue v = k % 2 == 0 ? PropertyValue(k) : PropertyValue(std::string(static_cast<size_t>(k % 400), 'x') +
                                                                         std::to_string(k));
        // An existing entry is left as it is, so the count below grows from 0 for new and repeated
        // keys alike.
        auto [it, fresh] = seen.try_emplace(rowText({v}), order.size(), 0);
        // The copy has to be taken before v is moved into values below.
        if (fresh) order.push_back(v);
        ++it->second.second;
        values.push_back(std::move(v));
    }
    for (int pass = 0; pass < 2; ++pass) {
        const query::QueryResult result =
            run("UNWIND $values AS v RETURN v AS k, count(*) AS c", {{"values", PropertyValue(values)}});
        ASSERT_EQ(result.rows.size(), order.size());
        for (size_t r = 0; r < order.size(); ++r) {
            const std::string key = rowText({order[r]});
            // Stops at the first key out of place, since one shift would make thousands of later
            // rows fail too.
            ASSERT_EQ(cellText(result, r, "k"), key) << "row " << r;
            EXPECT_EQ(result.rows[r].at("c").asValue(), PropertyValue(seen.at(key).second)) << "row " << r;
        }
    }
}

}  // namespace
}  // namespace graph::test
