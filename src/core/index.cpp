#include "core/index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "core/entity_type.hpp"
#include "core/serializer.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph {

namespace {

constexpr uint8_t KEY_IN_CHAIN = 0x01;
constexpr uint8_t IDS_IN_CHAIN = 0x02;
// flags + the shortest key (null, 1 byte) + count, no ids.
constexpr uint64_t MIN_LEAF_ENTRY_BYTES = 6;
// flags + the shortest key + child id.
constexpr uint64_t MIN_CHILD_ITEM_BYTES = 10;
constexpr uint64_t FIRST_CHILD_BYTES = 8;

std::runtime_error damaged(int64_t pageId, const std::string& what) {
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

// Bounds-checked cursor over the used part of a payload.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size, int64_t pageId) : data_(data), size_(size), pageId_(pageId) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    void require(uint64_t n) const {
        if (n > remaining()) {
            throw damaged(pageId_, "its payload ends inside an item (" + std::to_string(n) + " bytes needed at offset " +
                                       std::to_string(pos_) + " of " + std::to_string(size_) + ").");
        }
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
    std::optional<int> compareKeyInPlace(const PropertyValue& key) {
        const size_t left = remaining();
        if (left == 0 || static_cast<PropertyType>(data_[pos_]) != key.getType()) return std::nullopt;
        const char* at = reinterpret_cast<const char*>(data_ + pos_);
        auto order = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
        switch (key.getType()) {
            case PropertyType::BOOLEAN: {
                if (left < 2 || static_cast<uint8_t>(at[1]) > 1) return std::nullopt;
                pos_ += 2;
                return order(at[1] == 1, key.get<bool>());
            }
            case PropertyType::INTEGER: {
                if (left < 9) return std::nullopt;
                pos_ += 9;
                return order(utils::loadLE<int64_t>(at + 1), key.get<int64_t>());
            }
            case PropertyType::DOUBLE: {
                if (left < 9) return std::nullopt;
                pos_ += 9;
                const double stored = std::bit_cast<double>(utils::loadLE<uint64_t>(at + 1));
                const double wanted = key.get<double>();
                if (std::isnan(stored) || std::isnan(wanted)) return order(std::isnan(stored), std::isnan(wanted));
                return order(stored, wanted);
            }
            case PropertyType::STRING: {
                if (left < 5) return std::nullopt;
                const uint64_t n = utils::loadLE<uint32_t>(at + 1);
                if (n > left - 5) return std::nullopt;
                pos_ += 5 + n;
                const std::string& wanted = key.get<std::string>();
                const int c = std::string_view(at + 5, n).compare(wanted);
                return c < 0 ? -1 : (c > 0 ? 1 : 0);
            }
            default: return std::nullopt;
        }
    }
    void seek(size_t position) { pos_ = position; }
    void expectEnd() const {
        if (pos_ != size_) {
            throw damaged(pageId_, "its payload has " + std::to_string(size_ - pos_) +
                                       " bytes after the last item its counts allow.");
        }
    }

private:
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

void writeKey(std::ostream& os, const PropertyValue& key) { utils::Serializer::serialize(os, key); }

} // namespace

Index::Index(int64_t id, NodeType nodeType, uint32_t treeTag)
    : id_(id), treeTag_(treeTag), level_(nodeType == NodeType::LEAF ? 0 : 1), nodeType_(nodeType) {}

void Index::serialize(std::ostream& os) const {
    utils::writeLE<int64_t>(os, id_);
    utils::writeLE<int64_t>(os, parentId_);
    utils::writeLE<int64_t>(os, nextLeafId_);
    utils::writeLE<int64_t>(os, prevLeafId_);
    utils::writeLE<uint32_t>(os, treeTag_);
    utils::writeLE<uint32_t>(os, entryCount_);
    utils::writeLE<uint32_t>(os, childCount_);
    utils::writeLE<uint32_t>(os, dataSize_);
    utils::writeLE<uint8_t>(os, level_);
    utils::writeLE<uint8_t>(os, static_cast<uint8_t>(nodeType_));
    utils::writeLE<uint8_t>(os, isActive_ ? 1 : 0);
    os.write(reinterpret_cast<const char*>(payload_.data()), static_cast<std::streamsize>(payload_.size()));
}

Index Index::deserialize(std::istream& is) {
    Index page;
    page.id_ = utils::readLE<int64_t>(is);
    page.parentId_ = utils::readLE<int64_t>(is);
    page.nextLeafId_ = utils::readLE<int64_t>(is);
    page.prevLeafId_ = utils::readLE<int64_t>(is);
    page.treeTag_ = utils::readLE<uint32_t>(is);
    page.entryCount_ = utils::readLE<uint32_t>(is);
    page.childCount_ = utils::readLE<uint32_t>(is);
    page.dataSize_ = utils::readLE<uint32_t>(is);
    page.level_ = utils::readLE<uint8_t>(is);
    const uint8_t nodeType = utils::readLE<uint8_t>(is);
    const uint8_t active = utils::readLE<uint8_t>(is);
    is.read(reinterpret_cast<char*>(page.payload_.data()), static_cast<std::streamsize>(PAYLOAD_SIZE));
    if (is.gcount() != static_cast<std::streamsize>(PAYLOAD_SIZE)) {
        throw std::runtime_error("Unexpected end of data while reading a record.");
    }
    checkFixedFields(page, nodeType, active);
    return page;
}

Index Index::deserializeFromBuffer(const char* slot) {
    using utils::loadLE;
    Index page;
    page.id_ = loadLE<int64_t>(slot + 0);
    page.parentId_ = loadLE<int64_t>(slot + 8);
    page.nextLeafId_ = loadLE<int64_t>(slot + 16);
    page.prevLeafId_ = loadLE<int64_t>(slot + 24);
    page.treeTag_ = loadLE<uint32_t>(slot + 32);
    page.entryCount_ = loadLE<uint32_t>(slot + 36);
    page.childCount_ = loadLE<uint32_t>(slot + 40);
    page.dataSize_ = loadLE<uint32_t>(slot + 44);
    page.level_ = static_cast<uint8_t>(slot[48]);
    const auto nodeType = static_cast<uint8_t>(slot[49]);
    const auto active = static_cast<uint8_t>(slot[50]);
    std::memcpy(page.payload_.data(), slot + HEAD_SIZE, PAYLOAD_SIZE);
    checkFixedFields(page, nodeType, active);
    return page;
}

void Index::checkFixedFields(Index& page, uint8_t nodeType, uint8_t active) {
    const int64_t id = page.id_;
    if (nodeType > 1) throw damaged(id, "unknown node type " + std::to_string(nodeType) + ".");
    if (active > 1) throw damaged(id, "invalid active flag " + std::to_string(active) + ".");
    page.nodeType_ = static_cast<NodeType>(nodeType);
    page.isActive_ = active == 1;

    // The payload codecs rely on these, so a page that passes them can be
    // walked without ever leaving its 205 bytes.
    const uint64_t size = page.dataSize_;
    if (size > PAYLOAD_SIZE) {
        throw damaged(id, "data size " + std::to_string(size) + " exceeds the payload capacity of " +
                              std::to_string(PAYLOAD_SIZE) + " bytes.");
    }
    if (page.nodeType_ == NodeType::LEAF) {
        if (page.level_ != 0) throw damaged(id, "a leaf has level " + std::to_string(page.level_) + ".");
        if (page.childCount_ != 0) {
            throw damaged(id, "a leaf has child count " + std::to_string(page.childCount_) + ".");
        }
        if (uint64_t{page.entryCount_} * MIN_LEAF_ENTRY_BYTES > size) {
            throw damaged(id, std::to_string(page.entryCount_) + " entries cannot fit in " + std::to_string(size) +
                                  " payload bytes.");
        }
    } else if (page.childCount_ == 0) {
        if (page.entryCount_ != 0 || size != 0) {
            throw damaged(id, "an internal page without children has entry count " +
                                  std::to_string(page.entryCount_) + " and data size " + std::to_string(size) + ".");
        }
    } else {
        if (page.level_ == 0) throw damaged(id, "an internal page with children has level 0.");
        if (uint64_t{page.entryCount_} + 1 != page.childCount_) {
            throw damaged(id, "entry count " + std::to_string(page.entryCount_) + " does not match child count " +
                                  std::to_string(page.childCount_) + ".");
        }
        if (FIRST_CHILD_BYTES + (uint64_t{page.childCount_} - 1) * MIN_CHILD_ITEM_BYTES > size) {
            throw damaged(id, std::to_string(page.childCount_) + " children cannot fit in " + std::to_string(size) +
                                  " payload bytes.");
        }
    }
}

bool Index::isUnderflow(double fraction) const {
    if (!std::isfinite(fraction)) throw std::invalid_argument("Underflow fraction must be a finite number.");
    if (parentId_ == 0) return false;
    const double scaled = fraction * static_cast<double>(PAYLOAD_SIZE);
    // Truncated to a 64-bit integer, then taken as 32 bits, as the tree
    // algorithms expect; the clamp only keeps the conversion defined.
    const double limit = 9.0e18;
    const int64_t truncated = static_cast<int64_t>(scaled > limit ? limit : (scaled < -limit ? -limit : scaled));
    const uint32_t threshold = static_cast<uint32_t>(truncated);
    return dataSize_ < threshold;
}

uint64_t Index::getEntrySerializedSize(const Entry& entry) {
    const uint64_t keyBytes = utils::getSerializedSize(entry.key);
    const uint64_t idBytes = 8 * static_cast<uint64_t>(entry.values.size());
    return 1 + (keyBytes <= MAX_INLINE_BYTES ? keyBytes : 8) + 4 + (idBytes <= MAX_INLINE_BYTES ? idBytes : 8);
}

std::vector<Index::StoredEntry> Index::decodeLeafPayload() const {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    std::vector<StoredEntry> out;
    if (dataSize_ > PAYLOAD_SIZE) throw damaged(id_, "data size exceeds the payload capacity.");
    PayloadReader in(payload_.data(), dataSize_, id_);
    out.reserve(entryCount_);
    for (uint32_t i = 0; i < entryCount_; ++i) {
        StoredEntry stored;
        Entry& e = stored.entry;
        const uint8_t flags = in.readU8();
        if ((flags & ~(KEY_IN_CHAIN | IDS_IN_CHAIN)) != 0) {
            throw damaged(id_, "entry " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) {
            e.keyBlobId = in.readBlobId();
        } else {
            e.key = in.readKey();
        }
        stored.valueCount = in.readU32();
        if (flags & IDS_IN_CHAIN) {
            e.valuesBlobId = in.readBlobId();
        } else {
            in.require(uint64_t{stored.valueCount} * 8);
            e.values.reserve(stored.valueCount);
            for (uint32_t k = 0; k < stored.valueCount; ++k) e.values.push_back(in.readI64());
        }
        out.push_back(std::move(stored));
    }
    in.expectEnd();
    return out;
}

void Index::encodeLeafPayload(const std::vector<Entry>& entries) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be set on leaf nodes.");
    std::ostringstream os(std::ios::binary);
    for (const Entry& e : entries) {
        const bool keyInChain = utils::getSerializedSize(e.key) > MAX_INLINE_BYTES;
        const bool idsInChain = 8 * static_cast<uint64_t>(e.values.size()) > MAX_INLINE_BYTES;
        if (keyInChain && e.keyBlobId == 0) {
            throw std::logic_error("A key of more than 32 encoded bytes must be stored in a blob chain first.");
        }
        if (idsInChain && e.valuesBlobId == 0) {
            throw std::logic_error("An id list of more than 4 ids must be stored in a blob chain first.");
        }
        if (e.values.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("An index entry holds more ids than a page can count.");
        }
        utils::writeLE<uint8_t>(os, static_cast<uint8_t>((keyInChain ? KEY_IN_CHAIN : 0) | (idsInChain ? IDS_IN_CHAIN : 0)));
        if (keyInChain) {
            utils::writeLE<int64_t>(os, e.keyBlobId);
        } else {
            writeKey(os, e.key);
        }
        utils::writeLE<uint32_t>(os, static_cast<uint32_t>(e.values.size()));
        if (idsInChain) {
            utils::writeLE<int64_t>(os, e.valuesBlobId);
        } else {
            for (int64_t v : e.values) utils::writeLE<int64_t>(os, v);
        }
    }
    const std::string bytes = os.str();
    if (bytes.size() > PAYLOAD_SIZE) {
        throw std::runtime_error(
            "FATAL: Leaf node data exceeds capacity after handling overflows. A split should have occurred.");
    }
    payload_.fill(0);
    std::memcpy(payload_.data(), bytes.data(), bytes.size());
    dataSize_ = static_cast<uint32_t>(bytes.size());
    entryCount_ = static_cast<uint32_t>(entries.size());
}

std::vector<Index::ChildEntry> Index::decodeInternalPayload() const {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be retrieved from internal nodes.");
    std::vector<ChildEntry> out;
    if (childCount_ == 0) return out;
    if (dataSize_ > PAYLOAD_SIZE) throw damaged(id_, "data size exceeds the payload capacity.");
    PayloadReader in(payload_.data(), dataSize_, id_);
    // childCount passed deserialize's size check, so this stays small.
    out.reserve(childCount_);
    ChildEntry first;
    first.childId = in.readI64();
    out.push_back(std::move(first));
    for (uint32_t i = 1; i < childCount_; ++i) {
        ChildEntry c;
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) {
            throw damaged(id_, "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) {
            c.keyBlobId = in.readBlobId();
        } else {
            c.key = in.readKey();
        }
        c.childId = in.readI64();
        out.push_back(std::move(c));
    }
    in.expectEnd();
    return out;
}

void Index::encodeInternalPayload(const std::vector<ChildEntry>& children) {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be set on internal nodes.");
    std::ostringstream os(std::ios::binary);
    for (size_t i = 0; i < children.size(); ++i) {
        const ChildEntry& c = children[i];
        if (i > 0) {
            const bool keyInChain = utils::getSerializedSize(c.key) > MAX_INLINE_BYTES;
            if (keyInChain && c.keyBlobId == 0) {
                throw std::logic_error("A key of more than 32 encoded bytes must be stored in a blob chain first.");
            }
            utils::writeLE<uint8_t>(os, keyInChain ? KEY_IN_CHAIN : 0);
            if (keyInChain) {
                utils::writeLE<int64_t>(os, c.keyBlobId);
            } else {
                writeKey(os, c.key);
            }
        }
        utils::writeLE<int64_t>(os, c.childId);
    }
    const std::string bytes = os.str();
    if (bytes.size() > PAYLOAD_SIZE) {
        throw std::runtime_error("FATAL: Internal node data exceeds capacity. A split should have been performed.");
    }
    payload_.fill(0);
    std::memcpy(payload_.data(), bytes.data(), bytes.size());
    dataSize_ = static_cast<uint32_t>(bytes.size());
    childCount_ = static_cast<uint32_t>(children.size());
    entryCount_ = children.empty() ? 0 : childCount_ - 1;
}

namespace {

// Payload offsets of every child id of an internal page, found by walking
// past the keys; a damaged payload throws before anything is changed.
std::vector<size_t> childIdOffsets(const uint8_t* payload, uint32_t dataSize, uint32_t childCount, int64_t pageId) {
    if (dataSize > Index::PAYLOAD_SIZE) throw damaged(pageId, "data size exceeds the payload capacity.");
    PayloadReader in(payload, dataSize, pageId);
    std::vector<size_t> offsets;
    offsets.reserve(childCount);
    offsets.push_back(in.position());
    in.readI64();
    for (uint32_t i = 1; i < childCount; ++i) {
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) {
            throw damaged(pageId, "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) {
            in.readBlobId();
        } else {
            in.readKey();
        }
        offsets.push_back(in.position());
        in.readI64();
    }
    in.expectEnd();
    return offsets;
}

} // namespace

bool Index::updateChildId(int64_t oldId, int64_t newId) {
    if (nodeType_ == NodeType::LEAF || childCount_ == 0) return false;
    // Keys are kept byte for byte rather than re-encoded, so nothing but the
    // matching child ids can change.
    const std::vector<size_t> offsets = childIdOffsets(payload_.data(), dataSize_, childCount_, id_);
    bool changed = false;
    for (size_t off : offsets) {
        char* at = reinterpret_cast<char*>(payload_.data() + off);
        if (utils::loadLE<int64_t>(at) == oldId) {
            utils::storeLE<int64_t>(at, newId);
            changed = true;
        }
    }
    return changed;
}

std::vector<int64_t> Index::getChildIds() const {
    std::vector<int64_t> ids;
    if (nodeType_ == NodeType::LEAF || childCount_ == 0) return ids;
    const std::vector<size_t> offsets = childIdOffsets(payload_.data(), dataSize_, childCount_, id_);
    ids.reserve(offsets.size());
    for (size_t off : offsets) ids.push_back(utils::loadLE<int64_t>(reinterpret_cast<const char*>(payload_.data() + off)));
    return ids;
}

namespace {

constexpr uint32_t INDEX_OWNER_TYPE = static_cast<uint32_t>(EntityType::Index);

uint64_t placedSize(uint64_t bytes) { return bytes <= Index::MAX_INLINE_BYTES ? bytes : 8; }

std::string encodeKey(const PropertyValue& key) {
    std::ostringstream os(std::ios::binary);
    writeKey(os, key);
    return os.str();
}

std::string encodeIds(const std::vector<int64_t>& ids) {
    std::string out(ids.size() * 8, '\0');
    for (size_t i = 0; i < ids.size(); ++i) utils::storeLE<int64_t>(&out[i * 8], ids[i]);
    return out;
}

// The chain must hold exactly one key encoding.
PropertyValue decodeChainKey(const std::string& bytes, int64_t pageId, int64_t head) {
    SpanBuf buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::istream in(&buf);
    PropertyValue key = utils::Serializer::deserialize<PropertyValue>(in);
    if (buf.consumed() != bytes.size()) {
        throw damaged(pageId, "the key chain " + std::to_string(head) + " holds " +
                                  std::to_string(bytes.size() - buf.consumed()) + " bytes after the key.");
    }
    return key;
}

std::vector<int64_t> decodeChainIds(const std::string& bytes, uint32_t count, int64_t pageId, int64_t head) {
    if (bytes.size() != uint64_t{count} * 8) {
        throw damaged(pageId, "the id chain " + std::to_string(head) + " holds " + std::to_string(bytes.size()) +
                                  " bytes for " + std::to_string(count) + " ids.");
    }
    std::vector<int64_t> ids(count);
    for (uint32_t i = 0; i < count; ++i) ids[i] = utils::loadLE<int64_t>(bytes.data() + uint64_t{i} * 8);
    return ids;
}

// Reads chains of one page; the chain manager is made only when a chain is
// met, so pages of short keys never need a data manager.
class ChainReader {
public:
    ChainReader(const Index::DataManagerPtr& dm) : dm_(dm) {}
    std::string read(int64_t head) { return manager().readBlobChain(head); }

protected:
    BlobChainManager& manager() {
        if (!manager_) {
            if (!dm_) throw std::logic_error("Index pages need a data manager to reach their blob chains.");
            manager_.emplace(dm_);
        }
        return *manager_;
    }
    const Index::DataManagerPtr& dm_;

private:
    std::optional<BlobChainManager> manager_;
};

// The chain writes of one page encoding, made so that a failure leaves the
// stored page and its chains as they were: new chains are created first,
// and replaced or released chains are deleted only once every new chain
// exists and the page is encoded (commit). Without commit the chains created
// so far are deleted again.
class ChainWriter : public ChainReader {
public:
    ChainWriter(const Index::DataManagerPtr& dm, int64_t ownerId) : ChainReader(dm), ownerId_(ownerId) {}
    ChainWriter(const ChainWriter&) = delete;
    ChainWriter& operator=(const ChainWriter&) = delete;
    ~ChainWriter() {
        if (committed_) return;
        for (int64_t head : created_) {
            // Cleanup while another error propagates: that error is the one
            // to report, and a chain left over here is only unused space.
            try {
                manager().deleteBlobChain(head);
            } catch (...) {
            }
        }
    }

