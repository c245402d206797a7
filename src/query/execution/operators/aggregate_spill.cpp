/*
 * Spools encoded rows to unnamed temporary files and reads them back in the order they were
 * written. SpillPartitions picks a file from each row's hash, and SpillFile collects rows in a
 * memory buffer and moves them to disk in larger pieces. A file has two phases sharing that one
 * buffer: append until finishWriting, then next until it returns false. The value functions turn
 * single values into bytes inside a row and back, moving the caller's pointer along. Values with
 * no byte form go to a side vector, which must outlive the rows that point into it.
 */
#include "query/execution/operators/aggregate_spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace graph::query::execution::operators {

namespace {

constexpr size_t kWriteBuffer = 8 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;

// These double as the stored kind bytes and as the case labels for PropertyValue::index() in
// putScalarValue, so they must match the order of that type's alternatives.
constexpr uint8_t kNull = 0;
constexpr uint8_t kBool = 1;
constexpr uint8_t kInteger = 2;
constexpr uint8_t kDouble = 3;
constexpr uint8_t kString = 4;
constexpr uint8_t kHeld = 0xff;

// An empty TMPDIR counts as unset.
std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

int openTemporary() {
    const std::string dir = temporaryDirectory();
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // File systems without unnamed files: a private name, unlinked at once.
    std::string name = dir + "/qav-group-XXXXXX";
    // mkostemp fills in the X's in place, so name then holds the real path for unlink. The open
    // descriptor keeps the data alive after the name is gone.
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("Cannot ") + what + " a grouping's temporary file: " +
                             std::strerror(errno) + ".");
}

[[noreturn]] void damaged() { throw std::runtime_error("A grouping's temporary file holds a damaged row."); }

// Each step is invertible, so distinct inputs stay distinct, while the shifts and multiplications
// carry low input bits into the high bits that SpillPartitions::append uses.
uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

}  // namespace

