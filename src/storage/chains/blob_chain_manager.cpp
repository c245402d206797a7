/*
 * Splits a byte string into blob records linked both ways, and reads, compares, replaces or
 * deletes such a chain by its head id. Writing optionally compresses the value, cuts the result
 * into pieces, adds the records in order and then fills in the forward links. Reading follows
 * those links, checks positions and inflates the joined bytes when the head says so. Deleting and
 * listing share one tolerant walk that stops at damage, while reading throws. An update writes a
 * complete new chain before it removes the old one, so the head id changes.
 */
#include "storage/chains/blob_chain_manager.hpp"

#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "core/blob.hpp"
#include "core/checksum.hpp"
#include "storage/chains/chain_record_store.hpp"

namespace graph {

namespace {

// The most records a well-formed chain can have: the 5 MiB ceiling in pieces
// of 206 bytes, rounded up.
constexpr uint64_t kMaxChainRecords =
    (Blob::MAX_BLOB_CHAIN_SIZE + Blob::BLOB_CHUNK_SIZE - 1) / Blob::BLOB_CHUNK_SIZE;

}  // namespace

BlobChainManager::BlobChainManager(const std::shared_ptr<storage::ChainRecordStore>& store) : store_(store) {
    if (!store) throw std::invalid_argument("A blob chain manager needs a data manager.");
}

// Callers keep the returned pointer for the whole operation, so the store cannot disappear between
// two record accesses.
std::shared_ptr<storage::ChainRecordStore> BlobChainManager::store() const {
    std::shared_ptr<storage::ChainRecordStore> store = store_.lock();
    if (!store) throw std::logic_error("The data manager of this blob chain manager no longer exists.");
    return store;
}

std::vector<std::string> BlobChainManager::splitData(const std::string& bytes) {
    std::vector<std::string> pieces;
    // Reserves enough for a partial last piece: 500 bytes at 206 per piece give 500 / 206 + 1 = 3
    // pieces, of 206, 206 and 88 bytes.
    pieces.reserve(bytes.size() / Blob::BLOB_CHUNK_SIZE + 1);
    for (size_t pos = 0; pos < bytes.size(); pos += Blob::BLOB_CHUNK_SIZE) {
        pieces.push_back(bytes.substr(pos, Blob::BLOB_CHUNK_SIZE));
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

std::string BlobChainManager::compressData(const std::string& value) { return utils::zlibCompress(value); }

std::vector<Blob> BlobChainManager::createBlobChain(int64_t ownerId, uint32_t ownerType, const std::string& value,
                                                    bool compress) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    // originalSize has 32 bits: a longer value could not be read back.
    if (value.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("A value of 4 GiB or more cannot be stored in a blob chain.");
    }
    // An uncompressed value is stored as it is, so its size can be refused here before it is
    // copied. A compressed one is measured after deflating, and may therefore be longer than the
    // limit itself.
    if (!compress && value.size() > Blob::MAX_BLOB_CHAIN_SIZE) {
        throw std::runtime_error("Compressed data exceeds maximum size limit of 5MB");
    }
    const std::string stored = compress ? compressData(value) : value;
    if (stored.size() > Blob::MAX_BLOB_CHAIN_SIZE) {
        throw std::runtime_error("Compressed data exceeds maximum size limit of 5MB");
    }

    const std::vector<std::string> pieces = splitData(stored);
    std::vector<Blob> chain;
    chain.reserve(pieces.size());
    try {
        for (size_t k = 0; k < pieces.size(); ++k) {
            // Id 0 asks the store for a new id, which addBlobEntity writes back into blob. The
            // next round needs that id for its back link, so the record is added before it is
            // copied into chain.
            Blob blob(0, pieces[k]);
            blob.setChainPosition(static_cast<uint32_t>(k));
            blob.setEntityId(ownerId);
            blob.setEntityType(ownerType);
            // The size of the whole value before compression, not of this piece; readBlobChain
            // takes it from the head when inflating.
            blob.setOriginalSize(static_cast<uint32_t>(value.size()));
            blob.setCompressed(compress);
            blob.setPrevBlobId(k == 0 ? 0 : chain[k - 1].getId());
            records->addBlobEntity(blob);
            chain.push_back(blob);
        }
        // The forward links can only be set once every id is known.
        for (size_t k = 0; k + 1 < chain.size(); ++k) {
            Blob record = records->getBlob(chain[k].getId());
            record.setNextBlobId(chain[k + 1].getId());
            records->updateBlobEntity(record);
            chain[k].setNextBlobId(chain[k + 1].getId());
        }
    } catch (...) {
        // No half-written chain stays behind.
        for (Blob& blob : chain) {
            Blob current = records->getBlob(blob.getId());
            records->deleteBlob(current);
        }
        throw;
    }
    return chain;
}

std::string BlobChainManager::readBlobChain(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    const Blob head = records->getBlob(headId);
    if (head.getId() == 0) throw std::runtime_error("Head blob not found: " + std::to_string(headId));

    std::string gathered;
    if (head.getNextBlobId() == 0) {
        gathered = head.getDataAsString();
    } else {
        // Positions are fixed per record, so a cycle fails the position check
        // the first time the walk comes back; the record count bounds a long
        // forged chain of distinct records.
        uint64_t position = 0;
        for (int64_t id = headId; id != 0; ++position) {
            // 5242880 bytes in pieces of 206 need at most 25451 records, at positions 0 to 25450.
            // A walk that reaches position 25451 with a link still to follow is refused before
            // that record is fetched.
            if (position >= kMaxChainRecords) {
                throw std::runtime_error("Blob chain corrupted: the chain starting at blob " + std::to_string(headId) +
                                         " has more than " + std::to_string(kMaxChainRecords) + " records.");
            }
            const Blob blob = position == 0 ? head : records->getBlob(id);
            if (blob.getId() == 0) {
                throw std::runtime_error("Blob chain corrupted: missing blob at position " + std::to_string(position));
            }
            if (blob.getChainPosition() != position) {
                throw std::runtime_error("Blob chain corrupted: expected position " + std::to_string(position) +
                                         " but found " + std::to_string(blob.getChainPosition()));
            }
            gathered += blob.getDataAsString();
            id = blob.getNextBlobId();
        }
    }
    // The head's flag and size decide for the whole chain; the size bounds
    // what inflating may allocate.
    if (head.isCompressed()) return utils::zlibDecompress(gathered, head.getOriginalSize());
    return gathered;
}

std::vector<int64_t> BlobChainManager::getBlobChainIds(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    int64_t previous = 0;
    for (int64_t id = headId; id != 0;) {
        if (!seen.insert(id).second) break;
        const Blob blob = records->getBlob(id);
        if (blob.getId() == 0) break;
        // A link into another chain must not make its records ours.
        if (previous != 0 && blob.getPrevBlobId() != previous) break;
        ids.push_back(id);
        previous = id;
        id = blob.getNextBlobId();
    }
    return ids;
}

void BlobChainManager::deleteBlobChain(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    // The listing below would give an empty list for a missing head, which would look like a
    // successful delete.
    if (records->getBlob(headId).getId() == 0) {
        throw std::runtime_error("Head blob not found for deletion: " + std::to_string(headId));
    }
    // The ids are gathered before the first delete, since the walk needs the links of records that
    // are still live.
    for (const int64_t id : getBlobChainIds(headId)) {
        Blob blob = records->getBlob(id);
        records->deleteBlob(blob);
    }
}

// Compares the value after inflating, so the stored form plays no part. A damaged chain counts as
// different, which lets updateBlobChain replace it.
bool BlobChainManager::isDataSame(int64_t headId, const std::string& value) const {
    try {
        return readBlobChain(headId) == value;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Blob> BlobChainManager::updateBlobChain(int64_t headId, int64_t ownerId, uint32_t ownerType,
                                                    const std::string& value, bool compress) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    // Only the value decides: the same value with another owner or another compress flag keeps the
    // existing chain and its head id.
    if (isDataSame(headId, value)) {
        std::vector<Blob> current;
        for (const int64_t id : getBlobChainIds(headId)) current.push_back(records->getBlob(id));
        return current;
    }
    // The new chain first: when it cannot be written the old one stays.
    std::vector<Blob> created = createBlobChain(ownerId, ownerType, value, compress);
    const Blob old = records->getBlob(headId);
    // deleteBlobChain throws on a missing head, so an old chain that is already gone is passed
    // over. The owner must now keep the id of created's first record.
    if (old.getId() != 0 && old.isActive()) deleteBlobChain(headId);
    return created;
}

}  // namespace graph
