/*
 * Reads and rewrites the leaf and internal nodes of a B-tree index, keeping long keys and id lists
 * in blob chains. The InPlace functions search the payload bytes directly and report false or an
 * empty optional for a page they cannot decide; the decoding functions, which can follow chains,
 * serve those pages. Changes decode the items, alter them, check the size, write new chains
 * through a ChainWriter, encode the page and then commit, which deletes the replaced chains.
 * Splitting a page that would overflow is left to the caller.
 */
#include "storage/btree/index_page.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "core/entity_type.hpp"
#include "core/index_payload.hpp"
#include "core/serializer.hpp"
#include "storage/btree/index_page_store.hpp"
#include "storage/chains/blob_chain_manager.hpp"

namespace graph::index_page {

using namespace index_payload;

namespace {

constexpr uint32_t INDEX_OWNER_TYPE = static_cast<uint32_t>(EntityType::Index);

std::string encodeKey(const PropertyValue& key) {
    std::ostringstream os(std::ios::binary);
    writeKey(os, key);
    return os.str();
}

// Writes 8 little-endian bytes per id and no count; decodeChainIds checks the length against the
// count kept on the page.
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
    // Widening count first keeps the product from wrapping: 536870912 ids times 8 would be 0 in 32
    // bits. The test also precedes the allocation, so a damaged count cannot ask for a huge
    // vector.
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
    ChainReader(const StorePtr& dm) : dm_(dm) {}
    std::string read(int64_t head) { return manager().readBlobChain(head); }

protected:
    BlobChainManager& manager() {
        if (!manager_) {
            // A null data manager is accepted until a chain is really needed.
            if (!dm_) throw std::logic_error("Index pages need a data manager to reach their blob chains.");
            manager_.emplace(dm_);
        }
        return *manager_;
    }
    // A reference to the caller's pointer, not a copy, so a reader must not outlive the variable
    // it was made from.
    const StorePtr& dm_;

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
    ChainWriter(const StorePtr& dm, int64_t ownerId) : ChainReader(dm), ownerId_(ownerId) {}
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
        // An unchanged chain keeps its head and is not rewritten. Noting it in kept_ protects it
        // at commit if the same head was also released.
        if (current != 0 && manager().isDataSame(current, bytes)) {
            kept_.insert(current);
            return current;
        }
        const std::vector<Blob> chain = manager().createBlobChain(ownerId_, INDEX_OWNER_TYPE, bytes, true);
        const int64_t head = chain.front().getId();
        // Recorded at once, so that the destructor deletes the chain if a later step throws.
        created_.push_back(head);
        // Queued and not deleted yet: the stored page names this chain until its new encoding is
        // in place.
        if (current != 0) released_.push_back(current);
        return head;
    }
    void release(int64_t current) {
        if (current != 0) released_.push_back(current);
    }
    void commit() {
        // Set before the deletions: the encoded page now names the new chains, so the destructor
        // must leave them alone even if a deletion below throws.
        committed_ = true;
        std::unordered_set<int64_t> done;
        for (int64_t head : released_) {
            // A head can be queued twice, by place and again through a caller's list; done lets it
            // be deleted once.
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

}  // namespace

std::vector<Index::Entry> getAllEntries(const Index& page, const StorePtr& dm) {
    std::vector<Index::StoredEntry> stored = page.decodeLeafPayload();
    std::vector<Index::Entry> out;
    out.reserve(stored.size());
    ChainReader chains(dm);
    for (Index::StoredEntry& s : stored) {
        Index::Entry& e = s.entry;
        // The blob ids stay set beside the fetched data, because setAllEntries later compares
        // against those chains and reuses the unchanged ones.
        if (e.keyBlobId != 0) e.key = decodeChainKey(chains.read(e.keyBlobId), page.getId(), e.keyBlobId);
        if (e.valuesBlobId != 0)
            e.values = decodeChainIds(chains.read(e.valuesBlobId), s.valueCount, page.getId(), e.valuesBlobId);
        out.push_back(std::move(e));
    }
    return out;
}

void setAllEntries(Index& page, std::vector<Index::Entry>& entries, const StorePtr& dm) {
    setAllEntries(page, entries, dm, {});
}

void setAllEntries(Index& page, std::vector<Index::Entry>& entries, const StorePtr& dm,
                   const std::vector<int64_t>& releasedChains) {
    if (page.getNodeType() != Index::NodeType::LEAF) throw std::logic_error("Entries can only be set on leaf nodes.");
    for (const Index::Entry& e : entries) {
        if (e.values.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("An index entry holds more ids than a page can count.");
        }
    }
    // Refused before any chain is touched, so the stored page stays valid.
    if (Index::getLeafSerializedSize(entries) > Index::PAYLOAD_SIZE) {
        throw std::runtime_error(
            "FATAL: Leaf node data exceeds capacity after handling overflows. A split should have occurred.");
    }
    ChainWriter chains(dm, page.getId());
    // New heads are gathered apart from the entries, so the caller's blob ids are still the old
    // ones if writing a chain throws.
    std::vector<std::pair<int64_t, int64_t>> heads(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Index::Entry& e = entries[i];
        // The serialized size alone picks the form. A long key goes to a chain, reusing the
        // present one if its bytes match; a key that fits inline gives its chain up. The id list
        // below follows the same rule at 8 bytes per id.
        if (utils::getSerializedSize(e.key) > Index::MAX_INLINE_BYTES) {
            heads[i].first = chains.place(e.keyBlobId, encodeKey(e.key));
        } else {
            chains.release(e.keyBlobId);
        }
        if (8 * static_cast<uint64_t>(e.values.size()) > Index::MAX_INLINE_BYTES) {
            heads[i].second = chains.place(e.valuesBlobId, encodeIds(e.values));
        } else {
            chains.release(e.valuesBlobId);
        }
    }
    // These heads belong to entries the caller has already removed from the list, so the loop
    // above could not meet them.
    for (int64_t head : releasedChains) chains.release(head);

    // The old blob ids are kept for the catch block: if encoding fails, the ChainWriter deletes
    // the new chains, and the caller's entries must not go on naming them.
    std::vector<std::pair<int64_t, int64_t>> previous(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        previous[i] = {entries[i].keyBlobId, entries[i].valuesBlobId};
        entries[i].keyBlobId = heads[i].first;
        entries[i].valuesBlobId = heads[i].second;
    }
    try {
        page.encodeLeafPayload(entries);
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
    // Entries before low are below the key, and those from high on are not. With keys 10, 20, 30
    // and key 20, mid 1 is not below, so high becomes 1; mid 0 is below, so low becomes 1, and
    // entry 1 is the result.
    size_t low = 0;
    size_t high = stored.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        Index::Entry& e = stored[mid].entry;
        // A null key beside a blob id marks a chain that has not been read yet; once decoded, the
        // key is not fetched again.
        if (e.keyBlobId != 0 && e.key.isNull()) e.key = decodeChainKey(chains.read(e.keyBlobId), pageId, e.keyBlobId);
        if (less(e.key, key)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < stored.size()) {
        // Callers compare this entry's key with the search key, so it has to be loaded before the
        // iterator is handed out.
        Index::Entry& e = stored[low].entry;
        if (e.keyBlobId != 0 && e.key.isNull()) e.key = decodeChainKey(chains.read(e.keyBlobId), pageId, e.keyBlobId);
    }
    return stored.begin() + static_cast<std::ptrdiff_t>(low);
}

}  // namespace

std::vector<int64_t> findValues(const Index& page, const PropertyValue& key, const StorePtr& dm,
                                const Index::KeyComparator& less) {
    // Only keys are needed to search; the id chain is read for the match alone.
    std::vector<Index::StoredEntry> stored = page.decodeLeafPayload();
    ChainReader chains(dm);
    auto it = lowerBoundReadingChains(stored, key, chains, less, page.getId());
    // The found entry is not below the key; if the key is not below the entry either, the two are
    // equal under less. Otherwise the key is absent, and no id chain is read.
    if (it == stored.end() || less(key, it->entry.key)) return {};
    if (it->entry.valuesBlobId == 0) return it->entry.values;
    return decodeChainIds(chains.read(it->entry.valuesBlobId), it->valueCount, page.getId(), it->entry.valuesBlobId);
}

uint64_t countValues(const Index& page, const PropertyValue& key, const StorePtr& dm,
                     const Index::KeyComparator& less) {
    std::vector<Index::StoredEntry> stored = page.decodeLeafPayload();
    ChainReader chains(dm);
    auto it = lowerBoundReadingChains(stored, key, chains, less, page.getId());
    if (it == stored.end() || less(key, it->entry.key)) return 0;
    // Counting needs no id chain, because the page stores the number of ids beside the chain's
    // head.
    return it->entry.valuesBlobId == 0 ? it->entry.values.size() : it->valueCount;
}

namespace {

// A page view whose payload lies within its 205 bytes.
bool sized(const Index::View& page) { return page.dataSize <= Index::PAYLOAD_SIZE; }

}  // namespace

PropertyValue getSeparator(const Index& page, size_t position, const StorePtr& dm) {
    if (page.getNodeType() == Index::NodeType::LEAF)
        throw std::logic_error("Children can only be retrieved from internal nodes.");
    // The first child has no separator, so positions run from 1 to the child count less one. With
    // children A, 10:B and 20:C, position 2 gives 20.
    if (position == 0 || position >= page.getChildCount())
        throw std::logic_error("No separator at this child position.");
    std::vector<Index::ChildEntry> children = page.decodeInternalPayload();
    Index::ChildEntry& c = children[position];
    if (c.keyBlobId == 0) return std::move(c.key);
    ChainReader chains(dm);
    return decodeChainKey(chains.read(c.keyBlobId), page.getId(), c.keyBlobId);
}

// Picks the last child whose separator is not above the key. With first child 7 and separators 10
// for child 8 and 20 for child 9, key 5 gives 7, key 15 gives 8 and key 20 gives 9. False means
// undecided and leaves childId as it was; findChild can then answer, since it reads chains.
bool findChildInPlace(const Index::View& page, const KeyProbe& key, int64_t& childId) {
    if (page.nodeType == Index::NodeType::LEAF) throw std::logic_error("findChild is for internal nodes only.");
    if (page.childCount == 0) {
        childId = 0;
        return true;
    }
    if (!key.searchable() || !sized(page)) return false;
    if (key.type() == PropertyType::INTEGER) {
        // Integer separators are all inline and of one size: the walk below
        // reduced to its common case. Anything else it leaves to that walk,
        // which gives the same answer or names the damage.
        constexpr size_t kItem = 1 + 9 + 8;
        const uint8_t* at = page.payload + FIRST_CHILD_BYTES;
        // The exact size match lets the loop read without bounds checks. Three children need
        // FIRST_CHILD_BYTES plus 2 * 18 bytes; an item is a flag byte, a tag byte, the integer at
        // offset 2 and the child id at offset 10.
        if (FIRST_CHILD_BYTES + (uint64_t{page.childCount} - 1) * kItem == page.dataSize) {
            const int64_t wanted = key.integer();
            int64_t chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(page.payload));
            bool plain = true;
            bool passed = false;
            for (uint32_t i = 1; i < page.childCount; ++i, at += kItem) {
                // Deviations are gathered in plain instead of ending the loop. If one item was not
                // an inline integer, chosen is discarded and the general walk starts again from
                // the first byte.
                plain &= at[0] == 0 && at[1] == static_cast<uint8_t>(PropertyType::INTEGER);
                passed |= utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 2)) > wanted;
                if (!passed) chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 10));
            }
            if (plain) {
                childId = chosen;
                return true;
            }
        }
    }
    if (key.type() == PropertyType::STRING) {
        // The same for inline string separators.
        const uint8_t* at = page.payload + FIRST_CHILD_BYTES;
        const uint8_t* const end = page.payload + page.dataSize;
        int64_t chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(page.payload));
        bool plain = page.dataSize >= FIRST_CHILD_BYTES;
        bool passed = false;
        for (uint32_t i = 1; plain && i < page.childCount; ++i) {
            constexpr size_t kFixed = 1 + 5 + 8;  // flags, tag and length, child id
            const size_t left = static_cast<size_t>(end - at);
            // The length test stands first, so the flag and tag bytes are read only when a whole
            // fixed part is left.
            if (left < kFixed || at[0] != 0 || at[1] != static_cast<uint8_t>(PropertyType::STRING)) {
                plain = false;
                break;
            }
            const uint64_t n = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(at + 2));
            // left is at least kFixed here, so the subtraction cannot wrap; a length reaching past
            // the payload ends the shortcut before the text is touched.
            if (n > left - kFixed) {
                plain = false;
                break;
            }
            passed = passed || key.compareText(at + 6, n) > 0;
            if (!passed) chosen = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 6 + n));
            // An item with the text "abc" takes 14 + 3 = 17 bytes, its child id starting at offset
            // 9.
            at += kFixed + n;
        }
        // Bytes left behind the last item also rule the shortcut out, and the general walk then
        // judges the page.
        if (plain && at == end) {
            childId = chosen;
            return true;
        }
    }
    PayloadReader in(page.payload, page.dataSize, page.id);
    int64_t chosen = in.readI64();
    bool passed = false;  // a separator above the key was met
    for (uint32_t i = 1; i < page.childCount; ++i) {
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) [[unlikely]] {
            throw damaged(page.id, "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        // No store is at hand to read a chained separator, so the page stays undecided, even if an
        // earlier separator was already above the key.
        if (flags & KEY_IN_CHAIN) return false;
        const std::optional<int> order = in.compareKey(key);
        if (!order) return false;
        const int64_t child = in.readI64();
        // The last child whose separator is not above the key.
        if (*order > 0) passed = true;
        if (!passed) chosen = child;
    }
    // childId is written only after the walk has reached the end, so damage behind the chosen
    // child is still noticed.
    in.expectEnd();
    childId = chosen;
    return true;
}

