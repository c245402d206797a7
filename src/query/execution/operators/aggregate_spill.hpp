#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::execution::operators {

// A grouping that outgrows its memory writes the rows of groups it does not
// hold to temporary files, one per hash partition, and groups each file
// alone afterwards. A row is self-delimiting bytes:
//   varint length, then the row's own bytes as the grouping encodes them.
// Values inside a row are a kind byte and a payload: nothing for null, one
// byte for a boolean, a zigzag varint for an integer, the eight bytes of a
// double as given, a varint length and the bytes for a string. Any other
// value (lists, maps, temporals, entities) stays in memory in SpillValues
// and the row holds its index there: such keys are rare, and an entity
// cannot be read back by value.

// One temporary file, unlinked from the start: written once in order, then
// read back in order. Files are made in the system's temporary directory
// (TMPDIR) with mode 0600.
class SpillFile {
public:
    // Null when no temporary file can be made.
    static std::unique_ptr<SpillFile> create();
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Adds one row. Throws std::runtime_error when the file cannot take it
    // (a full disk, say).
    void append(const std::string& row);
    size_t rows() const { return rows_; }
    // Ends writing; the reads start at the first row.
    void finishWriting();
    // The next row into out; false after the last. Throws std::runtime_error
    // on a failed read or a file that ends inside a row.
    bool next(std::string& out);

private:
    explicit SpillFile(int fd) : fd_(fd) {}
    void flush();
    // At least n bytes past pos_ in buffer_, or false at the end of the file.
    bool fill(size_t n);

    int fd_ = -1;
    std::string buffer_;
    size_t pos_ = 0;
    uint64_t written_ = 0;
    uint64_t readOffset_ = 0;
    size_t rows_ = 0;
};

// Values of spilled rows that are not written into them.
using SpillValues = std::vector<PropertyValue>;

// The kind byte and payload above of a null, boolean, integer, double or
// string of at most maxString bytes, as groups pack their keys too; false,
// and nothing written, for any other value.
bool putScalarValue(std::string& out, const PropertyValue& value, size_t maxString);
void spillPutVarint(std::string& out, uint64_t v);
// Throws std::runtime_error when the row ends inside the varint.
uint64_t spillGetVarint(const char*& p, const char* end);
void spillPutValue(std::string& out, const PropertyValue& value, SpillValues& held);
// Throws std::runtime_error on bytes no spillPutValue wrote.
PropertyValue spillGetValue(const char*& p, const char* end, const SpillValues& held);

// The partition files one grouping writes while it spills.
class SpillPartitions {
public:
    static constexpr size_t kFanOut = 16;

    // Null when the files cannot be made. depth picks the hash bits, so a
    // partition spilled again splits on bits its rows do not share.
    static std::unique_ptr<SpillPartitions> create(unsigned depth);

    void append(uint64_t hash, const std::string& row);
    // Ends writing: the files that hold rows, in partition order.
    std::vector<std::unique_ptr<SpillFile>> finish();

private:
    explicit SpillPartitions(unsigned depth) : depth_(depth) {}
    unsigned depth_;
    std::vector<std::unique_ptr<SpillFile>> files_;
};

}  // namespace graph::query::execution::operators