std::unique_ptr<SpillFile> SpillFile::create() {
    const int fd = openTemporary();
    if (fd < 0) return nullptr;
    return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The length goes in front of the row so that next knows how much to read: a 300-byte row is
// preceded by the two bytes AC 02. A row larger than the buffer simply grows it and is flushed at
// once.
void SpillFile::append(const std::string& row) {
    if (buffer_.capacity() < kWriteBuffer) buffer_.reserve(kWriteBuffer);
    spillPutVarint(buffer_, row.size());
    buffer_.append(row);
    ++rows_;
    if (buffer_.size() >= kWriteBuffer) flush();
}

// written_ is both the file offset of the next write and the total that fill trusts as the file's
// length, so it advances only by what pwrite accepted. A short write continues from there.
void SpillFile::flush() {
    const char* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(written_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, and fail builds its message from errno.
            if (n == 0) errno = ENOSPC;
            fail("write");
        }
        p += n;
        left -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    buffer_.clear();
}

void SpillFile::finishWriting() {
    flush();
    buffer_ = std::string();
    // From here on pos_ is the first unread byte in buffer_, and readOffset_ the file offset of
    // the next read.
    pos_ = 0;
    readOffset_ = 0;
}

bool SpillFile::fill(size_t n) {
    if (buffer_.size() - pos_ >= n) return true;
    // Dropping the consumed bytes moves the rest to the front, so pointers into buffer_ do not
    // survive a call that gets this far.
    buffer_.erase(0, pos_);
    pos_ = 0;
    while (buffer_.size() < n && readOffset_ < written_) {
        // Reads at least 64 KiB even when little is missing, so many short rows share one system
        // call.
        const size_t want = std::max(n - buffer_.size(), kReadBuffer);
        const size_t at = buffer_.size();
        buffer_.resize(at + want);
        const ssize_t got = ::pread(fd_, buffer_.data() + at, want, static_cast<off_t>(readOffset_));
        if (got < 0 && errno == EINTR) {
            buffer_.resize(at);
            continue;
        }
        if (got < 0) fail("read");
        buffer_.resize(at + static_cast<size_t>(got));
        // End of file before written_ bytes were read means the file is shorter than what was put
        // into it.
        if (got == 0) damaged();
        readOffset_ += static_cast<uint64_t>(got);
    }
    return buffer_.size() >= n;
}

bool SpillFile::next(std::string& out) {
    if (!fill(1)) {
        if (buffer_.size() != pos_) damaged();
        return false;
    }
    // A length varint is at most ten bytes; the file may end sooner after a short one.
    fill(10);
    const char* p = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    const uint64_t length = spillGetVarint(p, end);
    pos_ = static_cast<size_t>(p - buffer_.data());
    // The length is checked against the file's size first, so a corrupt one cannot make fill
    // allocate a huge buffer. As fill may shift the buffer, the row is then addressed through pos_
    // and not through p.
    if (length > written_ || !fill(static_cast<size_t>(length))) damaged();
    out.assign(buffer_.data() + pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return true;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last byte.
void spillPutVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

uint64_t spillGetVarint(const char*& p, const char* end) {
    uint64_t v = 0;
    // The shifts run from 0 to 63, ten bytes in all; a tenth byte that still announces another is
    // damage.
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (p >= end) damaged();
        const auto byte = static_cast<uint8_t>(*p++);
        v |= uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return v;
    }
    damaged();
}

bool putScalarValue(std::string& out, const PropertyValue& value, size_t maxString) {
    switch (value.index()) {
        case kNull:
            out.push_back(static_cast<char>(kNull));
            return true;
        case kBool:
            out.push_back(static_cast<char>(kBool));
            out.push_back(value.get<bool>() ? 1 : 0);
            return true;
        case kInteger: {
            out.push_back(static_cast<char>(kInteger));
            const int64_t v = value.get<int64_t>();
            // Zigzag keeps small negative numbers short: -3 becomes 5, and spillGetValue turns 5
            // into 2 ^ -1, which is -3 again.
            spillPutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
            return true;
        }
        case kDouble: {
            out.push_back(static_cast<char>(kDouble));
            const double d = value.get<double>();
            char bytes[sizeof d];
            std::memcpy(bytes, &d, sizeof d);
            out.append(bytes, sizeof d);
            return true;
        }
        case kString: {
            const std::string& s = value.get<std::string>();
            // Refused before the kind byte is written, so out is unchanged on false.
            if (s.size() > maxString) return false;
            out.push_back(static_cast<char>(kString));
            spillPutVarint(out, s.size());
            out.append(s);
            return true;
        }
        default:
            return false;
    }
}

void spillPutValue(std::string& out, const PropertyValue& value, SpillValues& held) {
    // SIZE_MAX lifts the string limit, so strings of any length are written into the row.
    if (putScalarValue(out, value, SIZE_MAX)) return;
    out.push_back(static_cast<char>(kHeld));
    // The index is taken before the push, so it names the slot the value is about to get. Entries
    // of held must not be moved or removed while rows refer to them.
    spillPutVarint(out, held.size());
    held.push_back(value);
}

// Leaves p just past the value, so repeated calls decode a row's values in the order they were
// put.
PropertyValue spillGetValue(const char*& p, const char* end, const SpillValues& held) {
    if (p >= end) damaged();
    switch (static_cast<uint8_t>(*p++)) {
        case kNull:
            return PropertyValue();
        case kBool:
            if (p >= end) damaged();
            return PropertyValue(*p++ != 0);
        case kInteger: {
            const uint64_t v = spillGetVarint(p, end);
            return PropertyValue(static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1));
        }
        case kDouble: {
            double d;
            if (end - p < static_cast<std::ptrdiff_t>(sizeof d)) damaged();
            std::memcpy(&d, p, sizeof d);
            p += sizeof d;
            return PropertyValue(d);
        }
        case kString: {
            const uint64_t length = spillGetVarint(p, end);
            // Compared with the bytes left, since adding a corrupt length to p could run past the
            // buffer.
            if (length > static_cast<uint64_t>(end - p)) damaged();
            PropertyValue value(std::string(p, static_cast<size_t>(length)));
            p += length;
            return value;
        }
        case kHeld: {
            const uint64_t index = spillGetVarint(p, end);
            if (index >= held.size()) damaged();
            return held[static_cast<size_t>(index)];
        }
        default:
            damaged();
    }
}

// All files or none: when one cannot be made, the ones already open are closed with the partitions
// object.
std::unique_ptr<SpillPartitions> SpillPartitions::create(unsigned depth) {
    std::unique_ptr<SpillPartitions> partitions(new SpillPartitions(depth));
    for (size_t i = 0; i < kFanOut; ++i) {
        std::unique_ptr<SpillFile> file = SpillFile::create();
        if (!file) return nullptr;
        partitions->files_.push_back(std::move(file));
    }
    return partitions;
}

void SpillPartitions::append(uint64_t hash, const std::string& row) {
    // Four bits of a mix seeded by the depth: rows that shared a partition
    // one level up spread over all of them here.
    const uint64_t bits = mix(hash + 0x9e3779b97f4a7c15ULL * (depth_ + 1));
    // The top four bits give 0 to 15, which covers kFanOut exactly; a larger fan-out would need
    // more bits.
    files_[static_cast<size_t>(bits >> 60) % kFanOut]->append(row);
}

// Ownership of the used files passes to the caller, and empty ones are closed by the clear. No
// append may follow, as files_ is then empty.
std::vector<std::unique_ptr<SpillFile>> SpillPartitions::finish() {
    std::vector<std::unique_ptr<SpillFile>> used;
    for (std::unique_ptr<SpillFile>& file : files_) {
        if (file->rows() == 0) continue;
        file->finishWriting();
        used.push_back(std::move(file));
    }
    files_.clear();
    return used;
}

}  // namespace graph::query::execution::operators