bool findChildInPlace(const Index& page, const PropertyValue& key, int64_t& childId) {
    return findChildInPlace(Index::View::of(page), KeyProbe(key), childId);
}

namespace {

// matchLeafInPlace over a leaf whose keys are all inline integers (Integer)
// or strings; nothing for any other leaf.
template <bool Integer>
std::optional<LeafMatch> matchInlineKeys(const Index::View& page, const KeyProbe& key) {
    constexpr uint8_t kTag = static_cast<uint8_t>(Integer ? PropertyType::INTEGER : PropertyType::STRING);
    const int64_t wanted = Integer ? key.integer() : 0;
    const uint8_t* const begin = page.payload;
    const uint8_t* const end = begin + page.dataSize;
    const uint8_t* at = begin;
    LeafMatch match;
    // Goes through the whole leaf even after a hit, because the answer counts only if the entire
    // payload has the expected form. An integer key with two inline ids takes 1 + 1 + 8 + 4 + 16 =
    // 30 bytes: flags, tag, key, count and ids.
    for (uint32_t i = 0; i < page.entryCount; ++i) {
        // Flags and key tag, then the integer or the text's length.
        if (static_cast<size_t>(end - at) < 2 + 8 + 4 || (at[0] & ~IDS_IN_CHAIN) != 0 || at[1] != kTag)
            return std::nullopt;
        const bool chained = (at[0] & IDS_IN_CHAIN) != 0;
        bool equal = false;
        if constexpr (Integer) {
            equal = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at + 2)) == wanted;
            at += 2 + 8;
        } else {
            const uint64_t n = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(at + 2));
            // The sum covers the text and the 4-byte count behind it. At least 14 bytes were found
            // left above, so taking off the 6 for flags, tag and length cannot wrap.
            if (n + 4 > static_cast<uint64_t>(end - at) - 6) return std::nullopt;
            equal = key.compareText(at + 6, n) == 0;
            at += 6 + n;
        }
        // The first equal entry wins; a later one with the same key is checked but not reported.
        const bool hit = equal && !match.found;
        const uint32_t count = utils::loadLE<uint32_t>(reinterpret_cast<const char*>(at));
        at += 4;
        // A chained list leaves just its 8-byte blob id here, whatever its count says.
        const uint64_t idBytes = chained ? 8 : uint64_t{count} * 8;
        // The size is tested first, so the blob id is loaded only when its 8 bytes are there. A
        // zero id would look like an inline list in the match, so such a page is left to the
        // general walk.
        if (static_cast<uint64_t>(end - at) < idBytes ||
            (chained && utils::loadLE<int64_t>(reinterpret_cast<const char*>(at)) == 0)) {
            return std::nullopt;
        }
        if (hit) {
            match.found = true;
            match.count = count;
            if (chained) {
                match.chainHead = utils::loadLE<int64_t>(reinterpret_cast<const char*>(at));
            } else {
                // Kept as an offset into the payload, which appendInlineIds adds to the page's
                // start again.
                match.idsAt = static_cast<size_t>(at - begin);
            }
        }
        at += idBytes;
    }
    if (at != end) return std::nullopt;
    return match;
}

}  // namespace