    // The head of a chain holding bytes: current when it already does.
    int64_t place(int64_t current, const std::string& bytes) {
        if (current != 0 && manager().isDataSame(current, bytes)) {
            kept_.insert(current);
            return current;
        }
        const std::vector<Blob> chain = manager().createBlobChain(ownerId_, INDEX_OWNER_TYPE, bytes, true);
        const int64_t head = chain.front().getId();
        created_.push_back(head);
        if (current != 0) released_.push_back(current);
        return head;
    }
    void release(int64_t current) {
        if (current != 0) released_.push_back(current);
    }
    void commit() {
        committed_ = true;
        std::unordered_set<int64_t> done;
        for (int64_t head : released_) {
            if (kept_.count(head) != 0 || !done.insert(head).second) continue;
            // A damaged page may name a chain that is already gone.
            if (dm_ && dm_->getBlob(head).getId() == 0) continue;
            manager().deleteBlobChain(head);
        }
    }

private:
    int64_t ownerId_;
    std::vector<int64_t> created_;
    std::vector<int64_t> released_;
    std::unordered_set<int64_t> kept_;
    bool committed_ = false;
};

} // namespace

uint64_t Index::getLeafSerializedSize(const std::vector<Entry>& entries) {
    uint64_t total = 0;
    for (const Entry& e : entries) total += getEntrySerializedSize(e);
    return total;
}

uint64_t Index::getInternalSerializedSize(const std::vector<ChildEntry>& children) {
    if (children.empty()) return 0;
    uint64_t total = FIRST_CHILD_BYTES;
    for (size_t i = 1; i < children.size(); ++i) total += 1 + placedSize(utils::getSerializedSize(children[i].key)) + 8;
    return total;
}

std::vector<Index::Entry> Index::getAllEntries(const DataManagerPtr& dm) const {
    std::vector<StoredEntry> stored = decodeLeafPayload();
    std::vector<Entry> out;
    out.reserve(stored.size());
    ChainReader chains(dm);
    for (StoredEntry& s : stored) {
        Entry& e = s.entry;
        if (e.keyBlobId != 0) e.key = decodeChainKey(chains.read(e.keyBlobId), id_, e.keyBlobId);
        if (e.valuesBlobId != 0) e.values = decodeChainIds(chains.read(e.valuesBlobId), s.valueCount, id_, e.valuesBlobId);
        out.push_back(std::move(e));
    }
    return out;
}

void Index::setAllEntries(std::vector<Entry>& entries, const DataManagerPtr& dm) { setAllEntries(entries, dm, {}); }

void Index::setAllEntries(std::vector<Entry>& entries, const DataManagerPtr& dm,
                          const std::vector<int64_t>& releasedChains) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be set on leaf nodes.");
    for (const Entry& e : entries) {
        if (e.values.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("An index entry holds more ids than a page can count.");
        }
    }
    // Refused before any chain is touched, so the stored page stays valid.
    if (getLeafSerializedSize(entries) > PAYLOAD_SIZE) {
        throw std::runtime_error(
            "FATAL: Leaf node data exceeds capacity after handling overflows. A split should have occurred.");
    }
    ChainWriter chains(dm, id_);
    std::vector<std::pair<int64_t, int64_t>> heads(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (utils::getSerializedSize(e.key) > MAX_INLINE_BYTES) {
            heads[i].first = chains.place(e.keyBlobId, encodeKey(e.key));
        } else {
            chains.release(e.keyBlobId);
        }
        if (8 * static_cast<uint64_t>(e.values.size()) > MAX_INLINE_BYTES) {
            heads[i].second = chains.place(e.valuesBlobId, encodeIds(e.values));
        } else {
            chains.release(e.valuesBlobId);
        }
    }
    for (int64_t head : releasedChains) chains.release(head);

