/*
 * Fills parameter sets through the C API and compares their whole contents as text. The fixture
 * creates a fresh set for each test and frees it afterwards, and its text() reads the values
 * straight from the handle. Rejected calls must give the expected status and message and leave the
 * set as it was; accepted ones must store the right kind of value, replace an earlier one under
 * the same key and share nothing with the caller's handles. The last test covers a null set.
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

class ParameterSet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qav_driver_params_create(&params, nullptr), QAV_DRIVER_OK); }
    // Also runs when SetUp fails; params is then still null, which the free call accepts.
    void TearDown() override { qav_driver_params_free(params, nullptr); }

    std::string text() const {
        auto map = std::make_shared<qav::ValueMap>();
        map->entries = params->values;
        return qav::test::text(map);
    }

    qav_driver_params_t* params = nullptr;
};

TEST_F(ParameterSet, FailingSettersLeaveTheSetUnchanged) {
    ASSERT_EQ(qav_driver_params_set_int64(params, "x", 1, nullptr), QAV_DRIVER_OK);
    // The valid first entry means the fault shows up only at the second, when a careless setter
    // could already have stored part of the list.
    const char* withNull[] = {"a", nullptr};
    // Most cases aim at the existing key x, where a wrong overwrite would show, and the last at y,
    // where a stray new entry would. "null set" passes a null key too and still expects the
    // complaint about params, so the set is checked first.
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
        Outcome expected;
    } cases[] = {
        {"create without out", [](auto e) { return qav_driver_params_create(nullptr, e); },
         invalid("params_out must not be null")},
        {"null set", [](auto e) { return qav_driver_params_set_bool(nullptr, nullptr, true, e); },
         invalid("params must not be null")},
        {"null key", [&](auto e) { return qav_driver_params_set_null(params, nullptr, e); },
         invalid("key must not be null")},
        {"null string", [&](auto e) { return qav_driver_params_set_string(params, "x", nullptr, e); },
         invalid("value must not be null")},
        {"null value handle", [&](auto e) { return qav_driver_params_set_value(params, "x", nullptr, e); },
         invalid("value must not be null")},
        {"strings missing", [&](auto e) { return qav_driver_params_set_string_list(params, "x", nullptr, 2, e); },
         invalid("values must not be null when count is non-zero")},
        {"floats missing", [&](auto e) { return qav_driver_params_set_float_list(params, "x", nullptr, 1, e); },
         invalid("values must not be null when count is non-zero")},
        {"null string entry", [&](auto e) { return qav_driver_params_set_string_list(params, "x", withNull, 2, e); },
         invalid("string list values must not be null")},
        {"null entry, new key", [&](auto e) { return qav_driver_params_set_string_list(params, "y", withNull, 2, e); },
         invalid("string list values must not be null")},
    };
    for (const auto& c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.name;
    // One look at the end is enough, as a change left by an earlier case would still be visible.
    EXPECT_EQ(text(), "{x:i1}");
}

TEST_F(ParameterSet, SettersStoreTheirAlternativeAndReplaceEarlierValues) {
    const char* strings[] = {"007", "", "a b"};
    // Both numbers are exact in binary, so their six-digit text is exact too.
    const float floats[] = {0.5f, 2.0f};
    EXPECT_EQ(qav_driver_params_set_int64(params, "x", 5, nullptr), QAV_DRIVER_OK);
    // Replaces the integer by another type; x appears only once in the final text.
    EXPECT_EQ(qav_driver_params_set_string(params, "x", "now a string", nullptr), QAV_DRIVER_OK);
    // An empty key is a valid key; only a null one is refused.
    EXPECT_EQ(qav_driver_params_set_null(params, "", nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_params_set_bool(params, "b", true, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_params_set_double(params, "d", -0.25, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_params_set_string_list(params, "s", strings, 3, nullptr), QAV_DRIVER_OK);
    // A null array is accepted when the count is 0 and gives an empty list that keeps its kind:
    // strings[] here, floats[] for f0.
    EXPECT_EQ(qav_driver_params_set_string_list(params, "s0", nullptr, 0, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_params_set_float_list(params, "f", floats, 2, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_params_set_float_list(params, "f0", nullptr, 0, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(text(),
              "{:null,b:true,d:d-0.25,f:floats[0.500000,2.000000,],f0:floats[],"
              "s:strings['007','','a b',],s0:strings[],x:'now a string'}");
}

TEST_F(ParameterSet, StoredValuesAreDeepCopies) {
    qav_driver_value_t* list = nullptr;
    ASSERT_EQ(qav_driver_value_list_create(&list, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_list_append_int64(list, 1, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_value(params, "xs", list, nullptr), QAV_DRIVER_OK);
    // Changing the list after it was stored, and then freeing it, must not reach the set, which
    // still reads [i1].
    ASSERT_EQ(qav_driver_value_list_append_int64(list, 2, nullptr), QAV_DRIVER_OK);
    qav_driver_value_free(list, nullptr);
    EXPECT_EQ(text(), "{xs:[i1]}");
}

TEST(ParameterMap, NullSetReadsAsTheEmptyMap) {
    EXPECT_TRUE(qav::driver::paramsMapOrEmpty(nullptr).empty());
    EXPECT_EQ(capture([](auto e) {
                  qav_driver_params_free(nullptr, e);
                  // The lambda supplies the status itself, because capture expects one and the
                  // free call's own result is not used.
                  return QAV_DRIVER_OK;
              }),
              ok());
}

}  // namespace
