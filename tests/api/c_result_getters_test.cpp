/*
 * Runs queries through the C driver and reads the answers back with its getters, checking values,
 * reported types and the errors for wrong types and positions. A result from run() stands before
 * its first row and must be advanced with qav_driver_result_next, while one from row() can be read
 * at once. Values are read either by column or through references that lead into lists and maps.
 * Text pointers are used before their result is freed. The last tests check that parameters keep
 * their types and that a result works after its database is closed.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/c_driver_fixture.hpp"

namespace {

using qav::test::capture;
using qav::test::DriverTest;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

// Adds the prefix that mismatch messages share: "expected int64, got null" is compared as "type
// mismatch: expected int64, got null". Range messages have no such prefix.
Outcome mismatch(const std::string& text) { return {QAV_DRIVER_TYPE_MISMATCH, "type mismatch: " + text}; }
Outcome outOfRange(const std::string& text) { return {QAV_DRIVER_OUT_OF_RANGE, text}; }

// The values are column positions and must follow the order of the RETURN items in kRow, from I =
// 0 to E = 8. A column added there also changes the count of 9 and the index 9 that the tests use
// as the first one out of range.
enum Column : uint32_t { I, D, S, B, N, L, LS, M, E };
// The list l mixes an integer and a double, so element types have to be checked one by one; ls
// holds only strings and e nothing.
constexpr const char* kRow =
    "RETURN 1 AS i, 2.5 AS d, 'x' AS s, true AS b, null AS n, [1, 2.5] AS l, ['a', 'b'] AS ls, {a: 1} AS m, "
    "[] AS e";

TEST_F(DriverTest, GettersReadOnlyTheirOwnTypes) {
    // Uses run and not row, because the first check needs the result before its first row.
    qav_driver_result_t* r = run(kRow);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(qav_driver_result_column_count(r), 9u);
    EXPECT_STREQ(qav_driver_result_column_name(r, LS), "ls");
    int64_t i = 0;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_int64(r, I, &i, e); }),
              mismatch("expected int64, got null"))
        << "before the first row every column is null";
    ASSERT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_ROW);

    const struct {
        Column column;
        qav_driver_value_type_t type;
    } types[] = {{I, QAV_DRIVER_VALUE_INT64}, {D, QAV_DRIVER_VALUE_DOUBLE}, {S, QAV_DRIVER_VALUE_STRING},
                 {B, QAV_DRIVER_VALUE_BOOL},  {N, QAV_DRIVER_VALUE_NULL},   {L, QAV_DRIVER_VALUE_LIST},
                 {LS, QAV_DRIVER_VALUE_LIST}, {M, QAV_DRIVER_VALUE_MAP},    {E, QAV_DRIVER_VALUE_LIST}};
    // A list of strings and an empty list report the same type as a mixed one.
    for (const auto& t : types) EXPECT_EQ(qav_driver_result_value_type(r, t.column), t.type) << t.column;
    // This function has no error output, so a column that does not exist reads as null; the
    // getters report the same index as out of range.
    EXPECT_EQ(qav_driver_result_value_type(r, 9), QAV_DRIVER_VALUE_NULL);

    double d = 0;
    bool b = false;
    const char* s = nullptr;
    uint32_t count = 0;
    // The order matters: the first four cases fill i, d, b and s, and the failing ones after them
    // aim at the same variables. Column getters do not convert, so integer 1 is refused as a
    // double. With both pointers null the message names value_out, which shows that the output is
    // checked before the handle.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"int64", [&](auto e) { return qav_driver_result_get_int64(r, I, &i, e); }, ok()},
        {"double", [&](auto e) { return qav_driver_result_get_double(r, D, &d, e); }, ok()},
        {"bool", [&](auto e) { return qav_driver_result_get_bool(r, B, &b, e); }, ok()},
        {"string", [&](auto e) { return qav_driver_result_get_string(r, S, &s, e); }, ok()},
        {"integer is no double", [&](auto e) { return qav_driver_result_get_double(r, I, &d, e); },
         mismatch("expected double, got int64")},
        {"double is no integer", [&](auto e) { return qav_driver_result_get_int64(r, D, &i, e); },
         mismatch("expected int64, got double")},
        {"null is no bool", [&](auto e) { return qav_driver_result_get_bool(r, N, &b, e); },
         mismatch("expected bool, got null")},
        {"map is no string", [&](auto e) { return qav_driver_result_get_string(r, M, &s, e); },
         mismatch("expected string, got map")},
        {"string is no list", [&](auto e) { return qav_driver_result_get_list_count(r, S, &count, e); },
         mismatch("expected list, got string")},
        {"string is no node", [&](auto e) { return qav_driver_result_get_node_id(r, S, &i, e); },
         mismatch("expected node, got string")},
        {"list is no edge", [&](auto e) { return qav_driver_result_get_edge_type(r, L, &s, e); },
         mismatch("expected edge, got list")},
        {"map has no properties text", [&](auto e) { return qav_driver_result_get_entity_properties_json(r, M, &s, e); },
         mismatch("expected node or edge, got map")},
        {"column out of range", [&](auto e) { return qav_driver_result_get_int64(r, 9, &i, e); },
         outOfRange("column index is out of range")},
        {"out-pointer before handle", [&](auto e) { return qav_driver_result_get_int64(nullptr, 0, nullptr, e); },
         invalid("value_out must not be null")},
        {"null handle", [&](auto e) { return qav_driver_result_get_int64(nullptr, 0, &i, e); },
         invalid("result must not be null")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    // Still the values of the successful cases. Had the refused read of column d written its 2.5
    // to i, this would no longer be 1.
    EXPECT_EQ(i, 1);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(b);
    EXPECT_STREQ(s, "x") << "failures leave the outputs alone";
    qav_driver_result_free(r);
}

TEST_F(DriverTest, ListGettersReadElementsByPosition) {
    qav_driver_result_t* r = row(kRow);
    ASSERT_NE(r, nullptr);
    double d = 0;
    int64_t i = 0;
    bool b = false;
    const char* s = nullptr;
    // Starts at 9 so that the 0 of the empty list must have been written by the call.
    uint32_t count = 9;
    EXPECT_EQ(qav_driver_result_get_list_count(r, E, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qav_driver_result_get_list_count(r, L, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 2u);

    // Kept apart from d, so that the converted integer and the true double are checked separately.
    double first = 0;
    // Unlike the column getter, the list getter for doubles accepts an integer element and gives
    // 1.0 for 1; the reverse, 2.5 as an integer, is refused. Indexes run from 0 to length - 1, so
    // 2 fails in a list of two and 0 fails in an empty one.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"integer read as double", [&](auto e) { return qav_driver_result_get_list_double(r, L, 0, &first, e); }, ok()},
        {"double", [&](auto e) { return qav_driver_result_get_list_double(r, L, 1, &d, e); }, ok()},
        {"integer", [&](auto e) { return qav_driver_result_get_list_int64(r, L, 0, &i, e); }, ok()},
        {"double is no integer", [&](auto e) { return qav_driver_result_get_list_int64(r, L, 1, &i, e); },
         mismatch("expected int64, got double")},
        {"index at length", [&](auto e) { return qav_driver_result_get_list_int64(r, L, 2, &i, e); },
         outOfRange("list index is out of range")},
        {"string element", [&](auto e) { return qav_driver_result_get_list_string(r, LS, 1, &s, e); }, ok()},
        {"string is no bool", [&](auto e) { return qav_driver_result_get_list_bool(r, LS, 0, &b, e); },
         mismatch("expected bool, got string")},
        {"empty list", [&](auto e) { return qav_driver_result_get_list_string(r, E, 0, &s, e); },
         outOfRange("list index is out of range")},
        {"scalar is no list", [&](auto e) { return qav_driver_result_get_list_double(r, D, 0, &d, e); },
         mismatch("expected list, got double")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    EXPECT_EQ(first, 1.0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(i, 1);
    EXPECT_STREQ(s, "b");
    EXPECT_EQ(qav_driver_result_get_list_value_type(r, L, 0), QAV_DRIVER_VALUE_INT64);
    EXPECT_EQ(qav_driver_result_get_list_value_type(r, L, 1), QAV_DRIVER_VALUE_DOUBLE);
    // An index past the end, a column that is no list and a null handle all read as null here, so
    // this answer alone does not prove that a null is stored.
    EXPECT_EQ(qav_driver_result_get_list_value_type(r, L, 2), QAV_DRIVER_VALUE_NULL);
    EXPECT_EQ(qav_driver_result_get_list_value_type(r, S, 0), QAV_DRIVER_VALUE_NULL);
    EXPECT_EQ(qav_driver_result_get_list_value_type(nullptr, L, 0), QAV_DRIVER_VALUE_NULL);
    qav_driver_result_free(r);
}

TEST_F(DriverTest, EntityColumnsGiveIdsNamesAndProperties) {
    qav_driver_result_free(
        run("CREATE (:Person:Admin {name: 'ann', score: 0.1})-[:KNOWS {w: 3.0}]->(:Thing {tags: [1, 2.5, 'x']})"));
    // This node has no relationship, so the pattern below must not match it; the DONE at the end
    // confirms that there is only one row.
    qav_driver_result_free(run("CREATE ()"));
    // Columns 0 to 2 hold the entities, 3 to 5 their ids as the query itself computes them. The
    // getters are compared with those, so the test assumes no particular numbering.
    qav_driver_result_t* r = row("MATCH (a:Person)-[k]->(b) RETURN a, k, b, id(a) AS ia, id(b) AS ib, id(k) AS ik");
    ASSERT_NE(r, nullptr);
    // The start values differ, so an id that was never written cannot equal an expected one by
    // accident.
    int64_t ia = -1, ib = -1, ik = -1, id = -2;
    ASSERT_EQ(qav_driver_result_get_int64(r, 3, &ia, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_result_get_int64(r, 4, &ib, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_result_get_int64(r, 5, &ik, nullptr), QAV_DRIVER_OK);

    EXPECT_EQ(qav_driver_result_get_node_id(r, 0, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ia);
    uint32_t count = 0;
    EXPECT_EQ(qav_driver_result_get_node_label_count(r, 0, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 2u);
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_result_get_node_label(r, 0, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Person");
    // Column 2 is the Thing node, whose single label has index 0, so 1 is the first invalid index.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_node_label(r, 2, 1, &text, e); }),
              outOfRange("node label index is out of range"));
    EXPECT_EQ(qav_driver_result_get_edge_id(r, 1, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ik);
    // The relationship was created from Person to Thing, so the source must be a and the target b.
    EXPECT_EQ(qav_driver_result_get_edge_source_id(r, 1, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ia);
    EXPECT_EQ(qav_driver_result_get_edge_target_id(r, 1, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ib);
    EXPECT_EQ(qav_driver_result_get_edge_type(r, 1, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "KNOWS");
    // A relationship has an id as well, but the node getter must not hand it out.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_node_id(r, 1, &id, e); }),
              mismatch("expected node, got edge"));

    EXPECT_EQ(qav_driver_result_get_entity_properties_json(r, 1, &text, nullptr), QAV_DRIVER_OK);
    // 3.0 stays a double in the text and is not shortened to 3.
    EXPECT_STREQ(text, "{\"w\":3.0}");
    EXPECT_EQ(qav_driver_result_get_entity_properties_json(r, 2, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "{\"tags\":[1,2.5,\"x\"]}") << "list properties keep their elements' types";
    EXPECT_EQ(qav_driver_result_get_entity_properties_json(r, 0, &text, nullptr), QAV_DRIVER_OK);
    // Copied, because the pointer is reused for the read through the reference and the two texts
    // are compared.
    const std::string json = text;
    // The order of the two properties is not fixed, so both are accepted.
    EXPECT_TRUE(json == "{\"name\":\"ann\",\"score\":0.1}" || json == "{\"score\":0.1,\"name\":\"ann\"}") << json;

    // The node read through a reference is the same node.
    qav_driver_value_ref_t ref{};
    ASSERT_EQ(qav_driver_result_get_value(r, 0, &ref, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_type(&ref), QAV_DRIVER_VALUE_NODE);
    EXPECT_EQ(qav_driver_value_ref_get_node_id(&ref, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ia);
    EXPECT_EQ(qav_driver_value_ref_get_entity_properties_json(r, &ref, &text, nullptr), QAV_DRIVER_OK);
    // Compares the characters, since one side is a std::string. The order must match this time, as
    // both texts come from the same node.
    EXPECT_EQ(text, json);
    EXPECT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_DONE);
    qav_driver_result_free(r);
}

TEST_F(DriverTest, ListsOfNodesAndRelationshipsReadAsEntities) {
    // There is only one relationship, so the query gives a single row although both nodes carry
    // the label P.
    qav_driver_result_free(run("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P:Q {name: 'b'})"));
    qav_driver_result_t* r = row(
        "MATCH (x:P)-[k]->(y) RETURN [x, y] AS nodes, {rel: k} AS m, id(x) AS ix, id(y) AS iy, id(k) AS ik");
    ASSERT_NE(r, nullptr);
    int64_t ix = -1, iy = -1, ik = -1, id = -2;
    ASSERT_EQ(qav_driver_result_get_int64(r, 2, &ix, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_result_get_int64(r, 3, &iy, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_result_get_int64(r, 4, &ik, nullptr), QAV_DRIVER_OK);

    uint32_t count = 0;
    ASSERT_EQ(qav_driver_result_get_list_count(r, 0, &count, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(qav_driver_result_get_list_value_type(r, 0, 1), QAV_DRIVER_VALUE_NODE);

    qav_driver_value_ref_t list{};
    ASSERT_EQ(qav_driver_result_get_value(r, 0, &list, nullptr), QAV_DRIVER_OK);
    qav_driver_value_ref_t second{};
    // Position 1 is y, the node with two labels. Had the call returned x, the id, the label count,
    // the label Q and the name below would all differ.
    ASSERT_EQ(qav_driver_value_ref_list_get(&list, 1, &second, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_type(&second), QAV_DRIVER_VALUE_NODE);
    EXPECT_EQ(qav_driver_value_ref_get_node_id(&second, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, iy);
    EXPECT_EQ(qav_driver_value_ref_get_node_label_count(&second, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 2u);
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_value_ref_get_node_label(r, &second, 1, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Q");
    EXPECT_EQ(qav_driver_value_ref_get_entity_properties_json(r, &second, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "{\"name\":\"b\"}");

    qav_driver_value_ref_t map{};
    ASSERT_EQ(qav_driver_result_get_value(r, 1, &map, nullptr), QAV_DRIVER_OK);
    qav_driver_value_ref_t rel{};
    // A relationship inside a map is reached by its key and then answers the same questions as one
    // in a column.
    ASSERT_EQ(qav_driver_value_ref_map_get(&map, "rel", &rel, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_type(&rel), QAV_DRIVER_VALUE_EDGE);
    EXPECT_EQ(qav_driver_value_ref_get_edge_id(&rel, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ik);
    EXPECT_EQ(qav_driver_value_ref_get_edge_source_id(&rel, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, ix);
    EXPECT_EQ(qav_driver_value_ref_get_edge_type(r, &rel, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "R");
    qav_driver_result_free(r);
}

TEST_F(DriverTest, ParametersArriveWithTheirTypes) {
    qav_driver_params_t* params = nullptr;
    ASSERT_EQ(qav_driver_params_create(&params, nullptr), QAV_DRIVER_OK);
    // Both look like numbers, so a conversion on the way would show: 007 would lose its zeros.
    const char* strings[] = {"007", "1e3"};
    const float floats[] = {0.5f};
    ASSERT_EQ(qav_driver_params_set_string_list(params, "s", strings, 2, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_float_list(params, "f", floats, 1, nullptr), QAV_DRIVER_OK);
    // The largest int64, 9223372036854775807, has no exact double; a detour through one would
    // round it up by 1.
    ASSERT_EQ(qav_driver_params_set_int64(params, "i", INT64_MAX, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_null(params, "n", nullptr), QAV_DRIVER_OK);
    qav_driver_result_t* r = row("RETURN $s AS s, $f AS f, $i AS i, $n AS n", params);
    // Freed before anything is read, so the result must not depend on the parameter set.
    qav_driver_params_free(params, nullptr);
    ASSERT_NE(r, nullptr);
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_result_get_list_string(r, 0, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "007") << "strings stay strings";
    double d = 0;
    EXPECT_EQ(qav_driver_result_get_list_double(r, 1, 0, &d, nullptr), QAV_DRIVER_OK);
    // Floats are read back through the getter for doubles; 0.5 is exact in both types, so plain
    // equality works.
    EXPECT_EQ(d, 0.5);
    int64_t i = 0;
    EXPECT_EQ(qav_driver_result_get_int64(r, 2, &i, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(i, INT64_MAX);
    EXPECT_EQ(qav_driver_result_value_type(r, 3), QAV_DRIVER_VALUE_NULL);
    qav_driver_result_free(r);
}

TEST_F(DriverTest, ResultsOutliveTheirDatabase) {
    qav_driver_result_free(run("CREATE (:Kept {name: 'k'})-[:LINK]->(:Kept)"));
    qav_driver_result_t* r = run("MATCH (a)-[k]->(b) RETURN a, k");
    ASSERT_NE(r, nullptr);
    // The query has run but no row has been fetched yet, so stepping, labels, relationship type
    // and properties all have to work without the open database.
    ASSERT_EQ(qav_driver_db_close(db, nullptr), QAV_DRIVER_OK);
    // Clears the fixture's handle, so that it does not keep pointing at a closed database.
    db = nullptr;
    ASSERT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_ROW);
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_result_get_node_label(r, 0, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Kept");
    EXPECT_EQ(qav_driver_result_get_edge_type(r, 1, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "LINK");
    EXPECT_EQ(qav_driver_result_get_entity_properties_json(r, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "{\"name\":\"k\"}");
    qav_driver_result_free(r);
}

}  // namespace