    std::vector<std::pair<int64_t, int64_t>> previous(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        previous[i] = {entries[i].keyBlobId, entries[i].valuesBlobId};
        entries[i].keyBlobId = heads[i].first;
        entries[i].valuesBlobId = heads[i].second;
    }
    try {
        encodeLeafPayload(entries);
    } catch (...) {
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].keyBlobId = previous[i].first;
            entries[i].valuesBlobId = previous[i].second;
        }
        throw;
    }
    chains.commit();
}

namespace {

// The first stored entry whose key is not below key (lower_bound). Keys in
// chains are read only when the search compares against them, and kept in
// the entries once read.
std::vector<Index::StoredEntry>::iterator lowerBoundReadingChains(std::vector<Index::StoredEntry>& stored,
                                                                   const PropertyValue& key, ChainReader& chains,
                                                                   const Index::KeyComparator& less, int64_t pageId) {
    size_t low = 0;
    size_t high = stored.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        Index::Entry& e = stored[mid].entry;
        if (e.keyBlobId != 0 && e.key.isNull()) e.key = decodeChainKey(chains.read(e.keyBlobId), pageId, e.keyBlobId);
        if (less(e.key, key)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < stored.size()) {
        Index::Entry& e = stored[low].entry;
        if (e.keyBlobId != 0 && e.key.isNull()) e.key = decodeChainKey(chains.read(e.keyBlobId), pageId, e.keyBlobId);
    }
    return stored.begin() + static_cast<std::ptrdiff_t>(low);
}

} // namespace

