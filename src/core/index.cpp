/*
 * Converts a B+ tree page between its fixed record, its in-memory fields and the entry or child
 * lists that callers edit. Reading a record first checks the header fields against each other, and
 * only then are the payload decoders meant to walk the bytes. Encoders build the whole payload
 * aside, then replace the old one and set the counts and data size with it, so these always
 * describe the same bytes. Keys and id lists above the inline limit are held as blob ids: callers
 * store the chains before encoding and load them after decoding.
 */
#include "core/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/binary_io.hpp"
#include "core/index_payload.hpp"
#include "core/serializer.hpp"

namespace graph {

using namespace index_payload;

// An internal page starts at level 1 because the header check refuses level 0 once it has
// children.
Index::Index(int64_t id, NodeType nodeType, uint32_t treeTag)
    : id_(id), treeTag_(treeTag), level_(nodeType == NodeType::LEAF ? 0 : 1), nodeType_(nodeType) {}

// The order of these writes is the record layout: four 8-byte fields fill 0 to 31, four 4-byte
// fields 32 to 47, then single bytes at 48, 49 and 50, and the payload from 51.
// deserializeFromBuffer and View::fromRecord read the same positions by number, so a changed field
// has to change in all of them.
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
    // The whole payload goes out, including the zeros behind dataSize_, which keeps every record
    // the same length.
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
    // Runs last, since it compares the counts, level and data size that were just loaded.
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

// The payload is not copied: the view points into the page, so the page must outlive it, and
// re-encoding the page changes what the view sees.
Index::View Index::View::of(const Index& page) {
    View v;
    v.id = page.id_;
    v.parentId = page.parentId_;
    v.nextLeafId = page.nextLeafId_;
    v.prevLeafId = page.prevLeafId_;
    v.treeTag = page.treeTag_;
    v.entryCount = page.entryCount_;
    v.childCount = page.childCount_;
    v.dataSize = page.dataSize_;
    v.level = page.level_;
    v.nodeType = page.nodeType_;
    v.active = page.isActive_;
    v.payload = page.payload_.data();
    return v;
}

// Reports a bad header by returning false instead of throwing. In that case out is partly
// overwritten, with nodeType, active and payload still at their earlier values, so it must not be
// used.
bool Index::View::fromRecord(const uint8_t* record, View& out) {
    using utils::loadLE;
    const char* slot = reinterpret_cast<const char*>(record);
    const auto nodeType = record[49];
    const auto active = record[50];
    out.id = loadLE<int64_t>(slot + 0);
    out.parentId = loadLE<int64_t>(slot + 8);
    out.nextLeafId = loadLE<int64_t>(slot + 16);
    out.prevLeafId = loadLE<int64_t>(slot + 24);
    out.treeTag = loadLE<uint32_t>(slot + 32);
    out.entryCount = loadLE<uint32_t>(slot + 36);
    out.childCount = loadLE<uint32_t>(slot + 40);
    out.dataSize = loadLE<uint32_t>(slot + 44);
    out.level = record[48];
    if (!fixedFieldsSound(nodeType, active, out.level, out.entryCount, out.childCount, out.dataSize)) return false;
    out.nodeType = static_cast<NodeType>(nodeType);
    out.active = active == 1;
    out.payload = record + HEAD_SIZE;
    return true;
}

// Makes the same tests as checkFixedFields, but without saying which one failed. The two must
// change together, or a page could be accepted through a view and refused by deserialize, or the
// reverse.
bool Index::fixedFieldsSound(uint8_t nodeType, uint8_t active, uint8_t level, uint32_t entryCount,
                             uint32_t childCount, uint32_t dataSize) {
    if (nodeType > 1 || active > 1 || dataSize > PAYLOAD_SIZE) return false;
    // The product is taken in 64 bits, so a huge damaged entry count cannot wrap around to a small
    // size and pass.
    if (static_cast<NodeType>(nodeType) == NodeType::LEAF)
        return level == 0 && childCount == 0 && uint64_t{entryCount} * MIN_LEAF_ENTRY_BYTES <= dataSize;
    if (childCount == 0) return entryCount == 0 && dataSize == 0;
    return level != 0 && uint64_t{entryCount} + 1 == childCount &&
           FIRST_CHILD_BYTES + (uint64_t{childCount} - 1) * MIN_CHILD_ITEM_BYTES <= dataSize;
}

// Takes the node type and active flag as raw bytes so that bad values can be reported by number
// before they become an enum and a bool. A throw leaves the page half set; both deserializers then
// drop it.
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
        // The first child has no key, so keys number one less than children: 3 children go with an
        // entry count of 2.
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

// Tells whether the page holds less data than the given fraction of its capacity. With 205 payload
// bytes and a fraction of 0.5 the product 102.5 is cut to 102, so a page of 101 bytes underflows
// and one of 102 does not.
bool Index::isUnderflow(double fraction) const {
    // NaN would slip through both comparisons of the clamp below and make the integer conversion
    // undefined. The test comes first, so a root page throws for it too.
    if (!std::isfinite(fraction)) throw std::invalid_argument("Underflow fraction must be a finite number.");
    // A page without a parent is a root, which may be as empty as it likes.
    if (parentId_ == 0) return false;
    const double scaled = fraction * static_cast<double>(PAYLOAD_SIZE);
    // Truncated to a 64-bit integer, then taken as 32 bits, as the tree
    // algorithms expect; the clamp only keeps the conversion defined.
    const double limit = 9.0e18;
    const int64_t truncated = static_cast<int64_t>(scaled > limit ? limit : (scaled < -limit ? -limit : scaled));
    const uint32_t threshold = static_cast<uint32_t>(truncated);
    return dataSize_ < threshold;
}

// Counts one flag byte, the key, a 4-byte id count and the ids, where a key or id list above the
// inline limit costs only an 8-byte blob id. A 9-byte key with 2 ids takes 1 + 9 + 4 + 16 = 30
// bytes; with 5 ids the list would need 40, more than 32, so the entry takes 1 + 9 + 4 + 8 = 22.
uint64_t Index::getEntrySerializedSize(const Entry& entry) {
    const uint64_t keyBytes = utils::getSerializedSize(entry.key);
    const uint64_t idBytes = 8 * static_cast<uint64_t>(entry.values.size());
    return 1 + (keyBytes <= MAX_INLINE_BYTES ? keyBytes : 8) + 4 + (idBytes <= MAX_INLINE_BYTES ? idBytes : 8);
}

// Reads the entries without following blob chains. For a chained key or id list the entry gets
// only the blob id, and key or values stays empty; valueCount still tells how many ids the chain
// stands for.
std::vector<Index::StoredEntry> Index::decodeLeafPayload() const {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    std::vector<StoredEntry> out;
    // dataSize_ becomes the reader's bound, so it must not reach past the payload array.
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
            // Checked before reserve, so a damaged count is refused before memory is set aside for
            // it.
            in.require(uint64_t{stored.valueCount} * 8);
            e.values.reserve(stored.valueCount);
            for (uint32_t k = 0; k < stored.valueCount; ++k) e.values.push_back(in.readI64());
        }
        out.push_back(std::move(stored));
    }
    // The entries must use up dataSize_ exactly; leftover bytes mean that counts and payload
    // disagree.
    in.expectEnd();
    return out;
}