// An empty optional means that the page could not be decided, while a match with found false means
// that the key is absent. For a hit, chainHead is nonzero when the ids lie in a chain; otherwise
// idsAt tells where they start in the payload.
std::optional<LeafMatch> matchLeafInPlace(const Index::View& page, const KeyProbe& key) {
    if (page.nodeType != Index::NodeType::LEAF)
        throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    if (!key.searchable() || !sized(page)) return std::nullopt;
    // The walk below for inline integer or string keys, its common case;
    // anything else (a chained key, another type, a length or count past
    // the payload, a blob id 0) goes to it, which gives the same answer or
    // names the damage.
    if (key.type() == PropertyType::INTEGER) {
        if (std::optional<LeafMatch> match = matchInlineKeys<true>(page, key)) return match;
    } else if (key.type() == PropertyType::STRING) {
        if (std::optional<LeafMatch> match = matchInlineKeys<false>(page, key)) return match;
    }
    // One walk checks the whole payload as decodeLeafPayload does.
    PayloadReader in(page.payload, page.dataSize, page.id);
    LeafMatch match;
    for (uint32_t i = 0; i < page.entryCount; ++i) {
        const uint8_t flags = in.readU8();
        // A chained key leaves the whole page undecided, even when an earlier entry matched,
        // because its order cannot be checked without the store.
        if ((flags & ~(KEY_IN_CHAIN | IDS_IN_CHAIN)) != 0 || (flags & KEY_IN_CHAIN) != 0) return std::nullopt;
        const std::optional<int> order = in.compareKey(key);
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
            // The count is held against the remaining payload before the position moves past the
            // ids; the 64-bit product cannot wrap for a 32-bit count.
            in.require(uint64_t{count} * 8);
            if (hit) match.idsAt = in.position();
            in.seek(in.position() + uint64_t{count} * 8);
        }
    }
    in.expectEnd();
    return match;
}