std::vector<int64_t> Index::findValues(const PropertyValue& key, const DataManagerPtr& dm,
                                       const KeyComparator& less) const {
    // Only keys are needed to search; the id chain is read for the match alone.
    std::vector<StoredEntry> stored = decodeLeafPayload();
    ChainReader chains(dm);
    auto it = lowerBoundReadingChains(stored, key, chains, less, id_);
    if (it == stored.end() || less(key, it->entry.key)) return {};
    if (it->entry.valuesBlobId == 0) return it->entry.values;
    return decodeChainIds(chains.read(it->entry.valuesBlobId), it->valueCount, id_, it->entry.valuesBlobId);
}

uint64_t Index::countValues(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less) const {
    std::vector<StoredEntry> stored = decodeLeafPayload();
    ChainReader chains(dm);
    auto it = lowerBoundReadingChains(stored, key, chains, less, id_);
    if (it == stored.end() || less(key, it->entry.key)) return 0;
    return it->entry.valuesBlobId == 0 ? it->entry.values.size() : it->valueCount;
}

namespace {

bool searchableInPlace(const PropertyValue& key) {
    switch (key.getType()) {
        case PropertyType::BOOLEAN:
        case PropertyType::INTEGER:
        case PropertyType::DOUBLE:
        case PropertyType::STRING: return true;
        default: return false;
    }
}

// Where the leaf entry equal to a key lies, found by one walk over the
// payload that checks it as decodeLeafPayload does.
struct LeafMatch {
    bool found = false;
    uint32_t count = 0;
    int64_t chainHead = 0;  // 0: the ids are inline
    size_t idsAt = 0;
};

std::optional<LeafMatch> matchLeafEntry(const std::array<uint8_t, Index::PAYLOAD_SIZE>& payload, uint32_t dataSize,
                                        uint32_t entryCount, int64_t pageId, const PropertyValue& key) {
    if (!searchableInPlace(key) || dataSize > Index::PAYLOAD_SIZE) return std::nullopt;
    PayloadReader in(payload.data(), dataSize, pageId);
    LeafMatch match;
    for (uint32_t i = 0; i < entryCount; ++i) {
        const uint8_t flags = in.readU8();
        if ((flags & ~(KEY_IN_CHAIN | IDS_IN_CHAIN)) != 0 || (flags & KEY_IN_CHAIN) != 0) return std::nullopt;
        const std::optional<int> order = in.compareKeyInPlace(key);
        if (!order) return std::nullopt;
        const uint32_t count = in.readU32();
        const bool hit = *order == 0 && !match.found;
        if (hit) {
            match.found = true;
            match.count = count;
        }
        if (flags & IDS_IN_CHAIN) {
            const int64_t head = in.readBlobId();
            if (hit) match.chainHead = head;
        } else {
            in.require(uint64_t{count} * 8);
            if (hit) match.idsAt = in.position();
            in.seek(in.position() + uint64_t{count} * 8);
        }
    }
    in.expectEnd();
    return match;
}

} // namespace