// Expects entries with their keys and ids loaded, and chains for the oversized ones already
// stored. Everything that can be refused is refused before payload_ is touched, so a throw leaves
// the page as it was.
void Index::encodeLeafPayload(const std::vector<Entry>& entries) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be set on leaf nodes.");
    std::ostringstream os(std::ios::binary);
    for (const Entry& e : entries) {
        // Size alone decides the placement. A key that fits is written inline even when keyBlobId
        // is still set from an earlier, chained form.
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
    // Clears the old payload first, so that a shorter new one leaves no stale bytes behind its
    // end.
    payload_.fill(0);
    std::memcpy(payload_.data(), bytes.data(), bytes.size());
    dataSize_ = static_cast<uint32_t>(bytes.size());
    entryCount_ = static_cast<uint32_t>(entries.size());
}

// The payload is the first child's id alone, then for each further child a flag byte, its key or
// key blob id, and its child id. Chained keys come back empty with keyBlobId set, as in
// decodeLeafPayload.
std::vector<Index::ChildEntry> Index::decodeInternalPayload() const {
    if (nodeType_ == NodeType::LEAF) throw std::logic_error("Children can only be retrieved from internal nodes.");
    std::vector<ChildEntry> out;
    // An empty page has no first id to read.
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
        // Children have no id lists, so the encoder sets no flag here but KEY_IN_CHAIN.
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

// The first child's key is ignored and not stored, so it comes back empty after decoding. As for
// leaves, the page changes only once the new payload is known to fit.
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
    // Without the test, an empty list would give 0 - 1, which wraps to 4294967295.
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
    // Noted before the read moves on, so the offset is that of the id's first byte. The first id
    // is read unconditionally, which is why callers return early when there are no children.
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

// Replaces every child id equal to oldId and tells whether there was one; a leaf or an empty page
// gives false. The payload keeps its length, so dataSize_ and the counts need no update.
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

// Gives the ids in page order. A leaf yields an empty list here, where decodeInternalPayload would
// throw.
std::vector<int64_t> Index::getChildIds() const {
    std::vector<int64_t> ids;
    if (nodeType_ == NodeType::LEAF || childCount_ == 0) return ids;
    const std::vector<size_t> offsets = childIdOffsets(payload_.data(), dataSize_, childCount_, id_);
    ids.reserve(offsets.size());
    for (size_t off : offsets) ids.push_back(utils::loadLE<int64_t>(reinterpret_cast<const char*>(payload_.data() + off)));
    return ids;
}

// The bytes encodeLeafPayload would write for these entries. The total may exceed PAYLOAD_SIZE,
// which lets a caller find out that a split is needed before encoding throws.
uint64_t Index::getLeafSerializedSize(const std::vector<Entry>& entries) {
    uint64_t total = 0;
    for (const Entry& e : entries) total += getEntrySerializedSize(e);
    return total;
}

// Follows encodeInternalPayload: the first child costs its id alone, each further one a flag byte,
// its placed key and an 8-byte id. Three children with 9-byte keys take 8 + 18 + 18 = 44 bytes.
uint64_t Index::getInternalSerializedSize(const std::vector<ChildEntry>& children) {
    if (children.empty()) return 0;
    uint64_t total = FIRST_CHILD_BYTES;
    for (size_t i = 1; i < children.size(); ++i) total += 1 + placedSize(utils::getSerializedSize(children[i].key)) + 8;
    return total;
}

// Removes id from the entry of the given key and returns whether anything was removed. The entries
// must be sorted by less and have chained keys and ids loaded, because an entry fresh from
// decodeLeafPayload shows those parts as empty. Only the list is edited; the page changes when the
// caller encodes it again.
bool Index::removeIdFromEntries(std::vector<Entry>& entries, const PropertyValue& key, int64_t id,
                                const KeyComparator& less, std::vector<int64_t>& released) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [&](const Entry& e, const PropertyValue& k) { return less(e.key, k); });
    // lower_bound stops at the first entry not below key, so the keys are equal exactly when key
    // is not below that entry either.
    if (it == entries.end() || less(key, it->key)) return false;
    const auto before = it->values.size();
    // Takes out every occurrence of the id, should the list hold it more than once.
    it->values.erase(std::remove(it->values.begin(), it->values.end(), id), it->values.end());
    if (it->values.size() == before) return false;
    if (it->values.empty()) {
        // The last id is gone, so the entry goes too, and its blob ids are handed to the caller
        // before erase destroys them. An id of 0 means that there was no chain. While ids remain,
        // released is left untouched.
        released = {it->valuesBlobId, it->keyBlobId};
        entries.erase(it);
    }
    return true;
}

// Writes back entries as decodeLeafPayload returned them, without loading any chain. A nonzero
// blob id, not the size, decides what is chained here, since an unloaded key or id list is empty
// and would look small enough to be inline.
void Index::encodeStoredLeafPayload(const std::vector<StoredEntry>& stored) {
    if (nodeType_ != NodeType::LEAF) throw std::logic_error("Entries can only be set on leaf nodes.");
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
        // For a chained list values may be empty, so the count comes from valueCount, which a
        // caller that changes the chain has to keep up to date. For an inline list the ids
        // themselves are counted.
        utils::writeLE<uint32_t>(os, idsInChain ? e.valueCount : static_cast<uint32_t>(e.entry.values.size()));
        if (idsInChain) {
            utils::writeLE<int64_t>(os, e.entry.valuesBlobId);
        } else {
            for (int64_t v : e.entry.values) utils::writeLE<int64_t>(os, v);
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
    entryCount_ = static_cast<uint32_t>(stored.size());
}

} // namespace graph