// Expects an inline match made from this same page: the bounds were checked when the match was
// built and are not checked again. The ids go behind whatever out already holds.
void appendInlineIds(const Index::View& page, const LeafMatch& match, std::vector<int64_t>& out) {
    const char* at = reinterpret_cast<const char*>(page.payload + match.idsAt);
    const size_t first = out.size();
    out.resize(first + match.count);
    for (uint32_t k = 0; k < match.count; ++k) out[first + k] = utils::loadLE<int64_t>(at + uint64_t{k} * 8);
}

std::vector<int64_t> readIdChain(const StorePtr& store, int64_t pageId, int64_t head, uint32_t count) {
    ChainReader chains(store);
    return decodeChainIds(chains.read(head), count, pageId, head);
}

bool findValuesInPlace(const Index& page, const PropertyValue& key, const StorePtr& dm, std::vector<int64_t>& ids) {
    const Index::View view = Index::View::of(page);
    const std::optional<LeafMatch> match = matchLeafInPlace(view, KeyProbe(key));
    if (!match) return false;
    // Cleared only after the page was decided, so the caller's list is unchanged on false. True
    // with an empty list can therefore stand for an absent key.
    ids.clear();
    if (!match->found) return true;
    if (match->chainHead != 0) {
        ids = readIdChain(dm, page.getId(), match->chainHead, match->count);
        return true;
    }
    appendInlineIds(view, *match, ids);
    return true;
}