PropertyValue Index::getSeparator(size_t position, const DataManagerPtr& dm) const {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be retrieved from internal nodes.");
    if (position == 0 || position >= childCount_) throw std::logic_error("No separator at this child position.");
    std::vector<ChildEntry> children = decodeInternalPayload();
    ChildEntry& c = children[position];
    if (c.keyBlobId == 0) return std::move(c.key);
    ChainReader chains(dm);
    return decodeChainKey(chains.read(c.keyBlobId), id_, c.keyBlobId);
}

bool Index::findChildInPlace(const PropertyValue& key, int64_t& childId) const {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("findChild is for internal nodes only.");
    if (childCount_ == 0) {
        childId = 0;
        return true;
    }
    if (!searchableInPlace(key) || dataSize_ > PAYLOAD_SIZE) return false;
    PayloadReader in(payload_.data(), dataSize_, id_);
    int64_t chosen = in.readI64();
    bool passed = false;  // a separator above the key was met
    for (uint32_t i = 1; i < childCount_; ++i) {
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) {
            throw damaged(id_, "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) return false;
        const std::optional<int> order = in.compareKeyInPlace(key);
        if (!order) return false;
        const int64_t child = in.readI64();
        // The last child whose separator is not above the key.
        if (*order > 0) passed = true;
        if (!passed) chosen = child;
    }
    in.expectEnd();
    childId = chosen;
    return true;
}

bool Index::findValuesInPlace(const PropertyValue& key, const DataManagerPtr& dm, std::vector<int64_t>& ids) const {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    const std::optional<LeafMatch> match = matchLeafEntry(payload_, dataSize_, entryCount_, id_, key);
    if (!match) return false;
    ids.clear();
    if (!match->found) return true;
    if (match->chainHead != 0) {
        ChainReader chains(dm);
        ids = decodeChainIds(chains.read(match->chainHead), match->count, id_, match->chainHead);
        return true;
    }
    ids.resize(match->count);
    for (uint32_t k = 0; k < match->count; ++k) {
        ids[k] = utils::loadLE<int64_t>(reinterpret_cast<const char*>(payload_.data() + match->idsAt + uint64_t{k} * 8));
    }
    return true;
}

std::optional<bool> Index::appendRangeInPlace(const PropertyValue& lower, const PropertyValue* upper,
                                              const DataManagerPtr& dm, std::vector<int64_t>& out) const {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    if (!searchableInPlace(lower) || (upper != nullptr && upper->getType() != lower.getType()) ||
        dataSize_ > PAYLOAD_SIZE) {
        return std::nullopt;
    }
    // The whole page is walked and checked before anything is appended.
    struct Taken {
        uint32_t count;
        int64_t chainHead;
        size_t idsAt;
    };
    std::vector<Taken> taken;
    bool goesOn = true;
    PayloadReader in(payload_.data(), dataSize_, id_);
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const uint8_t flags = in.readU8();
        if ((flags & ~(KEY_IN_CHAIN | IDS_IN_CHAIN)) != 0 || (flags & KEY_IN_CHAIN) != 0) return std::nullopt;
        const size_t keyAt = in.position();
        const std::optional<int> belowLower = in.compareKeyInPlace(lower);
        if (!belowLower) return std::nullopt;
        std::optional<int> aboveUpper = 0;
        if (upper != nullptr) {
            in.seek(keyAt);
            aboveUpper = in.compareKeyInPlace(*upper);
            if (!aboveUpper) return std::nullopt;
        }
        const uint32_t count = in.readU32();
        Taken t{count, 0, 0};
        if (flags & IDS_IN_CHAIN) {
            t.chainHead = in.readBlobId();
        } else {
            in.require(uint64_t{count} * 8);
            t.idsAt = in.position();
            in.seek(in.position() + uint64_t{count} * 8);
        }
        if (*belowLower < 0 || !goesOn) continue;
        if (*aboveUpper > 0) {
            goesOn = false;
            continue;
        }
        taken.push_back(t);
    }
    in.expectEnd();
    std::vector<int64_t> ids;
    ChainReader chains(dm);
    for (const Taken& t : taken) {
        if (t.chainHead != 0) {
            const std::vector<int64_t> chained = decodeChainIds(chains.read(t.chainHead), t.count, id_, t.chainHead);
            ids.insert(ids.end(), chained.begin(), chained.end());
            continue;
        }
        for (uint32_t k = 0; k < t.count; ++k) {
            ids.push_back(utils::loadLE<int64_t>(reinterpret_cast<const char*>(payload_.data() + t.idsAt + uint64_t{k} * 8)));
        }
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return goesOn;
}

bool Index::countValuesInPlace(const PropertyValue& key, uint64_t& count) const {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    const std::optional<LeafMatch> match = matchLeafEntry(payload_, dataSize_, entryCount_, id_, key);
    if (!match) return false;
    count = match->found ? match->count : 0;
    return true;
}

namespace {

// Steps shared by tryInsertEntry and insertEntry: the entries with the pair
// merged in; false when the pair was stored already.
bool mergePair(std::vector<Index::Entry>& entries, const PropertyValue& key, int64_t id,
               const Index::KeyComparator& less) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [&](const Index::Entry& e, const PropertyValue& k) { return less(e.key, k); });
    if (it != entries.end() && !less(key, it->key)) {
        if (std::find(it->values.begin(), it->values.end(), id) != it->values.end()) return false;
        it->values.push_back(id);
        return true;
    }
    Index::Entry fresh;
    fresh.key = key;
    fresh.values.push_back(id);
    entries.insert(it, std::move(fresh));
    return true;
}

} // namespace

