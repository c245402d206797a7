/*
 * Checks how the C driver reads values through references: scalars, lists, maps, nodes, edges and
 * strings. The fixture opens the result of BEGIN, and hold adds a chosen value to that handle's
 * buffer and returns a reference to it, so a shape can be tested without a query that yields it.
 * The references depend on the handle's current row, so result is stepped just where a test wants
 * them stale or wants to show that a string outlives the step. Elements fetched from lists and
 * maps are references of the same kind, and strings belong to whichever handle the caller names.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/c_driver_fixture.hpp"
#include "api/c_result_registry.hpp"
#include "api/c_value_access.hpp"
#include "api/value_text.hpp"

namespace {

using qav::test::capture;
using qav::test::DriverTest;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

using qav::test::list;
using qav::test::map;

// Adds the prefix that the driver puts before its type errors, so the cases spell out just the
// part that differs.
Outcome mismatch(const std::string& text) { return {QAV_DRIVER_TYPE_MISMATCH, "type mismatch: " + text}; }
Outcome outOfRange(const std::string& text) { return {QAV_DRIVER_OUT_OF_RANGE, text}; }

// References into a live result handle (the answer of BEGIN) whose value
// buffer is given the shapes under test, including list forms that only
// parameters produce.
class ValueReference : public DriverTest {
protected:
    // The base set-up comes first because running BEGIN needs its open database. The result is
    // left before its first row.
    void SetUp() override {
        DriverTest::SetUp();
        result = run("BEGIN");
        ASSERT_NE(result, nullptr);
    }
    // The transaction is ended while the database is still open, so the base tear-down has to come
    // last. If the set-up failed, result is null, which the free function accepts.
    void TearDown() override {
        qav_driver_result_free(result);
        qav_driver_result_free(run("ROLLBACK"));
        DriverTest::TearDown();
    }

    // Appending returns the slot of the new value, and the reference is made from that slot and
    // the handle. Earlier references stay valid, as adding a value does not step the handle.
    qav_driver_value_ref_t hold(qav::Value value) {
        return qav::driver::makeValueRef(result, qav::driver::appendValueRefBuffer(result, std::move(value)));
    }

    qav_driver_result_t* result = nullptr;
};

// An integer is not read as a double or the other way round, even where the number would fit, and
// null is not read as false.
TEST_F(ValueReference, ScalarAccessorsConvertNothing) {
    const auto i = hold(int64_t{7});
    const auto d = hold(0.5);
    const auto n = hold(qav::Value{});
    int64_t iv = 0;
    double dv = 0;
    bool bv = false;
    const char* sv = nullptr;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_int64(&i, &iv, e); }), ok());
    EXPECT_EQ(iv, 7);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_double(&d, &dv, e); }), ok());
    EXPECT_EQ(dv, 0.5);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_double(&i, &dv, e); }),
              mismatch("expected double, got int64"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_int64(&d, &iv, e); }),
              mismatch("expected int64, got double"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_bool(&n, &bv, e); }),
              mismatch("expected bool, got null"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_string(nullptr, &i, &sv, e); }),
              mismatch("expected string, got int64"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_bool(&i, nullptr, e); }),
              invalid("value_out must not be null"));
    // The refused reads above were given these same variables, so unchanged values show that a
    // failure writes nothing.
    EXPECT_EQ(iv, 7);
    EXPECT_EQ(dv, 0.5) << "outputs are written only on success";
}

// A list can be stored as floats, as strings or as general values. All three report the same type
// and can be counted, but the typed accessors accept only a form that can hold the type asked for.
TEST_F(ValueReference, ListAccessorsReadEachListForm) {
    const auto floats = hold(std::vector<float>{0.5f, 2.0f});
    const auto strings = hold(std::vector<std::string>{"a", "b"});
    const auto values = hold(list({int64_t{1}, 2.5, true, std::string("s")}));
    // A list type with no list behind it. It cannot be counted, and since the error names the
    // value's type, the message reads as expected list, got list.
    const auto missing = hold(std::shared_ptr<qav::ValueList>{});
    const auto text = hold(std::string("t"));

    uint32_t count = 0;
    // The first entry spells out std::pair so that the element type can be deduced; the plain
    // braces after it then convert to that type.
    for (const auto& [ref, expected] : {std::pair{floats, 2u}, {strings, 2u}, {values, 4u}}) {
        EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_count(&ref, &count, e); }), ok());
        EXPECT_EQ(count, expected);
        EXPECT_EQ(qav_driver_value_ref_type(&ref), QAV_DRIVER_VALUE_LIST);
    }
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_count(&missing, &count, e); }),
              mismatch("expected list, got list"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_count(&text, &count, e); }),
              mismatch("expected list, got string"));

    double d = 0;
    int64_t i = 0;
    bool b = false;
    const char* s = nullptr;
    // The same odd message appears when the storage form does not fit, such as floats read as
    // int64. In the general list the form fits, so the element's own type is compared instead. The
    // index is checked before that: index 3 of the four values is a string and gives a mismatch,
    // index 4 is out of range.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"float widened", [&](auto e) { return qav_driver_value_ref_list_get_double(&floats, 1, &d, e); }, ok()},
        {"float past end", [&](auto e) { return qav_driver_value_ref_list_get_double(&floats, 2, &d, e); },
         outOfRange("list index is out of range")},
        {"floats as int64", [&](auto e) { return qav_driver_value_ref_list_get_int64(&floats, 0, &i, e); },
         mismatch("expected list, got list")},
        {"strings as double", [&](auto e) { return qav_driver_value_ref_list_get_double(&strings, 0, &d, e); },
         mismatch("expected list, got list")},
        {"string element", [&](auto e) { return qav_driver_value_ref_list_get_string(nullptr, &strings, 1, &s, e); },
         ok()},
        {"floats as strings", [&](auto e) { return qav_driver_value_ref_list_get_string(nullptr, &floats, 0, &s, e); },
         mismatch("expected list, got list")},
        {"int64 element", [&](auto e) { return qav_driver_value_ref_list_get_int64(&values, 0, &i, e); }, ok()},
        {"integer is no double", [&](auto e) { return qav_driver_value_ref_list_get_double(&values, 0, &d, e); },
         mismatch("expected double, got int64")},
        {"bool element", [&](auto e) { return qav_driver_value_ref_list_get_bool(&values, 2, &b, e); }, ok()},
        {"string is no bool", [&](auto e) { return qav_driver_value_ref_list_get_bool(&values, 3, &b, e); },
         mismatch("expected bool, got string")},
        {"index before type", [&](auto e) { return qav_driver_value_ref_list_get_bool(&values, 4, &b, e); },
         outOfRange("list index is out of range")},
        {"not a list", [&](auto e) { return qav_driver_value_ref_list_get_int64(&text, 0, &i, e); },
         mismatch("expected list, got string")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    // The results are checked after the whole table has run, so they also show that the later
    // failing cases did not overwrite them. The 2.0 is the second float widened to double.
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(b);
    EXPECT_STREQ(s, "b");
}

TEST_F(ValueReference, ElementReferencesAreCopiesThatGoStaleWithTheirSource) {
    const auto floats = hold(std::vector<float>{0.5f});
    const auto nested = hold(map({{"xs", list({std::string("deep")})}}));
    // Filled with nines so that both the successful fetch and the reset after the failing one can
    // be seen.
    qav_driver_value_ref_t element{9, 9, 9, 9};
    ASSERT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_get(&floats, 0, &element, e); }), ok());
    // An element of a float list becomes a double value of its own, since the driver's type for it
    // is double.
    EXPECT_EQ(qav_driver_value_ref_type(&element), QAV_DRIVER_VALUE_DOUBLE);
    double d = 0;
    EXPECT_EQ(qav_driver_value_ref_get_double(&element, &d, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_get(&floats, 1, &element, e); }),
              outOfRange("list index is out of range"));
    EXPECT_EQ(element.handle_id, 0u) << "a failure leaves the null reference";

    qav_driver_value_ref_t xs{}, deep{};
    // Goes down one level per call, from the map to its list to the string inside, and each step
    // starts from the reference the last one gave.
    ASSERT_EQ(capture([&](auto e) { return qav_driver_value_ref_map_get(&nested, "xs", &xs, e); }), ok());
    ASSERT_EQ(capture([&](auto e) { return qav_driver_value_ref_list_get(&xs, 0, &deep, e); }), ok());
    // The derived reference takes over its source's generation, so it cannot outlive the value it
    // was reached through.
    EXPECT_EQ(deep.generation, nested.generation);
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_value_ref_get_string(nullptr, &deep, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "deep");

    // Moving to the only row of BEGIN is enough to end all the references held so far.
    EXPECT_EQ(qav_driver_result_next(result, nullptr), QAV_DRIVER_ROW);
    const qav_driver_value_ref_t refs[] = {nested, xs, deep};
    // Two of the three are a map and a list, yet the string accessor calls them stale rather than
    // mismatched. Validity is checked before type.
    for (const auto& ref : refs) {
        EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_string(nullptr, &ref, &text, e); }),
                  invalid("value reference is stale"));
    }
}

TEST_F(ValueReference, MapAccessorsFindKeysExactly) {
    // k and K hold different types, so the two keys cannot be confused unnoticed. Reading K as a
    // double reports a bool, where the entry k would have reported an int64.
    const auto m = hold(map({{"k", int64_t{5}}, {"s", std::string("v")}, {"K", true}}));
    const auto notMap = hold(list({}));
    int64_t i = 0;
    uint32_t count = 0;
    const char* text = nullptr;
    // Unlike a wrong type, a missing key has a status of its own. When the key and the out-pointer
    // are both null the out-pointer is named, and map_key checks its key_out even before the
    // reference.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"count", [&](auto e) { return qav_driver_value_ref_map_count(&m, &count, e); }, ok()},
        {"int64", [&](auto e) { return qav_driver_value_ref_map_get_int64(&m, "k", &i, e); }, ok()},
        {"string", [&](auto e) { return qav_driver_value_ref_map_get_string(nullptr, &m, "s", &text, e); }, ok()},
        {"missing key", [&](auto e) { return qav_driver_value_ref_map_get_int64(&m, "x", &i, e); },
         {QAV_DRIVER_NOT_FOUND, "map key was not found"}},
        {"key case matters", [&](auto e) { return qav_driver_value_ref_map_get_int64(&m, "k ", &i, e); },
         {QAV_DRIVER_NOT_FOUND, "map key was not found"}},
        {"null key", [&](auto e) { return qav_driver_value_ref_map_get_int64(&m, nullptr, &i, e); },
         invalid("key must not be null")},
        {"out-pointer first", [&](auto e) { return qav_driver_value_ref_map_get_double(&m, nullptr, nullptr, e); },
         invalid("value_out must not be null")},
        {"entry mismatch", [&](auto e) {
             // Needs no starting value, because the call is expected to fail and d is not read
             // afterwards.
             double d;
             return qav_driver_value_ref_map_get_double(&m, "K", &d, e);
         },
         mismatch("expected double, got bool")},
        {"not a map", [&](auto e) { return qav_driver_value_ref_map_count(&notMap, &count, e); },
         mismatch("expected map, got list")},
        {"key out of range", [&](auto e) { return qav_driver_value_ref_map_key(nullptr, &m, 3, &text, e); },
         outOfRange("map key index is out of range")},
        {"key out first", [&](auto e) { return qav_driver_value_ref_map_key(nullptr, nullptr, 0, nullptr, e); },
         invalid("key_out must not be null")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(i, 5);
    // The failing map_key case was given the same variable, so finding v here shows that it left
    // the pointer alone.
    EXPECT_STREQ(text, "v");

    std::vector<std::string> keys;
    // Uses the count read by the first case above; the keys are copied into strings because text
    // is reused in each round.
    for (uint32_t k = 0; k < count; ++k) {
        ASSERT_EQ(qav_driver_value_ref_map_key(nullptr, &m, k, &text, nullptr), QAV_DRIVER_OK);
        keys.push_back(text);
    }
    // The order in which a map lists its keys is not part of the check, so they are sorted first.
    // Capital K sorts before k.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"K", "k", "s"}));
}

// A plain map counts as a node or edge when its __qav_driver_entity entry is the string node or
// edge. Other entries then supply the id, the labels or the end points, and those whose key starts
// with prop: become the properties.
TEST_F(ValueReference, EntityTaggedMapsReadAsNodesAndEdges) {
    const auto edge = hold(map({{"__qav_driver_entity", std::string("edge")},
                                {"id", int64_t{7}},
                                {"source", int64_t{1}},
                                {"target", int64_t{2}},
                                {"type", std::string("KNOWS")},
                                {"prop:since", int64_t{2020}}}));
    // Deliberately awkward: the id is text, both label and labels are given, lab resembles them
    // without being either, and one property is itself a tagged map.
    const auto node = hold(map({{"__qav_driver_entity", std::string("node")},
                                {"id", std::string("not an integer")},
                                {"label", std::string("A")},
                                {"labels", std::string("B")},
                                {"lab", std::string("short keys are ignored")},
                                {"prop:inner", map({{"__qav_driver_entity", std::string("node")}})},
                                {"prop:x", 0.5}}));
    // The tag is compared exactly, so a capital letter or a value that is not a string leaves an
    // ordinary map.
    const auto wrongCase = hold(map({{"__qav_driver_entity", std::string("Node")}}));
    const auto notText = hold(map({{"__qav_driver_entity", int64_t{1}}}));

    EXPECT_EQ(qav_driver_value_ref_type(&edge), QAV_DRIVER_VALUE_EDGE);
    EXPECT_EQ(qav_driver_value_ref_type(&node), QAV_DRIVER_VALUE_NODE);
    EXPECT_EQ(qav_driver_value_ref_type(&wrongCase), QAV_DRIVER_VALUE_MAP);
    EXPECT_EQ(qav_driver_value_ref_type(&notText), QAV_DRIVER_VALUE_MAP);

    // Starting at -1 keeps a field that was not written apart from one that was read as 0.
    int64_t id = -1, source = -1, target = -1;
    uint32_t count = 0;
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_value_ref_get_edge_id(&edge, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_get_edge_source_id(&edge, &source, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_get_edge_target_id(&edge, &target, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ((std::vector<int64_t>{id, source, target}), (std::vector<int64_t>{7, 1, 2}));
    EXPECT_EQ(qav_driver_value_ref_get_edge_type(nullptr, &edge, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "KNOWS");
    EXPECT_EQ(qav_driver_value_ref_get_entity_properties_json(nullptr, &edge, &text, nullptr), QAV_DRIVER_OK);
    // The prop: prefix is dropped from the key, and the tag, id and end points do not appear among
    // the properties.
    EXPECT_STREQ(text, "{\"since\":2020}");
    EXPECT_EQ(qav_driver_value_ref_map_count(&edge, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 6u) << "still a map for the map accessors";
    // The type function reports this value as an edge, but the error names the form in which it is
    // stored, so it says map.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_node_id(&edge, &id, e); }),
              mismatch("expected node, got map"));

    // id still holds 7 from the edge, so the 0 checked next must have been written by this call.
    EXPECT_EQ(qav_driver_value_ref_get_node_id(&node, &id, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(id, 0) << "an id of another type reads as 0";
    EXPECT_EQ(qav_driver_value_ref_get_node_label_count(&node, &count, nullptr), QAV_DRIVER_OK);
    // label and labels each add one label, A and B; the lab entry adds none.
    EXPECT_EQ(count, 2u);
    std::vector<std::string> labels;
    for (uint32_t k = 0; k < count; ++k) {
        ASSERT_EQ(qav_driver_value_ref_get_node_label(nullptr, &node, k, &text, nullptr), QAV_DRIVER_OK);
        labels.push_back(text);
    }
    // Sorted because the test does not rely on the order in which the two labels are found.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));
    // With two labels the valid indexes are 0 and 1, so 2 is the first that must be refused.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_node_label(nullptr, &node, 2, &text, e); }),
              outOfRange("node label index is out of range"));
    // The nested tagged map becomes a node, which the text writes as null.
    EXPECT_EQ(qav_driver_value_ref_get_entity_properties_json(nullptr, &node, &text, nullptr), QAV_DRIVER_OK);
    // Two orders are accepted, since the order of the properties in the text is not fixed.
    const std::string json = text;
    EXPECT_TRUE(json == "{\"inner\":null,\"x\":0.5}" || json == "{\"x\":0.5,\"inner\":null}") << json;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_entity_properties_json(nullptr, &wrongCase, &text, e); }),
              mismatch("expected node or edge, got map"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_edge_type(nullptr, &node, &text, e); }),
              mismatch("expected edge, got map"));
}

// Uses real node objects instead of tagged maps. One has just its single label set, the other has
// no label at all.
TEST_F(ValueReference, NodeLabelsFallBackToTheSingleLabel) {
    auto single = std::make_shared<qav::Node>();
    single->label = "Only";
    const auto withLabel = hold(single);
    const auto bare = hold(std::make_shared<qav::Node>());
    uint32_t count = 9;
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_value_ref_get_node_label_count(&withLabel, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qav_driver_value_ref_get_node_label(nullptr, &withLabel, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Only");
    EXPECT_EQ(qav_driver_value_ref_get_node_label_count(&bare, &count, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(count, 0u);
    // Without labels even index 0 is out of range, and no empty label is made up in its place.
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_node_label(nullptr, &bare, 0, &text, e); }),
              outOfRange("node label index is out of range"));
}

// The value belongs to result, but the call names other as the place to keep the string. Stepping
// each handle in turn shows which of the two decides how long the string lives.
TEST_F(ValueReference, StringsLiveInTheHandleGivenAsResult) {
    // Gives the test a second live handle, but also ends the transaction that the fixture opened.
    qav_driver_result_t* other = run("ROLLBACK");
    const auto s = hold(std::string("kept"));
    const char* text = nullptr;
    ASSERT_EQ(qav_driver_value_ref_get_string(other, &s, &text, nullptr), QAV_DRIVER_OK);
    // Stepping the reference's own handle does not touch the string ...
    EXPECT_EQ(qav_driver_result_next(result, nullptr), QAV_DRIVER_ROW);
    EXPECT_STREQ(text, "kept");
    // Looks inside the handle to confirm that the single string read so far was stored there.
    EXPECT_EQ(other->strings.size(), 1u);
    // ... stepping the handle that stored it releases it.
    EXPECT_EQ(qav_driver_result_next(other, nullptr), QAV_DRIVER_ROW);
    // Checks the container and not text, because the pointer must not be read once the string is
    // released.
    EXPECT_TRUE(other->strings.empty());
    qav_driver_result_free(other);
    // Opens a new transaction in place of the one ended above, so that the ROLLBACK in the
    // tear-down has something to end.
    qav_driver_result_free(run("BEGIN"));
}

}  // namespace
