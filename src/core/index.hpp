#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/property_value.hpp"

namespace graph {

namespace storage {
class DataManager;
}

// The family of trees a page belongs to, written into every page. The numbers
// are stored on disk.
enum class IndexTreeTag : uint32_t {
    NODE_LABEL = 1,
    NODE_PROPERTY = 2,
    EDGE_TYPE = 3,
    EDGE_PROPERTY = 4,
    TOKEN_REGISTRY = 5,
    VECTOR_NODE_MAP = 6,
    COMPOSITE_PROPERTY = 7,
};

// One page of a disk B+tree: an entity of kind Index stored in one 256-byte
// slot. A page is a plain value; the data manager hands out copies and a
// changed page reaches the file only when it is passed back.
//
// Record: id, parentId, nextLeafId, prevLeafId (8 bytes each), treeTag,
// entryCount, childCount, dataSize (4 bytes each), level, nodeType, isActive
// (1 byte each), then the 205-byte payload; little-endian, 256 bytes.
//
// Payload of a leaf: entryCount entries in key order, each a flags byte
// (bit 0: key in a blob chain, bit 1: ids in a blob chain), the key's value
// encoding or its chain's head blob id, the id count (4 bytes), and the ids
// or their chain's head blob id. Payload of an internal page: the first
// child's id, then per further child a flags byte (bit 0 as above), the key
// or its head blob id, and the child id.
class Index {
public:
    enum class NodeType : uint8_t { INTERNAL = 0, LEAF = 1 };

    static constexpr size_t RECORD_SIZE = 256;
    static constexpr size_t HEAD_SIZE = 51;
    static constexpr size_t PAYLOAD_SIZE = RECORD_SIZE - HEAD_SIZE;  // 205
    // Keys and id lists encoded in more bytes than this live in blob chains.
    static constexpr uint64_t MAX_INLINE_BYTES = 32;

    // One key of a leaf with the entity ids stored under it.
    struct Entry {
        PropertyValue key;
        std::vector<int64_t> values;
        int64_t keyBlobId = 0;     // 0: key inline
        int64_t valuesBlobId = 0;  // 0: ids inline
    };

    // One child of an internal page. The first child has no key (null) and
    // takes every key below the second child's key.
    struct ChildEntry {
        PropertyValue key;
        int64_t childId = 0;
        int64_t keyBlobId = 0;  // 0: key inline
    };

    // A leaf entry as the payload holds it. When the key lies in a blob chain
    // entry.key is null and entry.keyBlobId names the chain; when the ids do,
    // entry.values is empty, entry.valuesBlobId names the chain and
    // valueCount says how many ids it holds.
    struct StoredEntry {
        Entry entry;
        uint32_t valueCount = 0;
    };

    // A strict less-than between two keys of one tree.
    using KeyComparator = std::function<bool(const PropertyValue&, const PropertyValue&)>;
    using DataManagerPtr = std::shared_ptr<storage::DataManager>;

    // All fields 0 except a live leaf: the empty page.
    Index() = default;
    // Level 0 for a leaf and 1 for an internal page; live, empty payload.
    Index(int64_t id, NodeType nodeType, uint32_t treeTag);

    int64_t getId() const { return id_; }
    void setId(int64_t id) { id_ = id; }
    int64_t getParentId() const { return parentId_; }
    void setParentId(int64_t id) { parentId_ = id; }
    int64_t getNextLeafId() const { return nextLeafId_; }
    void setNextLeafId(int64_t id) { nextLeafId_ = id; }
    int64_t getPrevLeafId() const { return prevLeafId_; }
    void setPrevLeafId(int64_t id) { prevLeafId_ = id; }
    uint32_t getTreeTag() const { return treeTag_; }
    uint32_t getEntryCount() const { return entryCount_; }
    uint32_t getChildCount() const { return childCount_; }
    uint32_t getDataSize() const { return dataSize_; }
    uint8_t getLevel() const { return level_; }
    void setLevel(uint8_t level) { level_ = level; }
    NodeType getNodeType() const { return nodeType_; }
    bool isActive() const { return isActive_; }
    void setActive(bool active) { isActive_ = active; }
    void markInactive() { isActive_ = false; }
    const std::array<uint8_t, PAYLOAD_SIZE>& getPayload() const { return payload_; }