std::pair<bool, std::vector<Index::Entry>> Index::tryInsertEntry(const PropertyValue& key, int64_t id,
                                                                 const DataManagerPtr& dm, const KeyComparator& less) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Keys can only be inserted into leaf nodes.");
    // Only the touched entry's chains are read and written: the other
    // entries keep their bytes, so their id lists are neither read nor
    // rewritten (with long lists on a leaf that was most of an insert).
    std::vector<StoredEntry> stored = decodeLeafPayload();
    ChainReader reader(dm);
    auto it = lowerBoundReadingChains(stored, key, reader, less, id_);
    const bool present = it != stored.end() && !less(key, it->entry.key);
    std::vector<int64_t> ids;
    if (present) {
        const Entry& e = it->entry;
        ids = e.valuesBlobId != 0 ? decodeChainIds(reader.read(e.valuesBlobId), it->valueCount, id_, e.valuesBlobId)
                                  : e.values;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {true, {}};
        if (ids.size() >= std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("An index entry holds more ids than a page can count.");
        }
    }
    ids.push_back(id);

    auto storedSize = [](const StoredEntry& e) -> uint64_t {
        const uint64_t keyBytes = e.entry.keyBlobId != 0 ? 8 : utils::getSerializedSize(e.entry.key);
        const uint64_t idBytes = e.entry.valuesBlobId != 0 ? 8 : 8 * static_cast<uint64_t>(e.entry.values.size());
        return 1 + keyBytes + 4 + idBytes;
    };
    // An existing entry keeps its stored key, which the search key only
    // compares equal to.
    const PropertyValue& entryKey = present ? it->entry.key : key;
    Entry touched;
    touched.key = entryKey;
    touched.values = ids;
    uint64_t total = getEntrySerializedSize(touched);
    for (auto e = stored.begin(); e != stored.end(); ++e) {
        if (!(present && e == it)) total += storedSize(*e);
    }
    if (total > PAYLOAD_SIZE) {
        // A split follows: it needs every entry whole.
        std::vector<Entry> entries = getAllEntries(dm);
        mergePair(entries, key, id, less);
        return {false, std::move(entries)};
    }

    ChainWriter chains(dm, id_);
    StoredEntry updated;
    updated.entry.key = entryKey;
    updated.entry.keyBlobId = present ? it->entry.keyBlobId : 0;
    if (!present && utils::getSerializedSize(key) > MAX_INLINE_BYTES) updated.entry.keyBlobId = chains.place(0, encodeKey(key));
    updated.valueCount = static_cast<uint32_t>(ids.size());
    const int64_t oldIds = present ? it->entry.valuesBlobId : 0;
    if (8 * static_cast<uint64_t>(ids.size()) > MAX_INLINE_BYTES) {
        // The list grew, so it differs from the stored chain: no compare.
        updated.entry.valuesBlobId = chains.place(0, encodeIds(ids));
        chains.release(oldIds);
    } else {
        updated.entry.values = std::move(ids);
    }
    if (present) {
        *it = std::move(updated);
    } else {
        stored.insert(it, std::move(updated));
    }

    std::ostringstream os(std::ios::binary);
    for (const StoredEntry& e : stored) {
        const bool keyInChain = e.entry.keyBlobId != 0;
        const bool idsInChain = e.entry.valuesBlobId != 0;
        utils::writeLE<uint8_t>(os, static_cast<uint8_t>((keyInChain ? KEY_IN_CHAIN : 0) | (idsInChain ? IDS_IN_CHAIN : 0)));
        if (keyInChain) {
            utils::writeLE<int64_t>(os, e.entry.keyBlobId);
        } else {
            writeKey(os, e.entry.key);
        }
        utils::writeLE<uint32_t>(os, idsInChain ? e.valueCount : static_cast<uint32_t>(e.entry.values.size()));
        if (idsInChain) {
            utils::writeLE<int64_t>(os, e.entry.valuesBlobId);
        } else {
            for (int64_t v : e.entry.values) utils::writeLE<int64_t>(os, v);
        }
    }
    const std::string bytes = os.str();
    if (bytes.size() != total) throw std::logic_error("A leaf's size was counted wrong before an insert.");
    payload_.fill(0);
    std::memcpy(payload_.data(), bytes.data(), bytes.size());
    dataSize_ = static_cast<uint32_t>(bytes.size());
    entryCount_ = static_cast<uint32_t>(stored.size());
    chains.commit();
    return {true, {}};
}

