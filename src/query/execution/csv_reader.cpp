/*
 * Streams rows out of a CSV file in layers: blocks are cut into physical lines at line feeds,
 * physical lines are joined while a quoted field is open, and the joined line is split into
 * fields. One scanner serves both later steps, tracking only the quote state when joining and also
 * collecting text when splitting. Rows pass through a buffer of one, so reading a logical line
 * directly after hasNext continues behind the buffered row.
 */
#include "query/execution/csv_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace graph::query::execution {

namespace {
constexpr char kQuote = '"';
constexpr size_t kBlockBytes = size_t{64} << 10;

// Why the file cannot be opened for reading, in the system's words: the
// stream does not say, so the open is repeated where errno is kept.
std::string openFailureReason(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return std::strerror(errno);
    ::close(fd);
    // The second open can succeed although the stream's failed, and then there is no errno to
    // report.
    return "it cannot be read as a stream";
}
}  // namespace

CsvReader::CsvReader(const std::string& path, const std::string& delimiterText, size_t maxLineBytes)
    : path_(path), maxLineBytes_(maxLineBytes), delimiter(delimiterText) {
    // An empty delimiter matches everywhere without advancing.
    if (delimiter.empty()) {
        throw std::runtime_error("The CSV field terminator must not be empty.");
    }
    // A directory opens as a stream that reads nothing: it would pass as empty.
    std::error_code error;
    // With the error code given, a path that cannot be examined yields false instead of throwing,
    // and the open below reports the reason.
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("Cannot open CSV file " + path + ": " + std::strerror(EISDIR));
    }
    file.open(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("Cannot open CSV file " + path + ": " + openFailureReason(path));
    }
}

bool CsvReader::refill() {
    if (progressCheck_) progressCheck_();
    if (block_.empty()) block_.resize(kBlockBytes);
    blockPos_ = 0;
    blockEnd_ = 0;
    if (!file) return false;
    file.read(block_.data(), static_cast<std::streamsize>(block_.size()));
    // The last read usually comes up short and sets the stream's fail flag, but gcount still tells
    // how many bytes arrived. The next call then stops at the stream test above; only bad() means
    // a real read error.
    blockEnd_ = static_cast<size_t>(file.gcount());
    if (file.bad()) throw std::runtime_error("Cannot read CSV file " + path_ + ".");
    bytesRead_ += blockEnd_;
    return blockEnd_ != 0;
}

bool CsvReader::readPhysicalLine(std::string& line, size_t limit) {
    line.clear();
    bool any = false;
    for (;;) {
        // At the end of the file, any tells a last line without a line feed from nothing at all:
        // "a\nb" yields a, then b, then false.
        if (blockPos_ == blockEnd_ && !refill()) return any;
        any = true;
        const char* start = block_.data() + blockPos_;
        const size_t available = blockEnd_ - blockPos_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const size_t length = feed != nullptr ? static_cast<size_t>(feed - start) : available;
        // The subtraction cannot wrap, because this same test kept every earlier append within
        // limit. A line of exactly limit bytes passes, and a CR before the line feed counts.
        if (length > limit - line.size()) {
            // Only a whole number of MiB is shown as such: 67108864 prints as 64 MiB, 1000 as 1000
            // bytes.
            const bool mebibytes = maxLineBytes_ % (size_t{1} << 20) == 0;
            throw std::runtime_error(path_ + " line " + std::to_string(lineNumber_ + 1) + " is longer than " +
                                     (mebibytes ? std::to_string(maxLineBytes_ >> 20) + " MiB."
                                                : std::to_string(maxLineBytes_) + " bytes."));
        }
        line.append(start, length);
        blockPos_ += length;
        if (feed != nullptr) {
            ++blockPos_;
            return true;
        }
    }
}

CsvReader::~CsvReader() = default;

// When fields is given, current must be too. The last field stays in current, since only a
// delimiter completes one: with a comma, "a,b"x,c pushes a,bx and leaves c.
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
        // The first byte alone rules most positions out without a compare.
        if (c == delim.front() && text.compare(i, delim.size(), delim) == 0) {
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
        // out can already be past the limit, since a joined line feed is added after room is
        // measured; the comparison keeps the subtraction from wrapping then.
        const size_t room = out.size() < maxLineBytes_ ? maxLineBytes_ - out.size() : 0;
        if (!readPhysicalLine(physical_, room)) {
            // Set before the throw, so a later call returns false instead of reading on.
            atEnd_ = true;
            if (state.inQuotes) {
                throw std::runtime_error(path_ + " line " + std::to_string(openedOn) +
                                         ": the quoted field that opens on this line is never closed.");
            }
            return any;
        }
        ++lineNumber_;
        // Lines are cut at LF alone, so a CRLF line arrives with its CR. Dropping it here applies
        // within quoted fields too, where a CRLF becomes a single line feed.
        if (!physical_.empty() && physical_.back() == '\r') physical_.pop_back();
        if (any) {
            out.push_back('\n');
            // A further pass happens only while a quote is open, so this line feed is part of the
            // field's text.
            scan("\n", state, nullptr, nullptr);
        }
        any = true;
        const bool wasOpen = state.inQuotes;
        out += physical_;
        // Outside quotes only a quote can change what the rest of the line
        // means: a line without one ends the logical line as it is.
        if (!state.inQuotes && std::memchr(physical_.data(), kQuote, physical_.size()) == nullptr) return true;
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
    // Adds the field that no delimiter ended, so "a," gives two fields, the second one empty.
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
