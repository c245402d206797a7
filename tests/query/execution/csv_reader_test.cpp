/*
 * Pins down how the CSV reader splits a file into rows, which dialect details it accepts and how
 * it words its errors. Each test writes a small file into a temporary directory, or opens a
 * device, and then alternates hasNext() and nextRow(). hasNext() does the reading ahead, so errors
 * in the content surface there, while a bad path or delimiter already fails in the constructor.
 * The exact messages matter, since they reach the user through the operators on top.
 */
#include "query/execution/csv_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using graph::query::execution::CsvReader;
using Rows = std::vector<std::vector<std::string>>;

// Binary mode keeps CRLF and line feeds exactly as given. The stream closes on return, so the
// content is complete before a reader opens the path. The name is fixed, so a second call for the
// same directory replaces the file.
std::string writeFile(const graph::test::TempDir& dir, const std::string& content) {
    const std::string path = dir.file("in.csv");
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

Rows readAll(const std::string& path, const std::string& delimiter) {
    CsvReader reader(path, delimiter);
    Rows rows;
    while (reader.hasNext()) rows.push_back(reader.nextRow());
    return rows;
}

// An empty result means that nothing was thrown. Exceptions other than runtime_error pass through
// and fail the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(CsvReaderDialect, FilesGiveTheirRows) {
    struct Case {
        const char* name;
        std::string content;
        std::string delimiter;
        Rows rows;
    };
    // A quote opens a quoted field only at the start of the field; in ab"c it is plain text, so
    // the comma after it still splits. Inside quotes a doubled quote stands for one, and a CRLF is
    // turned into a line feed. An empty line is a row with one empty field, but the line feed at
    // the end of the file does not start another row.
    const std::vector<Case> cases = {
        {"plain", "a,b,c\n", ",", {{"a", "b", "c"}}},
        {"trailing delimiter", "a,b,\n", ",", {{"a", "b", ""}}},
        {"empty line is one empty field", "a\n\nb\n", ",", {{"a"}, {""}, {"b"}}},
        {"only delimiters", ",,\n", ",", {{"", "", ""}}},
        {"quoted delimiter", "\"x,y\",z\n", ",", {{"x,y", "z"}}},
        {"doubled quote", "\"a\"\"b\",c\n", ",", {{"a\"b", "c"}}},
        {"text after closing quote", "\"ab\"cd,e\n", ",", {{"abcd", "e"}}},
        {"quote inside unquoted field stays and joins nothing", "ab\"c,d\ne,f\n", ",",
         {{"ab\"c", "d"}, {"e", "f"}}},
        {"quoted line feed", "\"one\ntwo\",x\ny\n", ",", {{"one\ntwo", "x"}, {"y"}}},
        {"multi-byte delimiter", "a||b|c\n", "||", {{"a", "b|c"}}},
        {"CRLF endings", "a,b\r\nc,d\r\n", ",", {{"a", "b"}, {"c", "d"}}},
        {"CRLF inside a quoted field", "\"p\r\nq\",r\r\n", ",", {{"p\nq", "r"}}},
        {"no final line feed", "a,b", ",", {{"a", "b"}}},
        {"empty file", "", ",", {}},
        {"quoted empty field then text", "\"\",x\n", ",", {{"", "x"}}},
    };
    for (const auto& c : cases) {
        graph::test::TempDir dir;
        EXPECT_EQ(readAll(writeFile(dir, c.content), c.delimiter), c.rows) << c.name;
    }
}

TEST(CsvReaderDialect, UnclosedQuoteIsReportedWithItsLine) {
    graph::test::TempDir dir;
    const std::string path = writeFile(dir, "a,b\nc,\"open\nd,e\nf\n");
    CsvReader reader(path, ",");
    ASSERT_TRUE(reader.hasNext());
    EXPECT_EQ(reader.nextRow(), (std::vector<std::string>{"a", "b"}));
    const std::string message = messageOf([&] { reader.hasNext(); });
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
    EXPECT_NE(message.find("never closed"), std::string::npos) << message;
    // After the error the reader is at its end: it neither throws again nor hands out the
    // swallowed lines as rows.
    EXPECT_FALSE(reader.hasNext());
}