void Index::insertEntry(const PropertyValue& key, int64_t id, const DataManagerPtr& dm, const KeyComparator& less) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Keys can only be inserted into leaf nodes.");
    std::vector<Entry> entries = getAllEntries(dm);
    mergePair(entries, key, id, less);
    setAllEntries(entries, dm);
}

bool Index::removeIdFromEntries(std::vector<Entry>& entries, const PropertyValue& key, int64_t id,
                                const KeyComparator& less, std::vector<int64_t>& released) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [&](const Entry& e, const PropertyValue& k) { return less(e.key, k); });
    if (it == entries.end() || less(key, it->key)) return false;
    const auto before = it->values.size();
    it->values.erase(std::remove(it->values.begin(), it->values.end(), id), it->values.end());
    if (it->values.size() == before) return false;
    if (it->values.empty()) {
        released = {it->valuesBlobId, it->keyBlobId};
        entries.erase(it);
    }
    return true;
}

bool Index::removeEntry(const PropertyValue& key, int64_t id, const DataManagerPtr& dm, const KeyComparator& less) {
    std::vector<Entry> entries = getAllEntries(dm);
    std::vector<int64_t> released;
    if (!removeIdFromEntries(entries, key, id, less, released)) return false;
    // The dropped entry's chains go only once the page is encoded; a list
    // that moves back inline and no longer fits leaves everything unchanged.
    setAllEntries(entries, dm, released);
    return true;
}

