#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace graph {

class Blob;

namespace storage {
class ChainRecordStore;
}

// Stores one byte string too long for a fixed record as a doubly linked
// chain of blob records, optionally as its zlib stream. A chain is known by
// its head id, which the owner keeps; it is written whole and never patched.
//
// The manager never touches the file: every record it creates, changes or
// deletes is a pending change of the record store (the data manager), so a
// chain reads back at once. It takes no lock; one writer at a time is assumed.
//
// Walks over stored records are bounded: reading a damaged chain (a cycle, a
// broken link, an oversized record) throws std::runtime_error; listing and
// deleting stop where the chain breaks, so a damaged chain can be replaced.
class BlobChainManager {
public:
    // The store (the data manager) is held weakly: it owns its chain
    // managers, and a strong reference back would keep it alive for ever.
    explicit BlobChainManager(const std::shared_ptr<storage::ChainRecordStore>& store);

    // A new chain owned by (ownerId, ownerType), records in chain order with
    // their ids and links set; the first one's id is the head id. Throws
    // std::runtime_error before storing anything when the stored bytes exceed
    // Blob::MAX_BLOB_CHAIN_SIZE, or the value is 4 GiB or longer.
    std::vector<Blob> createBlobChain(int64_t ownerId, uint32_t ownerType, const std::string& value,
                                      bool compress) const;
    // The value, inflated when the chain is compressed.
    std::string readBlobChain(int64_t headId) const;
    // The current records when the chain already holds value; otherwise a new
    // chain, written before the old one is released, so a failed update
    // leaves the old chain as it was.
    std::vector<Blob> updateBlobChain(int64_t headId, int64_t ownerId, uint32_t ownerType, const std::string& value,
                                      bool compress) const;
    // Deletes every record reachable from the head. Throws when the head is
    // missing.
    void deleteBlobChain(int64_t headId) const;
    // Ids in chain order; the list ends at a missing record, at an id met
    // before and at a record that does not link back to its predecessor.
    std::vector<int64_t> getBlobChainIds(int64_t headId) const;
    // Whether the chain reads back as value; an unreadable chain is not.
    bool isDataSame(int64_t headId, const std::string& value) const;

    // Pieces of BLOB_CHUNK_SIZE bytes, the last holding the rest; an empty
    // input gives one empty piece.
    static std::vector<std::string> splitData(const std::string& bytes);
    static std::string compressData(const std::string& value);

private:
    std::shared_ptr<storage::ChainRecordStore> store() const;

    std::weak_ptr<storage::ChainRecordStore> store_;
};

}  // namespace graph