// Gathers the ids of entries from lower to upper, both ends included; a null upper leaves the
// range open. The result is empty when the page is undecided, false when a key above upper was
// met, and true when the range may go on in the next leaf. With keys 10, 20, 30 and lower 15,
// upper 20 takes 20 and gives false, while upper 30 takes 20 and 30 and gives true.
std::optional<bool> collectRangeInPlace(const Index::View& page, const KeyProbe& lower, const KeyProbe* upper,
                                        std::vector<int64_t>& ids, std::vector<ChainedIds>& chained) {
    if (page.nodeType != Index::NodeType::LEAF)
        throw std::logic_error("Entries can only be retrieved from leaf nodes.");
    if (!lower.searchable() || (upper != nullptr && upper->type() != lower.type()) || !sized(page)) {
        return std::nullopt;
    }
    // The whole page is walked and checked before anything is appended.
    struct Taken {
        uint32_t count;
        int64_t chainHead;
        size_t idsAt;
    };
    // An entry needs at least MIN_LEAF_ENTRY_BYTES, so this bounds how many a payload can hold and
    // lets taken live on the stack. A larger entry count is refused before the array is filled.
    constexpr size_t kMaxEntries = Index::PAYLOAD_SIZE / MIN_LEAF_ENTRY_BYTES + 1;
    if (page.entryCount > kMaxEntries) return std::nullopt;
    Taken taken[kMaxEntries];
    size_t takenCount = 0;
    bool goesOn = true;
    PayloadReader in(page.payload, page.dataSize, page.id);
    for (uint32_t i = 0; i < page.entryCount; ++i) {
        const uint8_t flags = in.readU8();
        if ((flags & ~(KEY_IN_CHAIN | IDS_IN_CHAIN)) != 0 || (flags & KEY_IN_CHAIN) != 0) return std::nullopt;
        const size_t keyAt = in.position();
        const std::optional<int> belowLower = in.compareKey(lower);
        if (!belowLower) return std::nullopt;
        // Zero counts as not above, so without an upper bound no key stops the range.
        std::optional<int> aboveUpper = 0;
        if (upper != nullptr) {
            // The comparison with lower has moved the reader past the key, so it goes back to read
            // the same key against upper.
            in.seek(keyAt);
            aboveUpper = in.compareKey(*upper);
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
        // Entries outside the range are skipped only here, after their bytes have been walked, so
        // that the page is checked to its end.
        if (*belowLower < 0 || !goesOn) continue;
        if (*aboveUpper > 0) {
            goesOn = false;
            continue;
        }
        taken[takenCount++] = t;
    }
    in.expectEnd();
    for (size_t k = 0; k < takenCount; ++k) {
        const Taken& t = taken[k];
        if (t.chainHead != 0) {
            // The chain is not read yet; the note keeps the position its ids belong at. With three
            // ids collected so far it records 3, and spliceChainedIds fills the gap later.
            chained.push_back({ids.size(), t.chainHead, t.count, page.id});
            continue;
        }
        appendInlineIds(page, LeafMatch{true, t.count, 0, t.idsAt}, ids);
    }
    return goesOn;
}

// Puts chained ids where their notes say: ids 1, 2, 3, 4 with a chain of 8, 9 noted at 2 become 1,
// 2, 8, 9, 3, 4. The notes must be in ascending position, none below from; notes with equal
// positions keep their order.
void spliceChainedIds(const StorePtr& store, std::vector<int64_t>& ids, std::vector<ChainedIds>& chained,
                      size_t from) {
    if (chained.empty()) return;
    std::vector<int64_t> merged(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(from));
    size_t next = from;
    for (const ChainedIds& c : chained) {
        // Positions refer to the list before splicing, so the inline stretch is copied from ids,
        // which stays unchanged during the loop.
        merged.insert(merged.end(), ids.begin() + static_cast<std::ptrdiff_t>(next),
                      ids.begin() + static_cast<std::ptrdiff_t>(c.at));
        next = c.at;
        const std::vector<int64_t> read = readIdChain(store, c.pageId, c.head, c.count);
        merged.insert(merged.end(), read.begin(), read.end());
    }
    merged.insert(merged.end(), ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end());
    // Swapped in after the last chain was read, so a failing read leaves both ids and chained as
    // they were.
    ids.swap(merged);
    chained.clear();
}

std::optional<bool> appendRangeInPlace(const Index& page, const PropertyValue& lower, const PropertyValue* upper,
                                       const StorePtr& dm, std::vector<int64_t>& out) {
    const KeyProbe low(lower);
    std::optional<KeyProbe> high;
    if (upper != nullptr) high.emplace(*upper);
    // A list of its own keeps out unchanged when the page is undecided or a chain cannot be read.
    // The noted positions count from this list's start, hence the splice from 0.
    std::vector<int64_t> ids;
    std::vector<ChainedIds> chained;
    const std::optional<bool> goesOn =
        collectRangeInPlace(Index::View::of(page), low, high ? &*high : nullptr, ids, chained);
    if (!goesOn) return std::nullopt;
    spliceChainedIds(dm, ids, chained, 0);
    out.insert(out.end(), ids.begin(), ids.end());
    return goesOn;
}

bool countValuesInPlace(const Index& page, const PropertyValue& key, uint64_t& count) {
    const std::optional<LeafMatch> match = matchLeafInPlace(Index::View::of(page), KeyProbe(key));
    if (!match) return false;
    // An absent key is a decided answer of 0; for a chained list the count on the page suffices.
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
        // New ids go to the back, so the list is in order of insertion and not sorted; a duplicate
        // has to be looked for from end to end.
        if (std::find(it->values.begin(), it->values.end(), id) != it->values.end()) return false;
        it->values.push_back(id);
        return true;
    }
    Index::Entry fresh;
    fresh.key = key;
    fresh.values.push_back(id);
    // it is the first entry above the key, or the end, so inserting before it keeps the keys
    // sorted.
    entries.insert(it, std::move(fresh));
    return true;
}

}  // namespace

