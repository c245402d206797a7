/*
 * Checks the C driver functions that create values and fill lists and maps, without any database.
 * The fixture remembers the handles it makes and frees them when the test object goes, so the
 * tests themselves free nothing. Contents are compared as short text in which i7 is an integer,
 * d0.5 a double and 's' a string, so a changed type shows as clearly as a changed number. The
 * tests cover refused calls, deep copies, a container put into itself and the scalar creators.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/c_driver_fixture.hpp"
#include "api/c_handles.hpp"
#include "api/value_text.hpp"

namespace {

using qav::test::capture;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

// Value handles freed at the end of a test.
class ValueBuilder : public ::testing::Test {
protected:
    // Being a destructor, this also runs when an ASSERT ends a test early. The order of freeing
    // does not matter, because containers hold copies and not the handles put into them.
    ~ValueBuilder() override {
        for (auto* v : made) qav_driver_value_free(v, nullptr);
    }
    qav_driver_value_t* list() { return keep(qav_driver_value_list_create); }
    qav_driver_value_t* map() { return keep(qav_driver_value_map_create); }
    // Takes the create function itself, as list and map creation share one signature. A failed
    // creation leaves v null; it is still stored, which does no harm since freeing null is
    // accepted.
    qav_driver_value_t* keep(qav_driver_status_t (*create)(qav_driver_value_t**, qav_driver_error_t**)) {
        qav_driver_value_t* v = nullptr;
        EXPECT_EQ(create(&v, nullptr), QAV_DRIVER_OK);
        made.push_back(v);
        return v;
    }
    // Reads the value inside the handle directly, so the check does not depend on the driver's own
    // accessors.
    static std::string text(const qav_driver_value_t* v) { return qav::test::text(v->value); }

    std::vector<qav_driver_value_t*> made;
};

// Runs every refused call against the same list and map, so one final look at both shows whether
// any of them left a trace.
TEST_F(ValueBuilder, ChecksArgumentsInOrderAndChangesNothingOnFailure) {
    qav_driver_value_t* l = list();
    qav_driver_value_t* m = map();
    qav_driver_value_t* out = reinterpret_cast<qav_driver_value_t*>(0x2);
    // Where two arguments are wrong, the message shows the order: text and key are checked before
    // the container, and a null container before its kind. A value of the wrong kind is a type
    // mismatch, not an invalid argument.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"create without out", [](auto e) { return qav_driver_value_int64_create(1, nullptr, e); },
         invalid("value_out must not be null")},
        {"string create without text", [&](auto e) { return qav_driver_value_string_create(nullptr, &out, e); },
         invalid("value must not be null")},
        {"append to null list", [](auto e) { return qav_driver_value_list_append_int64(nullptr, 1, e); },
         invalid("list must not be null")},
        {"append to a map", [&](auto e) { return qav_driver_value_list_append_int64(m, 1, e); },
         {QAV_DRIVER_TYPE_MISMATCH, "value is not a list"}},
        {"null text before null list", [](auto e) { return qav_driver_value_list_append_string(nullptr, nullptr, e); },
         invalid("value must not be null")},
        {"text into null list", [](auto e) { return qav_driver_value_list_append_string(nullptr, "x", e); },
         invalid("list must not be null")},
        {"null value handle", [&](auto e) { return qav_driver_value_list_append_value(l, nullptr, e); },
         invalid("value must not be null")},
        {"null key before null map", [](auto e) { return qav_driver_value_map_set_null(nullptr, nullptr, e); },
         invalid("key must not be null")},
        {"set in null map", [](auto e) { return qav_driver_value_map_set_bool(nullptr, "k", true, e); },
         invalid("map must not be null")},
        {"set in a list", [&](auto e) { return qav_driver_value_map_set_double(l, "k", 1.0, e); },
         {QAV_DRIVER_TYPE_MISMATCH, "value is not a map"}},
        {"string without text", [&](auto e) { return qav_driver_value_map_set_string(m, "k", nullptr, e); },
         invalid("value must not be null")},
        {"value into a list", [&](auto e) { return qav_driver_value_map_set_value(l, "k", m, e); },
         {QAV_DRIVER_TYPE_MISMATCH, "value is not a map"}},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << "the out-pointer is cleared before the text is checked";
    EXPECT_EQ(text(l), "[]");
    EXPECT_EQ(text(m), "{}");
}

// Builds three levels, with inner copied into m and m copied into outer, and then changes the two
// sources. Each level must keep what it was given at the moment of the call.
TEST_F(ValueBuilder, NestedValuesAreCopiedDeeplyOnEveryHandOver) {
    qav_driver_value_t* inner = list();
    ASSERT_EQ(qav_driver_value_list_append_int64(inner, 7, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_list_append_string(inner, "s", nullptr), QAV_DRIVER_OK);
    qav_driver_value_t* m = map();
    ASSERT_EQ(qav_driver_value_map_set_value(m, "xs", inner, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_set_double(m, "d", 0.5, nullptr), QAV_DRIVER_OK);
    qav_driver_value_t* outer = list();
    ASSERT_EQ(qav_driver_value_list_append_value(outer, m, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_list_append_null(outer, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_list_append_bool(outer, true, nullptr), QAV_DRIVER_OK);

    // Later changes to the sources reach none of the copies.
    ASSERT_EQ(qav_driver_value_list_append_int64(inner, 8, nullptr), QAV_DRIVER_OK);
    // Replaces the double 0.5 with the integer 2 under the same key. The text of m then shows i2
    // while the copy in outer still shows d0.5, and the 8 just added to inner appears in neither.
    ASSERT_EQ(qav_driver_value_map_set_int64(m, "d", 2, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(text(m), "{d:i2,xs:[i7,'s']}");
    EXPECT_EQ(text(outer), "[{d:d0.5,xs:[i7,'s']},null,true]");
}

// The same handle is both target and source, so the contents must be copied before the container
// changes. Without that, the list would hold itself or a half-made element.
TEST_F(ValueBuilder, SelfInsertionStoresACopyOfTheEarlierContents) {
    qav_driver_value_t* l = list();
    ASSERT_EQ(qav_driver_value_list_append_int64(l, 1, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_list_append_value(l, l, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(text(l), "[i1,[i1]]");

    qav_driver_value_t* m = map();
    ASSERT_EQ(qav_driver_value_map_set_string(m, "a", "x", nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_set_value(m, "self", m, nullptr), QAV_DRIVER_OK);
    // Changed after the insertion, so the outer a becomes 'y' while the copy under self keeps 'x'.
    ASSERT_EQ(qav_driver_value_map_set_string(m, "a", "y", nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(text(m), "{a:'y',self:{a:'x'}}");
}

TEST_F(ValueBuilder, ScalarCreatorsHoldTheirValue) {
    // The cases include the smallest 64-bit integer and an empty string, which must come out as ''
    // and not as null.
    const struct {
        std::function<qav_driver_status_t(qav_driver_value_t**)> create;
        const char* expected;
    } cases[] = {
        {[](auto out) { return qav_driver_value_null_create(out, nullptr); }, "null"},
        {[](auto out) { return qav_driver_value_bool_create(false, out, nullptr); }, "false"},
        {[](auto out) { return qav_driver_value_int64_create(INT64_MIN, out, nullptr); }, "i-9223372036854775808"},
        {[](auto out) { return qav_driver_value_double_create(0.1, out, nullptr); }, "d0.1"},
        {[](auto out) { return qav_driver_value_string_create("", out, nullptr); }, "''"},
    };
    for (const auto& c : cases) {
        qav_driver_value_t* v = nullptr;
        ASSERT_EQ(c.create(&v), QAV_DRIVER_OK);
        // Handed to the fixture before the comparison, so the handle is freed whatever the check
        // finds.
        made.push_back(v);
        EXPECT_EQ(text(v), c.expected);
    }
}

TEST(ValueRelease, NullHandlesAreIgnored) {
    // The free functions give no status, so the lambda supplies one. What remains under test is
    // the error pointer handed to both calls.
    EXPECT_EQ(capture([](auto e) {
                  qav_driver_value_free(nullptr, e);
                  qav_driver_params_free(nullptr, e);
                  return QAV_DRIVER_OK;
              }),
              ok());
}

}  // namespace
