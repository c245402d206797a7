/*
 * Pins down the exact JSON text that propertiesToJson produces. A table passes single values
 * through it, from numbers and escapes to malformed UTF-8, containers and values without a JSON
 * form. Further tests cover the joining of several entries and a host program's global locale,
 * which must not affect the numbers. Whole strings are compared, so even a changed space or digit
 * fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>

#include "api/c_value_access.hpp"
#include "api/value_text.hpp"

namespace {

using qav::driver::propertiesToJson;
using qav::test::list;
using qav::test::map;

// One property per case, so that the map's order does not matter.
TEST(PropertiesJson, WritesEachValueInItsExactForm) {
    // JSON has no spelling for NaN or infinity, so both are expected as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        // Strings with control bytes are given an explicit length, since "a\0b" would otherwise
        // end at its nul byte. The literal "a\x80" "b" is split because b would be read as another
        // hex digit.
        qav::Value value;
        const char* json;
    } cases[] = {
        {"null", qav::Value{}, "null"},
        {"true", true, "true"},
        {"integer", int64_t{-42}, "-42"},
        {"integral double keeps its point", 3.0, "3.0"},
        {"short double", 0.1, "0.1"},
        {"full precision", 0.1234567, "0.1234567"},
        {"large double", 1234567.0, "1234567.0"},
        {"huge double", 1e300, "1e+300"},
        {"tiny double", 0.00001, "1e-05"},
        {"negative zero", -0.0, "-0.0"},
        {"nan", nan, "null"},
        {"infinity", -inf, "null"},
        {"quote and tab", std::string("a\"\tb"), "\"a\\\"\\tb\""},
        {"escapes", std::string("\\/\b\f\n\r"), "\"\\\\/\\b\\f\\n\\r\""},
        {"control bytes", std::string("\x01\x1f\x0b", 3), "\"\\u0001\\u001f\\u000b\""},
        {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"utf-8 and DEL pass through", std::string("\xc3\xa9\x7f"), "\"\xc3\xa9\x7f\""},
        {"longest sequences pass through", std::string("\xef\xbf\xbd\xf4\x8f\xbf\xbf"),
         "\"\xef\xbf\xbd\xf4\x8f\xbf\xbf\""},
        {"stray continuation byte", std::string("a\x80" "b"), "\"a\\ufffdb\""},
        {"bytes that never start a sequence", std::string("\xc0\xc1\xf5\xff"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"truncated at the end", std::string("x\xe2\x82"), "\"x\\ufffd\\ufffd\""},
        {"lead byte before ascii", std::string("\xe2(a"), "\"\\ufffd(a\""},
        {"overlong three bytes", std::string("\xe0\x80\xaf"), "\"\\ufffd\\ufffd\\ufffd\""},
        {"surrogate", std::string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\""},
        {"above U+10FFFF", std::string("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"floats", std::vector<float>{0.1f, 2.0f}, "[0.1,2.0]"},
        {"strings", std::vector<std::string>{"x", ""}, "[\"x\",\"\"]"},
        {"value list", list({int64_t{1}, 2.5, std::string("s"), qav::Value{}, list({})}), "[1,2.5,\"s\",null,[]]"},
        {"value map", map({{"k", list({3.0})}}), "{\"k\":[3.0]}"},
        {"empty map", map({}), "{}"},
        {"missing list", std::shared_ptr<qav::ValueList>{}, "null"},
        {"missing map", std::shared_ptr<qav::ValueMap>{}, "null"},
        {"node", std::make_shared<qav::Node>(), "null"},
        {"edge", std::make_shared<qav::Edge>(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(propertiesToJson({{"p", c.value}}), std::string("{\"p\":") + c.json + "}") << c.name;
    }
    EXPECT_EQ(propertiesToJson({}), "{}");
    // Keys go through the same escaping and byte replacement as string values.
    EXPECT_EQ(propertiesToJson({{"a\"b", int64_t{1}}}), "{\"a\\\"b\":1}");
    EXPECT_EQ(propertiesToJson({{"k\xff", int64_t{1}}}), "{\"k\\ufffd\":1}");
}

TEST(PropertiesJson, EntriesFollowTheMapsOwnOrderSeparatedByCommas) {
    const std::unordered_map<std::string, qav::Value> properties{{"a", int64_t{1}}, {"b", true}, {"c", 0.5}};
    std::string expected = "{";
    // The order of an unordered_map is unspecified, so the expected text is built by walking the
    // very object that is passed in.
    for (const auto& [key, value] : properties) {
        // A length of 1 means only the brace has been written, so no comma goes before the first
        // entry.
        if (expected.size() > 1) expected += ",";
        expected += "\"" + key + "\":" +
                    (key == "a" ? "1" : key == "b" ? "true" : "0.5");
    }
    EXPECT_EQ(propertiesToJson(properties), expected + "}");
}

// A host program may install a global locale whose decimal point is a
// comma; streams made afterwards would write "0,5".
struct CommaDecimalPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character's value, not a digit, is the group size: in threes, 1234567 would come out as
    // 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(PropertiesJson, HostLocaleDoesNotChangeTheNumbers) {
    // The new locale owns the facet and deletes it, so there is no delete here. The call returns
    // the locale that was global before.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaDecimalPoint));
    const std::string json = propertiesToJson({{"p", list({0.5, int64_t{1234567}, 1234567.0})}});
    // Restored before the comparison, so that neither gtest's output nor later tests run under the
    // comma locale.
    std::locale::global(before);
    EXPECT_EQ(json, "{\"p\":[0.5,1234567,1234567.0]}");
}

}  // namespace