// Gives {true, {}} when the pair is on the page, newly or from before. {false, entries} means it
// would not fit: the page is untouched, and entries holds the whole leaf with the pair merged in,
// for the split.
std::pair<bool, std::vector<Index::Entry>> tryInsertEntry(Index& page, const PropertyValue& key, int64_t id,
                                                          const StorePtr& dm, const Index::KeyComparator& less) {
    if (page.getNodeType() != Index::NodeType::LEAF)
        throw std::logic_error("Keys can only be inserted into leaf nodes.");
    // Only the touched entry's chains are read and written: the other
    // entries keep their bytes, so their id lists are neither read nor
    // rewritten (with long lists on a leaf that was most of an insert).
    std::vector<Index::StoredEntry> stored = page.decodeLeafPayload();
    ChainReader reader(dm);
    auto it = lowerBoundReadingChains(stored, key, reader, less, page.getId());
    const bool present = it != stored.end() && !less(key, it->entry.key);
    std::vector<int64_t> ids;
    if (present) {
        const Index::Entry& e = it->entry;
        ids = e.valuesBlobId != 0
                  ? decodeChainIds(reader.read(e.valuesBlobId), it->valueCount, page.getId(), e.valuesBlobId)
                  : e.values;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {true, {}};
        if (ids.size() >= std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("An index entry holds more ids than a page can count.");
        }
    }
    ids.push_back(id);

    // Mirrors the stored layout: a flag byte, the key or its 8-byte blob id, a 4-byte count, and
    // the ids or their 8-byte blob id. An integer key of 9 bytes with two inline ids gives 1 + 9 +
    // 4 + 16 = 30.
    auto storedSize = [](const Index::StoredEntry& e) -> uint64_t {
        const uint64_t keyBytes = e.entry.keyBlobId != 0 ? 8 : utils::getSerializedSize(e.entry.key);
        const uint64_t idBytes = e.entry.valuesBlobId != 0 ? 8 : 8 * static_cast<uint64_t>(e.entry.values.size());
        return 1 + keyBytes + 4 + idBytes;
    };
    // An existing entry keeps its stored key, which the search key only
    // compares equal to.
    const PropertyValue& entryKey = present ? it->entry.key : key;
    Index::Entry touched;
    touched.key = entryKey;
    touched.values = ids;
    uint64_t total = Index::getEntrySerializedSize(touched);
    for (auto e = stored.begin(); e != stored.end(); ++e) {
        // The touched entry was counted above with its new id, so its stored form must not be
        // added as well.
        if (!(present && e == it)) total += storedSize(*e);
    }
    if (total > Index::PAYLOAD_SIZE) {
        // A split follows: it needs every entry whole.
        std::vector<Index::Entry> entries = getAllEntries(page, dm);
        mergePair(entries, key, id, less);
        return {false, std::move(entries)};
    }

    ChainWriter chains(dm, page.getId());
    Index::StoredEntry updated;
    updated.entry.key = entryKey;
    // The key of an existing entry does not change, so its chain is carried over without being
    // read or written again.
    updated.entry.keyBlobId = present ? it->entry.keyBlobId : 0;
    if (!present && utils::getSerializedSize(key) > Index::MAX_INLINE_BYTES)
        updated.entry.keyBlobId = chains.place(0, encodeKey(key));
    // Taken here because ids may be moved away below.
    updated.valueCount = static_cast<uint32_t>(ids.size());
    const int64_t oldIds = present ? it->entry.valuesBlobId : 0;
    if (8 * static_cast<uint64_t>(ids.size()) > Index::MAX_INLINE_BYTES) {
        // The list grew, so it differs from the stored chain: no compare.
        updated.entry.valuesBlobId = chains.place(0, encodeIds(ids));
        // place was given 0 and so knows nothing of the old chain; it has to be queued for
        // deletion separately.
        chains.release(oldIds);
    } else {
        updated.entry.values = std::move(ids);
    }
    if (present) {
        *it = std::move(updated);
    } else {
        stored.insert(it, std::move(updated));
    }

    page.encodeStoredLeafPayload(stored);
    // The predicted size decided between storing and splitting, so it has to agree with what was
    // encoded.
    if (page.getDataSize() != total) throw std::logic_error("A leaf's size was counted wrong before an insert.");
    chains.commit();
    return {true, {}};
}