// How far a reader has got, for a progress line: the bytes of the rows
// taken and of the one row read ahead.
TEST(CsvReaderDialect, BytesReadCountsTheRowsReadSoFar) {
    graph::test::TempDir dir;
    CsvReader reader(writeFile(dir, "a,b\r\n\"c\nd\"\ne"), ",");
    // Opening the file reads no row yet, so the count starts at 0.
    EXPECT_EQ(reader.bytesRead(), 0u);
    std::vector<uint64_t> seen;
    while (reader.hasNext()) {
        seen.push_back(reader.bytesRead());
        reader.nextRow();
    }
    // The first row is 5 bytes with its CRLF, the quoted one 6 with both line feeds, and the last
    // 1 without any: 5, 11, 12. The count is taken after hasNext(), so it includes the row read
    // ahead.
    EXPECT_EQ(seen, (std::vector<uint64_t>{5, 11, 12}));
    EXPECT_EQ(reader.bytesRead(), 12u);
}

TEST(CsvReaderErrors, RefusalsNameTheirCause) {
    graph::test::TempDir dir;
    const std::string missing = dir.file("absent.csv");
    EXPECT_EQ(messageOf([&] { CsvReader r(missing, ","); }),
              "Cannot open CSV file " + missing + ": No such file or directory");

    const std::string path = writeFile(dir, "a\n");
    EXPECT_FALSE(messageOf([&] { CsvReader r(path, ""); }).empty());

    CsvReader reader(path, ",");
    // nextRow() works without a hasNext() before it, so it must read the row itself.
    EXPECT_EQ(reader.nextRow(), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(reader.hasNext());
    EXPECT_EQ(messageOf([&] { reader.nextRow(); }), "CsvReader: no more rows");

    // On Linux a directory can be opened for reading and fails only when it is read, yet the
    // refusal must come from the constructor.
    const std::string directory = dir.path().string();
    EXPECT_EQ(messageOf([&] { CsvReader r(directory, ","); }), "Cannot open CSV file " + directory + ": Is a directory");
}

// An endless line (a device without line feeds) ends at the line limit, and
// the caller's check runs while it is read.
TEST(CsvReaderErrors, EndlessLineStopsAtTheLimitOrTheCallersCheck) {
    {
        // The device delivers zero bytes without end, so only the default limit stops this read.
        CsvReader reader("/dev/zero", ",");
        EXPECT_EQ(messageOf([&] { reader.hasNext(); }), "/dev/zero line 1 is longer than 64 MiB.");
    }
    {
        CsvReader reader("/dev/zero", ",");
        int checks = 0;
        // No row is ever completed here, so the third call shows that the check runs within a
        // line. Its exception leaves hasNext() unchanged.
        reader.setProgressCheck([&] {
            if (++checks == 3) throw std::runtime_error("stopped");
        });
        EXPECT_EQ(messageOf([&] { reader.hasNext(); }), "stopped");
    }
}

TEST(CsvReaderErrors, LineLimitCountsTheWholeRecordAndNamesItsLine) {
    graph::test::TempDir dir;
    const struct {
        const char* name;
        std::string content;
        Rows rows;  // before the error
        std::string error;  // {path} for the file; empty: no error
    } cases[] = {
        {"exactly at the limit", "0123456789\nab\n", {{"0123456789"}, {"ab"}}, ""},
        {"one byte over", "a\n0123456789x\n", {{"a"}}, "{path} line 2 is longer than 10 bytes."},
        {"last line without line feed", "a\n0123456789x", {{"a"}}, "{path} line 2 is longer than 10 bytes."},
        {"quoted record over two lines", "\"01234\n56789\"\n", {}, "{path} line 2 is longer than 10 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(dir, c.content);
        CsvReader reader(path, ",", 10);
        // Declared outside the lambda so that rows read before the exception survive for the
        // comparison.
        Rows rows;
        std::string error = messageOf([&] {
            while (reader.hasNext()) rows.push_back(reader.nextRow());
        });
        EXPECT_EQ(rows, c.rows);
        const size_t at = c.error.find("{path}");
        EXPECT_EQ(error, at == std::string::npos ? c.error : std::string(c.error).replace(at, 6, path));
    }
}

}  // namespace
