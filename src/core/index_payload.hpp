#pragma once

// The payload of an index page item by item, as Index describes it: the
// flag bits, the smallest items, and a bounds-checked reader over the used
// bytes. Shared by the page codec and the tree's searches over the encoded
// payload; inline, because those searches compare keys through the reader
// in their inner loops.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/binary_io.hpp"
#include "core/index.hpp"
#include "core/property_value.hpp"
#include "core/serializer.hpp"

namespace graph::index_payload {

constexpr uint8_t KEY_IN_CHAIN = 0x01;
constexpr uint8_t IDS_IN_CHAIN = 0x02;
// flags + the shortest key (null, 1 byte) + count, no ids.
constexpr uint64_t MIN_LEAF_ENTRY_BYTES = 6;
// flags + the shortest key + child id.
constexpr uint64_t MIN_CHILD_ITEM_BYTES = 10;
constexpr uint64_t FIRST_CHILD_BYTES = 8;

inline std::runtime_error damaged(int64_t pageId, const std::string& what) {
    return std::runtime_error("Index page " + std::to_string(pageId) + " is damaged: " + what);
}

// An input stream over a fixed byte range that reports how far it was read,
// so a key is decoded from the page without copying and never past its end.
class SpanBuf : public std::streambuf {
public:
    SpanBuf(const uint8_t* data, size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
    size_t consumed() const { return static_cast<size_t>(gptr() - eback()); }
};

// A search key made ready once for comparisons with the keys a payload
// holds, without decoding them: the kinds the index comparators order
// (boolean, integer, double, string); any other kind compares with nothing.
class KeyProbe {
public:
    explicit KeyProbe(const PropertyValue& key) : type_(key.getType()) {
        switch (type_) {
            case PropertyType::BOOLEAN: integer_ = key.get<bool>() ? 1 : 0; break;
            case PropertyType::INTEGER: integer_ = key.get<int64_t>(); break;
            case PropertyType::DOUBLE: double_ = key.get<double>(); break;
            case PropertyType::STRING: text_ = key.get<std::string>(); break;
            default: type_ = PropertyType::NULL_TYPE; break;
        }
    }
    // Whether any stored key can be compared with it.
    bool searchable() const { return type_ != PropertyType::NULL_TYPE; }
    PropertyType type() const { return type_; }
    // The key of an integer probe.
    int64_t integer() const { return integer_; }
    // The stored text of n bytes at `at` against a string probe's, byte by
    // byte as unsigned bytes, a proper prefix first: -1, 0 or 1. Keys are
    // short and differ early, so a loop beats a call to memcmp.
    [[gnu::always_inline]] int compareText(const uint8_t* at, size_t n) const {
        const auto* wanted = reinterpret_cast<const uint8_t*>(text_.data());
        const size_t common = n < text_.size() ? n : text_.size();
        for (size_t i = 0; i < common; ++i) {
            if (at[i] != wanted[i]) return at[i] < wanted[i] ? -1 : 1;
        }
        return n < text_.size() ? -1 : (n > text_.size() ? 1 : 0);
    }

    // Compares the stored key at `at` (left bytes readable) with the probe
    // and sets order to -1, 0 or 1 as the stored key sorts before, equal to
    // or after it. Returns the stored key's length, or 0, order untouched,
    // when it is of another kind or does not fit.
    [[gnu::always_inline]] size_t compare(const uint8_t* at, size_t left, int& order) const {
        if (left == 0 || static_cast<PropertyType>(at[0]) != type_) return 0;
        const char* bytes = reinterpret_cast<const char*>(at);
        auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
        switch (type_) {
            case PropertyType::BOOLEAN:
                if (left < 2 || at[1] > 1) return 0;
                order = sign(int64_t{at[1]}, integer_);
                return 2;
            case PropertyType::INTEGER:
                if (left < 9) return 0;
                order = sign(utils::loadLE<int64_t>(bytes + 1), integer_);
                return 9;
            case PropertyType::DOUBLE: {
                if (left < 9) return 0;
                const double stored = std::bit_cast<double>(utils::loadLE<uint64_t>(bytes + 1));
                order = std::isnan(stored) || std::isnan(double_) ? sign(std::isnan(stored), std::isnan(double_))
                                                                  : sign(stored, double_);
                return 9;
            }
            case PropertyType::STRING: {
                if (left < 5) return 0;
                const uint64_t n = utils::loadLE<uint32_t>(bytes + 1);
                if (n > left - 5) return 0;
                order = compareText(at + 5, n);
                return static_cast<size_t>(5 + n);
            }
            default: return 0;
        }
    }

private:
    PropertyType type_;
    int64_t integer_ = 0;
    double double_ = 0;
    std::string_view text_;  // the key's own text: the probe must not outlive it
};

// Bounds-checked cursor over the used part of a payload.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size, int64_t pageId) : data_(data), size_(size), pageId_(pageId) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    void require(uint64_t n) const {
        if (n > remaining()) [[unlikely]]
            throwShort(n);
    }
    uint8_t readU8() {
        require(1);
        return data_[pos_++];
    }
    uint32_t readU32() {
        require(4);
        const uint32_t v = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(data_ + pos_));
        pos_ += 4;
        return v;
    }
    int64_t readI64() {
        require(8);
        const int64_t v = utils::loadLE<int64_t>(reinterpret_cast<const char*>(data_ + pos_));
        pos_ += 8;
        return v;
    }
    int64_t readBlobId() {
        const int64_t id = readI64();
        if (id == 0) throw damaged(pageId_, "an item names blob chain 0.");
        return id;
    }
    // Decodes one key. Scalars, which are nearly all keys, are read straight
    // from the bytes; anything else, and any key that does not fit what is
    // left, goes through the value codec, whose errors pass through.
    PropertyValue readKey() {
        if (std::optional<PropertyValue> key = readScalarKey()) return std::move(*key);
        SpanBuf buf(data_ + pos_, remaining());
        std::istream in(&buf);
        PropertyValue key = utils::Serializer::deserialize<PropertyValue>(in);
        pos_ += buf.consumed();
        return key;
    }
    // Moves past one key; scalars are only measured, anything else is
    // decoded as readKey does, so a damaged key fails the same way.
    void skipKey() {
        if (const size_t n = scalarKeySize()) {
            pos_ += n;
            return;
        }
        readKey();
    }
    // Compares the key encoded at the position with key, which must be a
    // boolean, integer, double or string, in the order of the index
    // comparators (false before true, NaN after every number and equal to
    // NaN, strings byte by byte), and moves past it: -1, 0 or 1. Nothing,
    // and the position unchanged, when the stored key is of another type or
    // does not fit what is left.
    std::optional<int> compareKeyInPlace(const PropertyValue& key) { return compareKey(KeyProbe(key)); }
    // The same with the key prepared once for many comparisons.
    [[gnu::always_inline]] std::optional<int> compareKey(const KeyProbe& key) {
        int order = 0;
        const size_t n = key.compare(data_ + pos_, remaining(), order);
        if (n == 0) return std::nullopt;
        pos_ += n;
        return order;
    }
    void seek(size_t position) { pos_ = position; }
    void expectEnd() const {
        if (pos_ != size_) {
            throw damaged(pageId_, "its payload has " + std::to_string(size_ - pos_) +
                                       " bytes after the last item its counts allow.");
        }
    }