    // Writes the 256-byte record, every payload byte included.
    void serialize(std::ostream& os) const;
    // Reads one 256-byte record. Throws std::runtime_error when the stream
    // ends early or the fixed fields cannot belong to a page (unknown node
    // type or active byte, data size over 205, a level or counts that do not
    // fit the node type and the data size).
    static Index deserialize(std::istream& is);
    // The same from a whole 256-byte slot in memory, without a stream.
    static Index deserializeFromBuffer(const char* slot);

    // True when a non-root page holds fewer than fraction x 205 payload
    // bytes. Throws std::invalid_argument for a fraction that is not finite.
    bool isUnderflow(double fraction) const;
    // Bytes the entry takes in a leaf payload once its key and ids are placed
    // inline or in chains by size; the stored blob ids play no part.
    static uint64_t getEntrySerializedSize(const Entry& entry);

    // Payload codecs. They read and write the page only: a key or id list
    // that overflows must already name its chain (a std::logic_error
    // otherwise), and decoding gives the head blob ids without reading the
    // chains. Decoding a payload that disagrees with its counts throws
    // std::runtime_error and never reads outside the page.
    std::vector<StoredEntry> decodeLeafPayload() const;
    // Writes entries in the order given and sets dataSize and entryCount.
    // Over 205 bytes: std::runtime_error, the page unchanged.
    void encodeLeafPayload(const std::vector<Entry>& entries);
    // Keys of children whose key lies in a chain come back null.
    std::vector<ChildEntry> decodeInternalPayload() const;
    // Sets dataSize, childCount and entryCount (children - 1, 0 for none);
    // the first child's key is not written. Over 205 bytes:
    // std::runtime_error, the page unchanged.
    void encodeInternalPayload(const std::vector<ChildEntry>& children);

    // Bytes a list takes once encoded, keys and id lists placed by size.
    static uint64_t getLeafSerializedSize(const std::vector<Entry>& entries);
    static uint64_t getInternalSerializedSize(const std::vector<ChildEntry>& children);

    // --- Entries of a leaf, blob chains followed -----------------------------
    // Chains of a page are owned by (page id, Index). Every operation that
    // searches takes the tree's comparator; its exceptions pass through
    // before the page changes.

    // The entries in payload order with the keys and ids read from their
    // chains. A chain that does not hold what the page says throws
    // std::runtime_error.
    std::vector<Entry> getAllEntries(const DataManagerPtr& dm) const;
    // Writes entries in the order given. Keys and id lists over 32 bytes go to
    // chains: one that already holds the bytes is kept, any other is replaced
    // by a new chain, and chains no longer needed are deleted; the blob ids in
    // entries are updated. Over 205 bytes: std::runtime_error before any chain
    // is touched. A chain that cannot be written throws with the page and
    // every chain as they were.
    void setAllEntries(std::vector<Entry>& entries, const DataManagerPtr& dm);
    // As above, and deletes the released chains (of entries that left the
    // page for good) once the page is encoded; heads already gone are
    // skipped.
    void setAllEntries(std::vector<Entry>& entries, const DataManagerPtr& dm,
                       const std::vector<int64_t>& releasedChains);
    // The ids stored under the key, in stored order; empty when none.
    std::vector<int64_t> findValues(const PropertyValue& key, const DataManagerPtr& dm,
                                    const KeyComparator& less) const;
    // How many ids the key holds, from the page alone (the id chain is not
    // read); 0 when the key is absent.
    uint64_t countValues(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less) const;
    // Adds id under key (appended to the key's ids, or a new entry in key
    // order). (true, {}) when the page took the pair or already held it;
    // (false, every entry with the pair merged in) when the result would not
    // fit, the page and its chains unchanged.
    std::pair<bool, std::vector<Entry>> tryInsertEntry(const PropertyValue& key, int64_t id,
                                                       const DataManagerPtr& dm, const KeyComparator& less);
    // As tryInsertEntry, but always rewrites the page; a list that does not
    // fit ends in the capacity error.
    void insertEntry(const PropertyValue& key, int64_t id, const DataManagerPtr& dm, const KeyComparator& less);
    // Removes id from the key's ids, and the key with its chains when no id
    // is left. False, and nothing written, when the pair is not stored.
    bool removeEntry(const PropertyValue& key, int64_t id, const DataManagerPtr& dm, const KeyComparator& less);
    // Takes id out of the sorted entries' list for key; an entry left without
    // ids is dropped and its chain ids go to released. False when the key or
    // the id is not there.
    static bool removeIdFromEntries(std::vector<Entry>& entries, const PropertyValue& key, int64_t id,
                                    const KeyComparator& less, std::vector<int64_t>& released);

