#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace graph::query::execution {

// The system's one CSV dialect, shared by LOAD CSV and the bulk importer.
//
// A record is one physical line, or several when a quoted field holds line
// feeds. A field is quoted when its first character is a quote; inside, the
// delimiter and line feeds are literal, two quotes stand for one and a single
// quote closes the section; text after the closing quote up to the next
// delimiter joins the same field. A quote inside a field that already holds
// text is an ordinary character and opens nothing. Lines end at LF or CRLF.
// The delimiter is one or more bytes, compared over its whole length. Fields
// are strings: nothing is trimmed or converted; an empty line is one empty
// field.
//
// The file is streamed with one row of read-ahead. A logical line longer
// than the line limit (MAX_LINE_BYTES unless the constructor is given
// another) is an error naming its line, so an endless line (a device, a file
// without line feeds) cannot take all memory.
class CsvReader {
public:
    static constexpr size_t MAX_LINE_BYTES = size_t{64} << 20;

    // Throws std::runtime_error for an empty delimiter (before opening
    // anything), and "Cannot open CSV file " + path + ": " + the system's
    // reason (a directory among them).
    CsvReader(const std::string& path, const std::string& delimiter, size_t maxLineBytes = MAX_LINE_BYTES);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // One logical line into out, without its line ending; false only at the
    // end of the file before anything was read. A quoted field still open at
    // the end of the file throws std::runtime_error naming the line it
    // opened on.
    bool readLogicalLine(std::string& out);
    // The fields of one logical line.
    std::vector<std::string> parseLine(const std::string& line) const;

    // True when a row is buffered or can be read.
    bool hasNext();
    // The next row; "CsvReader: no more rows" when there is none.
    std::vector<std::string> nextRow();

    // The physical line the last logical line ended on (1-based).
    uint64_t lineNumber() const { return lineNumber_; }
    // The bytes of the file taken in so far, read-ahead included.
    uint64_t bytesRead() const { return bytesRead_ - (blockEnd_ - blockPos_); }

    // Called before each block is read from the file, so that a caller's
    // time limit holds inside one long line too. Its exceptions pass out of
    // the reading call.
    void setProgressCheck(std::function<void()> check) { progressCheck_ = std::move(check); }

private:
    // Quote state carried across the physical lines of one logical line.
    struct ScanState {
        bool inQuotes = false;
        bool fieldHasText = false;
    };
    // Advances state over text; appends the field characters to current and
    // completed fields to fields when fields is given.
    void scan(std::string_view text, ScanState& state, std::string* current,
              std::vector<std::string>* fields) const;

    // One physical line into line, without its line feed; false at the end
    // of the file before anything was read. Longer than limit: an error.
    bool readPhysicalLine(std::string& line, size_t limit);
    bool refill();

    std::string path_;
    std::ifstream file;
    std::vector<char> block_;
    size_t blockPos_ = 0;
    size_t blockEnd_ = 0;
    std::function<void()> progressCheck_;
    size_t maxLineBytes_;
    std::string delimiter;
    bool hasBufferedRow = false;
    std::vector<std::string> bufferedRow;
    bool atEnd_ = false;
    uint64_t lineNumber_ = 0;
    uint64_t bytesRead_ = 0;  // from the file into blocks
    std::string physical_;
};

}  // namespace graph::query::execution
