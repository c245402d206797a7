/*
 * Checks how import text is read: the format from a file's name, a column's role from its header
 * cell, a typed value from a field, and a node or relationship record from one JSON line. Each
 * test runs the function under test over a table of inputs with the results they must give. The
 * refusal tests compare the whole message, columns included, so rewording one fails here. The
 * functions get plain strings, so no file is opened and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "shell/import/import_formats.hpp"

namespace graph::cli {
namespace {

using List = PropertyValue::List;

// The match is case-sensitive and needs the dot: "people.JSON" and a bare "jsonl" both fall to
// csv, which is also the answer for any ending not known. A ".json" in a directory name does not
// count.
TEST(ImportFormat, ChosenByTheFileNamesEnding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"people.jsonl", "jsonl"}, {"people.json", "jsonl"}, {"dir.json/people.jsonl", "jsonl"},
        {"people.JSON", "csv"},    {"people.JSONL", "csv"},  {"people.txt", "csv"},
        {"people", "csv"},         {"people.csv", "csv"},    {"jsonl", "csv"},
    };
    for (const auto& [name, format] : cases) EXPECT_EQ(detectImportFormat(name), format) << name;
}

TEST(ImportColumnSpec, HeaderCellsGiveTheirRoles) {
    struct Case {
        std::string cell;
        std::string name, type, group;
        // The rows below fill these flags by position, so a new or moved flag has to be put in the
        // same place in every row.
        bool id, label, start, end, relType;
    };
    // A cell splits at its first colon, so "a:b:c" is the name "a" with the type "B:C",
    // upper-cased. Only the ID role may follow a name or be written in lower case. "since:TYPE"
    // and ":label" are therefore ordinary columns whose type happens to read TYPE or LABEL. A cell
    // without a colon is a STRING column, while a role column leaves its type empty.
    const std::vector<Case> cases = {
        {":ID", "", "", "", true, false, false, false, false},
        {":ID(Person)", "", "", "Person", true, false, false, false, false},
        {"id:ID", "id", "", "", true, false, false, false, false},
        {"person_id:ID(Person)", "person_id", "", "Person", true, false, false, false, false},
        {":id", "", "", "", true, false, false, false, false},
        {":id(Movie)", "", "", "Movie", true, false, false, false, false},
        {":LABEL", "", "", "", false, true, false, false, false},
        {":START_ID", "", "", "", false, false, true, false, false},
        {":START_ID(Person)", "", "", "Person", false, false, true, false, false},
        {":END_ID(Movie)", "", "", "Movie", false, false, false, true, false},
        {":TYPE", "", "", "", false, false, false, false, true},
        {"name", "name", "STRING", "", false, false, false, false, false},
        {"age:int", "age", "INT", "", false, false, false, false, false},
        {"tags:string[]", "tags", "STRING[]", "", false, false, false, false, false},
        {"since:TYPE", "since", "TYPE", "", false, false, false, false, false},
        {"kind:LABEL", "kind", "LABEL", "", false, false, false, false, false},
        {":label", "", "LABEL", "", false, false, false, false, false},
        {":start_id", "", "START_ID", "", false, false, false, false, false},
        {":IDENT", "", "IDENT", "", false, false, false, false, false},
        {"a:b:c", "a", "B:C", "", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const ImportColumnSpec spec = parseColumnSpec(c.cell);
        EXPECT_EQ(spec.name, c.name) << c.cell;
        EXPECT_EQ(spec.type, c.type) << c.cell;
        EXPECT_EQ(spec.idGroup, c.group) << c.cell;
        // All five flags are compared for each cell, so a cell that takes a second role besides
        // its own fails too.
        EXPECT_EQ(spec.isId, c.id) << c.cell;
        EXPECT_EQ(spec.isLabel, c.label) << c.cell;
        EXPECT_EQ(spec.isStartId, c.start) << c.cell;
        EXPECT_EQ(spec.isEndId, c.end) << c.cell;
        EXPECT_EQ(spec.isType, c.relType) << c.cell;
    }
}

TEST(ImportValue, FieldsConvertByColumnType) {
    struct Case {
        std::string text, type;
        PropertyValue expected;
    };
    // An empty field is null whatever its type, even STRING. Blanks around a number are dropped,
    // but text keeps its own. A type the conversion does not know, such as DATE, the empty type or
    // a bare "[]", leaves the field as text, so "1;2" is not split there. A double too small to
    // hold, 1e-400, becomes 0.0 and is not refused.
    const std::vector<Case> cases = {
        {"", "INT", PropertyValue()},
        {"", "STRING", PropertyValue()},
        {"42", "INT", PropertyValue(int64_t{42})},
        {"  42", "INTEGER", PropertyValue(int64_t{42})},
        {"42\t ", "INT", PropertyValue(int64_t{42})},
        {"-7", "LONG", PropertyValue(int64_t{-7})},
        {"+7", "LONG", PropertyValue(int64_t{7})},
        {"9223372036854775807", "INT", PropertyValue(int64_t{9223372036854775807})},
        {"-9223372036854775808", "INT", PropertyValue(std::numeric_limits<int64_t>::min())},
        {"3.0", "FLOAT", PropertyValue(3.0)},
        {"0.123456789", "DOUBLE", PropertyValue(0.123456789)},
        {" 1e3 ", "DOUBLE", PropertyValue(1000.0)},
        {"0x10", "DOUBLE", PropertyValue(16.0)},
        {"inf", "FLOAT", PropertyValue(HUGE_VAL)},
        {"1e-400", "FLOAT", PropertyValue(0.0)},
        {"true", "BOOLEAN", PropertyValue(true)},
        {"True", "BOOLEAN", PropertyValue(true)},
        {"TRUE", "BOOLEAN", PropertyValue(true)},
        {"1", "BOOLEAN", PropertyValue(true)},
        {"False", "BOOLEAN", PropertyValue(false)},
        {"0", "BOOLEAN", PropertyValue(false)},
        {"2020-01-01", "DATE", PropertyValue("2020-01-01")},
        {" kept as is ", "STRING", PropertyValue(" kept as is ")},
        {"12", "", PropertyValue("12")},
        {"1;2", "[]", PropertyValue("1;2")},
    };
    for (const Case& c : cases) {
        const auto value = convertImportValue(c.text, c.type, ";");
        ASSERT_TRUE(value.has_value()) << c.text << " as " << c.type;
        EXPECT_EQ(*value, c.expected) << c.text << " as " << c.type;
        // The index tells which alternative the value holds, so a number stored under the wrong
        // type fails even if the comparison above were to let it pass.
        EXPECT_EQ(value->index(), c.expected.index()) << c.text << " as " << c.type;
    }
    // NaN is unequal to itself, so it cannot stand in the table; its alternative and isnan are
    // checked instead.
    const auto nan = convertImportValue("nan", "FLOAT", ";");
    ASSERT_TRUE(nan.has_value());
    ASSERT_EQ(nan->index(), 3u);
    EXPECT_TRUE(std::isnan(nan->get<double>()));
}

// A field that does not read as its column's type as a whole would be stored
// as a string or as a prefix of itself.
TEST(ImportValue, FieldsNotOfTheirTypeAreRefusedWithTheReason) {
    struct Case {
        std::string text, type, problem;
    };
    // The whole field has to read as the type: "42kg" is not cut down to 42. A lone blank is
    // refused although an empty field is null. Too large a number gets a range message of its own,
    // for doubles as well: 1e999 is refused, while the written word "inf" is accepted above.
    const std::vector<Case> cases = {
        {"abc", "INT", "'abc' is not an integer"},
        {"42kg", "INT", "'42kg' is not an integer"},
        {"3.5", "LONG", "'3.5' is not an integer"},
        {" ", "INTEGER", "' ' is not an integer"},
        {"+-1", "INT", "'+-1' is not an integer"},
        {"99999999999999999999", "INT", "'99999999999999999999' is out of the range of a 64-bit integer"},
        {"x1", "FLOAT", "'x1' is not a number"},
        {"1e3x", "DOUBLE", "'1e3x' is not a number"},
        {"1,5", "DOUBLE", "'1,5' is not a number"},
        {"1e999", "FLOAT", "'1e999' is out of the range of a double"},
        {"yes", "BOOLEAN", "'yes' is not a boolean (true, false, 1 or 0)"},
        {"truex", "BOOLEAN", "'truex' is not a boolean (true, false, 1 or 0)"},
        {"2", "BOOLEAN", "'2' is not a boolean (true, false, 1 or 0)"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(convertImportValue(c.text, c.type, ";", &problem).has_value()) << c.text << " as " << c.type;
        EXPECT_EQ(problem, c.problem);
    }
}

TEST(ImportValue, ListColumnsSplitAtTheFirstDelimiterCharacter) {
    struct Case {
        std::string text, type, delimiter;
        List expected;
    };
    // An empty piece of a STRING list is an empty string and not null, unlike an empty field.
    const PropertyValue empty("");
    // Only the first character of the delimiter counts: "a|b||c" with "||" splits at each '|' into
    // a, b, an empty string and c. A delimiter at the very end adds no element, so "1;2;" has two
    // and ";" has one. With an empty delimiter the whole field is a single element.
    const std::vector<Case> cases = {
        {"1;2;3", "INT[]", ";", {int64_t{1}, int64_t{2}, int64_t{3}}},
        {"1;2;", "INT[]", ";", {int64_t{1}, int64_t{2}}},
        {";", "STRING[]", ";", {empty}},
        {";a", "STRING[]", ";", {empty, "a"}},
        {"a|b||c", "STRING[]", "||", {"a", "b", empty, "c"}},
        {"a;b", "STRING[]", "", {"a;b"}},
        {"true;0;1", "BOOLEAN[]", ";", {true, false, true}},
        {"1.5|2", "FLOAT[]", "|", {1.5, 2.0}},
    };
    for (const Case& c : cases) {
        const auto value = convertImportValue(c.text, c.type, c.delimiter);
        ASSERT_TRUE(value.has_value()) << c.text << " as " << c.type;
        EXPECT_EQ(*value, PropertyValue(c.expected)) << c.text << " as " << c.type << " split by " << c.delimiter;
    }
    // An empty field in a list column is null, not a list without elements.
    EXPECT_TRUE(convertImportValue("", "INT[]", ";")->isNull());

    // One element not of the type refuses the whole field; an empty piece
    // is no number or boolean either.
    const std::vector<std::pair<Case, std::string>> refused = {
        {{"1;2;x", "INT[]", ";", {}}, "the element 'x' is not an integer in '1;2;x'"},
        {{"1;;2", "INT[]", ";", {}}, "the element '' is not an integer in '1;;2'"},
        {{";1", "INT[]", ";", {}}, "the element '' is not an integer in ';1'"},
        {{"1;2", "INT[]", "", {}}, "the element '1;2' is not an integer in '1;2'"},
        {{"true;;1", "BOOLEAN[]", ";", {}}, "the element '' is not a boolean (true, false, 1 or 0) in 'true;;1'"},
    };
    for (const auto& [c, problem] : refused) {
        std::string why;
        EXPECT_FALSE(convertImportValue(c.text, c.type, c.delimiter, &why).has_value()) << c.text;
        EXPECT_EQ(why, problem);
    }
}

TEST(JsonLines, RecordsReadTheImportKeys) {
    struct Case {
        std::string line;
        std::string id;
        std::vector<std::string> labels;
        std::string start, end, type;
    };
    // A key whose value has an unfit type is left empty without refusing the line: _id 1.5, _type
    // 5 and a plain string for _labels all read as nothing, and a number among the labels is
    // skipped. Integer ids become their text, so 7 is "7". Of a repeated key the first wins, and
    // keys inside nested objects are not taken for the record's own. The surrogate pair in the
    // last row must become one four-byte UTF-8 character.
    const std::vector<Case> cases = {
        {R"({"_id": "a1", "_labels": ["Person", "Admin"], "name": "Ann"})", "a1", {"Person", "Admin"}, "", "", ""},
        {R"({"_id": 7, "_labels": ["Person"]})", "7", {"Person"}, "", "", ""},
        {R"({"_id": -12})", "-12", {}, "", "", ""},
        {R"({"name": "x"})", "", {}, "", "", ""},
        {R"({"_id": 1.5, "_labels": "Person"})", "", {}, "", "", ""},
        {R"({"_id": "q\"uote\\d", "_labels": ["A\u00e9", 3, "B"]})", "q\"uote\\d", {"A\xC3\xA9", "B"}, "", "", ""},
        {R"({"_start": "a1", "_end": 2, "_type": "KNOWS", "since": 2020})", "", {}, "a1", "2", "KNOWS"},
        {R"({"_type": 5, "nested": {"_type": "X", "list": [1, [2, {"a": null}]]}})", "", {}, "", "", ""},
        {R"({"_id": "first", "_id": "second"})", "first", {}, "", "", ""},
        {"  {\"_id\":\"sp\"}  \r", "sp", {}, "", "", ""},
        {R"({"_id": "\ud83d\ude00"})", "\xF0\x9F\x98\x80", {}, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto record = parseJsonLine(c.line, &error);
        ASSERT_TRUE(record) << c.line << ": " << error;
        EXPECT_EQ(record->id, c.id) << c.line;
        EXPECT_EQ(record->labels, c.labels) << c.line;
        EXPECT_EQ(record->start, c.start) << c.line;
        EXPECT_EQ(record->end, c.end) << c.line;
        EXPECT_EQ(record->type, c.type) << c.line;
        // The single-key lookup has to agree with the full parse, for ids given as numbers and for
        // a missing id as well.
        EXPECT_EQ(extractJsonString(c.line, "_id"), c.id) << c.line;
    }
}

TEST(JsonLines, LinesThatAreNoObjectAreRefusedWithAReason) {
    // Columns count from 1, and a line that stops early reports the column just past its end: the
    // second row has 11 characters and fails at 12. In 01 the 0 is already a whole number, so the
    // 1 at column 10 is the fault. In the last row the first '[' stands at column 7, which puts
    // column 135 at the 129th of the 200.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["_id", "a"])", "expected '{' at column 1"},
        {R"({"_id": "a")", "expected ',' or '}' at column 12"},
        {R"({"_id" "a"})", "expected ':' at column 8"},
        {R"({"_id": "a"} x)", "unexpected text after the object at column 14"},
        {R"({"_id": 'a'})", "expected a value at column 9"},
        {R"({"_id": "a\q"})", "invalid escape at column 12"},
        {R"({"_id": 01})", "expected ',' or '}' at column 10"},
        {R"({_id: 1})", "expected a string at column 2"},
        {"{\"_id\": \"a\tb\"}", "control character in a string at column 12"},
        {"{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}", "nesting deeper than 128 levels at column 135"},
    };
    for (const auto& [line, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parseJsonLine(line, &error)) << line;
        EXPECT_EQ(error, reason) << line;
        // Nothing is extracted from a refused line, even where the id itself was well formed and
        // the fault came after it, as in the row with the stray x.
        EXPECT_EQ(extractJsonString(line, "_id"), "") << line;
    }
}

}  // namespace
}  // namespace graph::cli