// Rewrites the whole leaf and relies on the pair fitting: setAllEntries throws when it does not,
// where tryInsertEntry would hand the entries back. A pair already present leaves the entries as
// they were.
void insertEntry(Index& page, const PropertyValue& key, int64_t id, const StorePtr& dm,
                 const Index::KeyComparator& less) {
    if (page.getNodeType() != Index::NodeType::LEAF)
        throw std::logic_error("Keys can only be inserted into leaf nodes.");
    std::vector<Index::Entry> entries = getAllEntries(page, dm);
    mergePair(entries, key, id, less);
    setAllEntries(page, entries, dm);
}

bool removeEntry(Index& page, const PropertyValue& key, int64_t id, const StorePtr& dm,
                 const Index::KeyComparator& less) {
    std::vector<Index::Entry> entries = getAllEntries(page, dm);
    std::vector<int64_t> released;
    // An entry that loses its last id is dropped from entries, so the heads of its chains come
    // back in released; setAllEntries could not find them otherwise. When the pair is absent,
    // nothing is written.
    if (!Index::removeIdFromEntries(entries, key, id, less, released)) return false;
    // The dropped entry's chains go only once the page is encoded; a list
    // that moves back inline and no longer fits leaves everything unchanged.
    setAllEntries(page, entries, dm, released);
    return true;
}

std::vector<Index::ChildEntry> getAllChildren(const Index& page, const StorePtr& dm) {
    std::vector<Index::ChildEntry> children = page.decodeInternalPayload();
    ChainReader chains(dm);
    for (Index::ChildEntry& c : children) {
        // The blob id stays beside the decoded key, so that setAllChildren can recognise an
        // unchanged chain and keep it.
        if (c.keyBlobId != 0) c.key = decodeChainKey(chains.read(c.keyBlobId), page.getId(), c.keyBlobId);
    }
    return children;
}

void setAllChildren(Index& page, std::vector<Index::ChildEntry>& children, const StorePtr& dm) {
    setAllChildren(page, children, dm, {});
}

void setAllChildren(Index& page, std::vector<Index::ChildEntry>& children, const StorePtr& dm,
                    const std::vector<int64_t>& releasedChains) {
    if (page.getNodeType() == Index::NodeType::LEAF)
        throw std::logic_error("Children can only be set on internal nodes.");
    // Tested before a chain is created, so an overflow leaves the page and its chains alone.
    if (Index::getInternalSerializedSize(children) > Index::PAYLOAD_SIZE) {
        throw std::runtime_error("FATAL: Internal node data exceeds capacity. A split should have been performed.");
    }
    ChainWriter chains(dm, page.getId());
    std::vector<int64_t> heads(children.size(), 0);
    // Starts at 1 because the first child carries no separator; its key is neither measured nor
    // placed.
    for (size_t i = 1; i < children.size(); ++i) {
        const Index::ChildEntry& c = children[i];
        if (utils::getSerializedSize(c.key) > Index::MAX_INLINE_BYTES) {
            heads[i] = chains.place(c.keyBlobId, encodeKey(c.key));
        } else {
            chains.release(c.keyBlobId);
        }
    }
    for (int64_t head : releasedChains) chains.release(head);

    // As with leaf entries, the caller's items get their old blob ids back if encoding fails,
    // since the new chains are then deleted.
    std::vector<int64_t> previous(children.size());
    for (size_t i = 1; i < children.size(); ++i) {
        previous[i] = children[i].keyBlobId;
        children[i].keyBlobId = heads[i];
    }
    try {
        page.encodeInternalPayload(children);
    } catch (...) {
        for (size_t i = 1; i < children.size(); ++i) children[i].keyBlobId = previous[i];
        throw;
    }
    chains.commit();
}