std::vector<Index::ChildEntry> Index::getAllChildren(const DataManagerPtr& dm) const {
    std::vector<ChildEntry> children = decodeInternalPayload();
    ChainReader chains(dm);
    for (ChildEntry& c : children) {
        if (c.keyBlobId != 0) c.key = decodeChainKey(chains.read(c.keyBlobId), id_, c.keyBlobId);
    }
    return children;
}

void Index::setAllChildren(std::vector<ChildEntry>& children, const DataManagerPtr& dm) {
    setAllChildren(children, dm, {});
}

void Index::setAllChildren(std::vector<ChildEntry>& children, const DataManagerPtr& dm,
                           const std::vector<int64_t>& releasedChains) {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be set on internal nodes.");
    if (getInternalSerializedSize(children) > PAYLOAD_SIZE) {
        throw std::runtime_error("FATAL: Internal node data exceeds capacity. A split should have been performed.");
    }
    ChainWriter chains(dm, id_);
    std::vector<int64_t> heads(children.size(), 0);
    for (size_t i = 1; i < children.size(); ++i) {
        const ChildEntry& c = children[i];
        if (utils::getSerializedSize(c.key) > MAX_INLINE_BYTES) {
            heads[i] = chains.place(c.keyBlobId, encodeKey(c.key));
        } else {
            chains.release(c.keyBlobId);
        }
    }
    for (int64_t head : releasedChains) chains.release(head);

    std::vector<int64_t> previous(children.size());
    for (size_t i = 1; i < children.size(); ++i) {
        previous[i] = children[i].keyBlobId;
        children[i].keyBlobId = heads[i];
    }
    try {
        encodeInternalPayload(children);
    } catch (...) {
        for (size_t i = 1; i < children.size(); ++i) children[i].keyBlobId = previous[i];
        throw;
    }
    chains.commit();
}

int64_t Index::findChild(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less) const {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("findChild is for internal nodes only.");
    if (childCount_ == 0) return 0;
    if (dataSize_ > PAYLOAD_SIZE) throw damaged(id_, "data size exceeds the payload capacity.");
    // One pass checks the whole payload and notes where each key lies; the
    // search then decodes only the keys it compares against.
    struct Separator {
        size_t keyAt;
        int64_t childId;
        int64_t chainHead;  // 0: the key is inline at keyAt
    };
    PayloadReader in(payload_.data(), dataSize_, id_);
    const int64_t firstChild = in.readI64();
    std::vector<Separator> separators;
    separators.reserve(childCount_ - 1);
    for (uint32_t i = 1; i < childCount_; ++i) {
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) {
            throw damaged(id_, "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) {
            // Read only if the search compares against it.
            const int64_t head = in.readBlobId();
            separators.push_back({0, in.readI64(), head});
            continue;
        }
        const size_t keyAt = in.position();
        in.skipKey();
        separators.push_back({keyAt, in.readI64(), 0});
    }
    in.expectEnd();

    PayloadReader keys(payload_.data(), dataSize_, id_);
    ChainReader chains(dm);
    auto separatorKey = [&](const Separator& s) {
        if (s.chainHead != 0) return decodeChainKey(chains.read(s.chainHead), id_, s.chainHead);
        keys.seek(s.keyAt);
        return keys.readKey();
    };
    size_t low = 0;
    size_t high = separators.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (less(key, separatorKey(separators[mid]))) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low == 0 ? firstChild : separators[low - 1].childId;
}

void Index::addChild(ChildEntry& child, const DataManagerPtr& dm, const KeyComparator& less) {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be added to internal nodes.");
    std::vector<ChildEntry> children = getAllChildren(dm);
    size_t pos = 0;
    if (!children.empty()) {
        auto it = std::lower_bound(children.begin() + 1, children.end(), child.key,
                                   [&](const ChildEntry& c, const PropertyValue& k) { return less(c.key, k); });
        pos = static_cast<size_t>(it - children.begin());
    }
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(pos), child);
    setAllChildren(children, dm);
    child.keyBlobId = children[pos].keyBlobId;
}

bool Index::removeChild(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less) {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be removed from internal nodes.");
    std::vector<ChildEntry> children = getAllChildren(dm);
    if (children.size() < 2) return false;
    auto it = std::lower_bound(children.begin() + 1, children.end(), key,
                               [&](const ChildEntry& c, const PropertyValue& k) { return less(c.key, k); });
    if (it == children.end() || less(key, it->key)) return false;
    const std::vector<int64_t> released{it->keyBlobId};
    children.erase(it);
    setAllChildren(children, dm, released);
    return true;
}

bool Index::wouldInternalOverflowOnAddChild(const ChildEntry& child, const DataManagerPtr&) const {
    if (nodeType_ == NodeType::LEAF) return false;
    // The stored items are counted as stored, so no chain has to be read.
    const std::vector<ChildEntry> stored = decodeInternalPayload();
    if (stored.empty()) return FIRST_CHILD_BYTES > PAYLOAD_SIZE;
    uint64_t total = FIRST_CHILD_BYTES;
    for (size_t i = 1; i < stored.size(); ++i) {
        total += 1 + (stored[i].keyBlobId != 0 ? 8 : placedSize(utils::getSerializedSize(stored[i].key))) + 8;
    }
    total += 1 + placedSize(utils::getSerializedSize(child.key)) + 8;
    return total > PAYLOAD_SIZE;
}

} // namespace graph
