/*
 * Runs the operator that turns CSV files into rows, from the path expression to the batches it
 * returns. The path is evaluated for each input record, the file is read through the CSV reader,
 * and every line becomes a list or, with headers, a map bound to the row variable. Without a child
 * the operator reads one file by itself. Errors appear while draining, not on construction.
 */
#include "query/execution/operators/load_csv_operator.hpp"

#include <fstream>

#include "write_fixture.hpp"

namespace graph::test {
namespace {

using query::execution::operators::LoadCsvOperator;

class LoadCsvOperatorTest : public testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        // The unnamed stream is destroyed at the end of this statement, so the file is complete
        // when its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    TempDir dir;
};

TEST_F(LoadCsvOperatorTest, RowsAreListsOrHeaderMaps) {
    // Four lines, the last one empty: as lists they give four rows, with headers three, because
    // the first line then supplies the keys.
    const std::string path = write("p.csv", "name,age\nann,3\nbob\n\n");
    LoadCsvOperator lists(nullptr, lit(path), "row", false, ",");
    auto listRows = rowsOf(lists);
    ASSERT_EQ(listRows.size(), 4u);
    EXPECT_EQ(*listRows[0].findValue("row"), PropertyValue(PropertyValue::List{PropertyValue("name"), PropertyValue("age")}));

    LoadCsvOperator maps(nullptr, lit("file://" + path), "row", true, ",");
    auto mapRows = rowsOf(maps);
    ASSERT_EQ(mapRows.size(), 3u);
    // Values stay strings, so the age is "3" and not a number.
    EXPECT_EQ(*mapRows[0].findValue("row"), PropertyValue(PropertyMap{{"name", PropertyValue("ann")},
                                                                      {"age", PropertyValue("3")}}));
    // The line is shorter than the header, so age is absent from the map instead of null.
    EXPECT_EQ(*mapRows[1].findValue("row"), PropertyValue(PropertyMap{{"name", PropertyValue("bob")}}));
    // An empty line is one empty field, which falls to the first header.
    EXPECT_EQ(*mapRows[2].findValue("row"), PropertyValue(PropertyMap{{"name", PropertyValue("")}}));
}

TEST_F(LoadCsvOperatorTest, EachInputRecordReadsItsOwnFileAndKeepsItsBindings) {
    const std::string a = write("a.csv", "1\n2\n");
    const std::string b = write("b.csv", "3\n");
    Batches input(1);
    for (const auto& [tag, path] : std::vector<std::pair<std::string, std::string>>{{"a", a}, {"b", b}}) {
        Record r;
        r.setValue("tag", PropertyValue(tag));
        r.setValue("file", PropertyValue(path));
        input[0].push_back(r);
    }
    // The path comes from a variable of the row, so the operator must finish the file of one
    // record before it opens the next: both rows tagged a, then the one tagged b.
    LoadCsvOperator op(source(input), var("file"), "row", false, ",");
    std::vector<std::string> seen;
    for (const auto& r : rowsOf(op)) {
        seen.push_back(r.findValue("tag")->toString() + r.findValue("row")->toString());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a[1]", "a[2]", "b[3]"}));
}

TEST_F(LoadCsvOperatorTest, BatchesHoldAtMostAThousandRows) {
    std::string content;
    for (int i = 0; i < 2500; ++i) content += std::to_string(i) + "\n";
    const std::string path = write("big.csv", content);
    query::QueryContext context;
    context.parameters["file"] = PropertyValue(path);
    LoadCsvOperator op(nullptr, param("file"), "row", false, ",");
    // The path is a parameter here, so the context has to be set before draining and must outlive
    // the operator.
    op.queryContext = &context;
    std::vector<size_t> sizes;
    for (const auto& batch : drain(op)) sizes.push_back(batch.size());
    // 2500 lines from a single file are cut into two full batches and a rest of 500.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
}

TEST_F(LoadCsvOperatorTest, RefusalsNameTheirCause) {
    const std::string path = write("x.csv", "a\n");
    EXPECT_EQ(LoadCsvOperator::pathOf("file:///tmp/x.csv"), "/tmp/x.csv");
    // Extra slashes after the scheme shrink to one, and a path without the scheme is left as it
    // is.
    EXPECT_EQ(LoadCsvOperator::pathOf("file:////tmp/x.csv"), "/tmp/x.csv");
    EXPECT_EQ(LoadCsvOperator::pathOf("tmp/x.csv"), "tmp/x.csv");

    LoadCsvOperator number(nullptr, lit(int64_t{3}), "row", false, ",");
    EXPECT_EQ(errorOf([&] { drain(number); }), "LOAD CSV: URL expression must evaluate to a string");
    LoadCsvOperator missing(nullptr, lit(dir.file("none.csv")), "row", false, ",");
    // The reader's own message comes through without any prefix.
    EXPECT_EQ(errorOf([&] { drain(missing); }),
              "Cannot open CSV file " + dir.file("none.csv") + ": No such file or directory");
    LoadCsvOperator empty(nullptr, lit(path), "row", false, "");
    EXPECT_FALSE(errorOf([&] { drain(empty); }).empty());
}

}  // namespace
}  // namespace graph::test