int64_t findChild(const Index& page, const PropertyValue& key, const StorePtr& dm, const Index::KeyComparator& less) {
    if (page.getNodeType() == Index::NodeType::LEAF) throw std::logic_error("findChild is for internal nodes only.");
    if (page.getChildCount() == 0) return 0;
    if (page.getDataSize() > Index::PAYLOAD_SIZE)
        throw damaged(page.getId(), "data size exceeds the payload capacity.");
    // One pass checks the whole payload and notes where each key lies; the
    // search then decodes only the keys it compares against.
    struct Separator {
        size_t keyAt;
        int64_t childId;
        int64_t chainHead;  // 0: the key is inline at keyAt
    };
    PayloadReader in(page.getPayload().data(), page.getDataSize(), page.getId());
    const int64_t firstChild = in.readI64();
    std::vector<Separator> separators;
    separators.reserve(page.getChildCount() - 1);
    for (uint32_t i = 1; i < page.getChildCount(); ++i) {
        const uint8_t flags = in.readU8();
        if (flags > KEY_IN_CHAIN) {
            throw damaged(page.getId(),
                          "child " + std::to_string(i) + " has unknown flags " + std::to_string(flags) + ".");
        }
        if (flags & KEY_IN_CHAIN) {
            // Read only if the search compares against it.
            const int64_t head = in.readBlobId();
            // The head lies before the child id on the page, so it was read in a statement of its
            // own; reading both inside the braces would follow the member order instead.
            separators.push_back({0, in.readI64(), head});
            continue;
        }
        const size_t keyAt = in.position();
        in.skipKey();
        separators.push_back({keyAt, in.readI64(), 0});
    }
    in.expectEnd();

    // A second reader over the same payload, free to jump between the noted key positions.
    PayloadReader keys(page.getPayload().data(), page.getDataSize(), page.getId());
    ChainReader chains(dm);
    auto separatorKey = [&](const Separator& s) {
        if (s.chainHead != 0) return decodeChainKey(chains.read(s.chainHead), page.getId(), s.chainHead);
        keys.seek(s.keyAt);
        return keys.readKey();
    };
    // Counts the separators not above the key. With 10 and 20 and key 20, mid 1 is not above, so
    // low becomes 2 and the child of 20 is taken. For key 5 low stays 0, which stands for the
    // first child.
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

void addChild(Index& page, Index::ChildEntry& child, const StorePtr& dm, const Index::KeyComparator& less) {
    if (page.getNodeType() == Index::NodeType::LEAF)
        throw std::logic_error("Children can only be added to internal nodes.");
    std::vector<Index::ChildEntry> children = getAllChildren(page, dm);
    size_t pos = 0;
    if (!children.empty()) {
        // The search leaves out the first child, so a new child goes in at position 1 or later:
        // with A, 10:B and 30:C, separator 20 lands at 2. On an empty page the child becomes the
        // first one.
        auto it = std::lower_bound(children.begin() + 1, children.end(), child.key,
                                   [&](const Index::ChildEntry& c, const PropertyValue& k) { return less(c.key, k); });
        pos = static_cast<size_t>(it - children.begin());
    }
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(pos), child);
    setAllChildren(page, children, dm);
    // The head was set in the copy inside children; handing it back lets the caller's entry name
    // the stored chain.
    child.keyBlobId = children[pos].keyBlobId;
}

bool removeChild(Index& page, const PropertyValue& key, const StorePtr& dm, const Index::KeyComparator& less) {
    if (page.getNodeType() == Index::NodeType::LEAF)
        throw std::logic_error("Children can only be removed from internal nodes.");
    std::vector<Index::ChildEntry> children = getAllChildren(page, dm);
    // With fewer than two children there is no separator to find; the first child cannot be
    // removed through this function.
    if (children.size() < 2) return false;
    auto it = std::lower_bound(children.begin() + 1, children.end(), key,
                               [&](const Index::ChildEntry& c, const PropertyValue& k) { return less(c.key, k); });
    if (it == children.end() || less(key, it->key)) return false;
    // Copied before the erase, which ends the iterator's use. A head of 0, for an inline key, is
    // ignored by release.
    const std::vector<int64_t> released{it->keyBlobId};
    children.erase(it);
    setAllChildren(page, children, dm, released);
    return true;
}

bool wouldInternalOverflowOnAddChild(const Index& page, const Index::ChildEntry& child, const StorePtr&) {
    if (page.getNodeType() == Index::NodeType::LEAF) return false;
    // The stored items are counted as stored, so no chain has to be read.
    const std::vector<Index::ChildEntry> stored = page.decodeInternalPayload();
    // On an empty page the child becomes the first one and is stored without its key, so the key's
    // size plays no part.
    if (stored.empty()) return FIRST_CHILD_BYTES > Index::PAYLOAD_SIZE;
    uint64_t total = FIRST_CHILD_BYTES;
    for (size_t i = 1; i < stored.size(); ++i) {
        total += 1 + (stored[i].keyBlobId != 0 ? 8 : placedSize(utils::getSerializedSize(stored[i].key))) + 8;
    }
    // The new item adds a flag byte, its key as placed and an 8-byte child id; an integer
    // separator of 9 bytes adds 18.
    total += 1 + placedSize(utils::getSerializedSize(child.key)) + 8;
    return total > Index::PAYLOAD_SIZE;
}

}  // namespace graph::index_page