    // --- Searches over the encoded payload --------------------------------------
    // The answers of findChild, findValues and countValues under the order
    // of the index comparator for the key's own type, read from the page
    // bytes without decoding its entries. False, with nothing read beyond
    // the page, when a stored key cannot be compared in place (a key in a
    // chain, of another type, or damaged): the caller then takes the general
    // search, which also reports the damage. Payload errors the general
    // search would meet first are thrown the same way.
    bool findChildInPlace(const PropertyValue& key, int64_t& childId) const;
    bool findValuesInPlace(const PropertyValue& key, const DataManagerPtr& dm, std::vector<int64_t>& ids) const;
    bool countValuesInPlace(const PropertyValue& key, uint64_t& count) const;
    // Appends, in key order, the ids of the entries from lower on and, when
    // upper is given, up to it (both inclusive). Nothing, and out unchanged,
    // where the search in place does not apply; otherwise whether the walk
    // goes on past this leaf (no key above upper was met).
    std::optional<bool> appendRangeInPlace(const PropertyValue& lower, const PropertyValue* upper,
                                           const DataManagerPtr& dm, std::vector<int64_t>& out) const;

    // --- Children of an internal page ------------------------------------------
    // The children, first (keyless) first, keys read from their chains.
    std::vector<ChildEntry> getAllChildren(const DataManagerPtr& dm) const;
    // Writes children in the order given, with the chain rules of
    // setAllEntries; the first child's key is not stored.
    void setAllChildren(std::vector<ChildEntry>& children, const DataManagerPtr& dm);
    void setAllChildren(std::vector<ChildEntry>& children, const DataManagerPtr& dm,
                        const std::vector<int64_t>& releasedChains);
    // The child whose range holds the key: the last child whose separator is
    // not greater than it; 0 for a page without children.
    int64_t findChild(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less) const;
    // Inserts the child after every smaller separator and before an
    // equivalent one; on a page without children it becomes the first child.
    void addChild(ChildEntry& child, const DataManagerPtr& dm, const KeyComparator& less);
    // Removes the child whose separator is equivalent to key (never the
    // first child) and the chain of its key.
    bool removeChild(const PropertyValue& key, const DataManagerPtr& dm, const KeyComparator& less);
    // Whether adding the child would take the page over 205 bytes. Reads no
    // chain; false for a leaf.
    bool wouldInternalOverflowOnAddChild(const ChildEntry& child, const DataManagerPtr& dm) const;

    // Replaces every child id equal to oldId, leaving all other payload bytes
    // as they are. False, and nothing changed, for a leaf, a page without
    // children or when no child id matches. Reads no blob chain.
    bool updateChildId(int64_t oldId, int64_t newId);
    // The child page ids, first child first; empty for a leaf or a page
    // without children. Reads no blob chain.
    std::vector<int64_t> getChildIds() const;
    // The separator of the child at position (1 to childCount - 1), read
    // from its chain when it lies in one. std::logic_error for a leaf or a
    // position without a separator.
    PropertyValue getSeparator(size_t position, const DataManagerPtr& dm) const;

private:
    // Checks the fixed fields just read and sets node type and active flag.
    static void checkFixedFields(Index& page, uint8_t nodeType, uint8_t active);

    int64_t id_ = 0;
    int64_t parentId_ = 0;
    int64_t nextLeafId_ = 0;
    int64_t prevLeafId_ = 0;
    uint32_t treeTag_ = 0;
    uint32_t entryCount_ = 0;
    uint32_t childCount_ = 0;
    uint32_t dataSize_ = 0;
    uint8_t level_ = 0;
    NodeType nodeType_ = NodeType::LEAF;
    bool isActive_ = true;
    std::array<uint8_t, PAYLOAD_SIZE> payload_{};
};

} // namespace graph
