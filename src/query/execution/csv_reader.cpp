#include "query/execution/csv_reader.hpp"

#include <stdexcept>

namespace graph::query::execution {

namespace {
constexpr char kQuote = '"';
}

CsvReader::CsvReader(const std::string& path, const std::string& delimiterText)
    : path_(path), delimiter(delimiterText) {
    // An empty delimiter matches everywhere without advancing.
    if (delimiter.empty()) {
        throw std::runtime_error("CsvReader: the field terminator must not be empty.");
    }
    file.open(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("CsvReader: cannot open file: " + path);
    }
}

CsvReader::~CsvReader() = default;

void CsvReader::scan(std::string_view text, ScanState& state, std::string* current,
                     std::vector<std::string>* fields) const {
    const std::string_view delim(delimiter);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (state.inQuotes) {
            if (c == kQuote) {
                if (i + 1 < text.size() && text[i + 1] == kQuote) {
                    if (current) current->push_back(kQuote);
                    state.fieldHasText = true;
                    i += 2;
                    continue;
                }
                state.inQuotes = false;
                ++i;
                continue;
            }
            if (current) current->push_back(c);
            state.fieldHasText = true;
            ++i;
            continue;
        }
        if (text.compare(i, delim.size(), delim) == 0) {
            if (fields) {
                fields->push_back(std::move(*current));
                current->clear();
            }
            state.fieldHasText = false;
            i += delim.size();
            continue;
        }
        if (c == kQuote && !state.fieldHasText) {
            state.inQuotes = true;
            ++i;
            continue;
        }
        if (current) current->push_back(c);
        state.fieldHasText = true;
        ++i;
    }
}

bool CsvReader::readLogicalLine(std::string& out) {
    out.clear();
    if (atEnd_) return false;
    ScanState state;
    uint64_t openedOn = 0;
    bool any = false;
    while (true) {
        if (!std::getline(file, physical_)) {
            atEnd_ = true;
            if (state.inQuotes) {
                throw std::runtime_error("CsvReader: the quoted field opened on line " + std::to_string(openedOn) +
                                         " of " + path_ + " is never closed.");
            }
            return any;
        }
        ++lineNumber_;
        if (!physical_.empty() && physical_.back() == '\r') physical_.pop_back();
        if (any) {
            out.push_back('\n');
            scan("\n", state, nullptr, nullptr);
        }
        any = true;
        const bool wasOpen = state.inQuotes;
        out += physical_;
        scan(physical_, state, nullptr, nullptr);
        if (!state.inQuotes) return true;
        if (!wasOpen) openedOn = lineNumber_;
    }
}

std::vector<std::string> CsvReader::parseLine(const std::string& line) const {
    std::vector<std::string> fields;
    std::string current;
    ScanState state;
    scan(line, state, &current, &fields);
    fields.push_back(std::move(current));
    return fields;
}

bool CsvReader::hasNext() {
    if (hasBufferedRow) return true;
    if (!file.is_open() || atEnd_) return false;
    std::string line;
    if (!readLogicalLine(line)) return false;
    bufferedRow = parseLine(line);
    hasBufferedRow = true;
    return true;
}

std::vector<std::string> CsvReader::nextRow() {
    if (!hasNext()) throw std::runtime_error("CsvReader: no more rows");
    hasBufferedRow = false;
    return std::move(bufferedRow);
}

}  // namespace graph::query::execution
