#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "core/property_value.hpp"

namespace graph {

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
// changed page reaches the file only when it is passed back. This is the
// record and its payload codec; the tree's operations that follow the blob
// chains of long keys and id lists are in storage/btree/index_page.hpp.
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

    // A page's fixed fields and payload where they lie, read without
    // building the page: from a stored record in place or from a page
    // object. The payload pointer lives only as long as its source.
    struct View {
        int64_t id = 0;
        int64_t parentId = 0;
        int64_t nextLeafId = 0;
        int64_t prevLeafId = 0;
        uint32_t treeTag = 0;
        uint32_t entryCount = 0;
        uint32_t childCount = 0;
        uint32_t dataSize = 0;
        uint8_t level = 0;
        NodeType nodeType = NodeType::LEAF;
        bool active = true;
        const uint8_t* payload = nullptr;  // PAYLOAD_SIZE bytes

        static View of(const Index& page);
        // The fields of a 256-byte record; false when deserialize would
        // refuse them (the decoded page then says why).
        static bool fromRecord(const uint8_t* record, View& out);
    };

    // A strict less-than between two keys of one tree.
    using KeyComparator = std::function<bool(const PropertyValue&, const PropertyValue&)>;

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

    // Writes stored entries as decodeLeafPayload gives them: a key or id
    // list in a chain is written as its head blob id (and valueCount ids),
    // the others inline, in the order given. Over 205 bytes:
    // std::runtime_error, the page unchanged.
    void encodeStoredLeafPayload(const std::vector<StoredEntry>& stored);

    // Takes id out of the sorted entries' list for key; an entry left without
    // ids is dropped and its chain ids go to released. False when the key or
    // the id is not there.
    static bool removeIdFromEntries(std::vector<Entry>& entries, const PropertyValue& key, int64_t id,
                                    const KeyComparator& less, std::vector<int64_t>& released);

    // Replaces every child id equal to oldId, leaving all other payload bytes
    // as they are. False, and nothing changed, for a leaf, a page without
    // children or when no child id matches. Reads no blob chain.
    bool updateChildId(int64_t oldId, int64_t newId);
    // The child page ids, first child first; empty for a leaf or a page
    // without children. Reads no blob chain.
    std::vector<int64_t> getChildIds() const;
private:
    // Whether checkFixedFields accepts the fields: the same rules, no text.
    static bool fixedFieldsSound(uint8_t nodeType, uint8_t active, uint8_t level, uint32_t entryCount,
                                 uint32_t childCount, uint32_t dataSize);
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