private:
    [[noreturn, gnu::cold, gnu::noinline]] void throwShort(uint64_t n) const {
        throw damaged(pageId_, "its payload ends inside an item (" + std::to_string(n) + " bytes needed at offset " +
                                   std::to_string(pos_) + " of " + std::to_string(size_) + ").");
    }

    // The same encoding as the value codec writes: a type tag, then the
    // value in little-endian order.
    std::optional<PropertyValue> readScalarKey() {
        const size_t left = remaining();
        if (left == 0) return std::nullopt;
        const char* at = reinterpret_cast<const char*>(data_ + pos_);
        auto take = [&](size_t n, PropertyValue value) -> std::optional<PropertyValue> {
            pos_ += n;
            return value;
        };
        switch (static_cast<PropertyType>(data_[pos_])) {
            case PropertyType::NULL_TYPE: return take(1, PropertyValue());
            case PropertyType::BOOLEAN:
                if (left < 2 || static_cast<uint8_t>(at[1]) > 1) return std::nullopt;
                return take(2, PropertyValue(at[1] == 1));
            case PropertyType::INTEGER:
                if (left < 9) return std::nullopt;
                return take(9, PropertyValue(utils::loadLE<int64_t>(at + 1)));
            case PropertyType::DOUBLE:
                if (left < 9) return std::nullopt;
                return take(9, PropertyValue(std::bit_cast<double>(utils::loadLE<uint64_t>(at + 1))));
            case PropertyType::STRING: {
                if (left < 5) return std::nullopt;
                const uint64_t n = utils::loadLE<uint32_t>(at + 1);
                if (n > left - 5) return std::nullopt;
                return take(5 + n, PropertyValue(std::string(at + 5, n)));
            }
            case PropertyType::DATE:
                if (left < 5) return std::nullopt;
                return take(5, PropertyValue(TemporalDate(utils::loadLE<int32_t>(at + 1))));
            case PropertyType::DATETIME:
                if (left < 9) return std::nullopt;
                return take(9, PropertyValue(TemporalDateTime(utils::loadLE<int64_t>(at + 1))));
            case PropertyType::DURATION:
                if (left < 25) return std::nullopt;
                return take(25, PropertyValue(TemporalDuration(utils::loadLE<int64_t>(at + 1),
                                                               utils::loadLE<int64_t>(at + 9),
                                                               utils::loadLE<int64_t>(at + 17))));
            default: return std::nullopt;
        }
    }

    // The encoded size of the scalar key at the position, 0 where
    // readScalarKey would not read one.
    size_t scalarKeySize() const {
        const size_t left = remaining();
        if (left == 0) return 0;
        const char* at = reinterpret_cast<const char*>(data_ + pos_);
        auto fits = [left](size_t n) { return n <= left ? n : 0; };
        switch (static_cast<PropertyType>(data_[pos_])) {
            case PropertyType::NULL_TYPE: return 1;
            case PropertyType::BOOLEAN: return left >= 2 && static_cast<uint8_t>(at[1]) <= 1 ? 2 : 0;
            case PropertyType::INTEGER:
            case PropertyType::DOUBLE:
            case PropertyType::DATETIME: return fits(9);
            case PropertyType::STRING: {
                if (left < 5) return 0;
                const uint64_t n = utils::loadLE<uint32_t>(at + 1);
                return n > left - 5 ? 0 : static_cast<size_t>(5 + n);
            }
            case PropertyType::DATE: return fits(5);
            case PropertyType::DURATION: return fits(25);
            default: return 0;
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    int64_t pageId_;
};

inline void writeKey(std::ostream& os, const PropertyValue& key) { utils::Serializer::serialize(os, key); }

inline uint64_t placedSize(uint64_t bytes) { return bytes <= Index::MAX_INLINE_BYTES ? bytes : 8; }

}  // namespace graph::index_payload
