/*
 * Keeps the lasting state of one vector index. The configuration and codebook are stored as system
 * state under keys made from the index name, while vectors, codes and neighbour lists are blob
 * chains known by the id of their first blob. A tree maps a node id to a small record, itself a
 * blob chain, that names the node's three chains, so a payload must be saved before its head can
 * be recorded. The tree's root is part of the configuration and is saved whenever it moves. One
 * reader-writer lock guards the configuration and the pointer cache.
 */
#include "vector/vector_index_registry.hpp"

#include <mutex>
#include <stdexcept>

#include "core/blob.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "vector/product_quantizer.hpp"

namespace graph::vector {

namespace {

constexpr uint32_t kNodeMapTreeTag = 6;
// Bounds the pointer records kept in memory; one that is not cached is read again through the
// tree.
constexpr uint64_t kPointerCacheEntries = 10000;
// Three 8-byte chain heads. A stored record of another length is treated as absent.
constexpr size_t kPointerRecordBytes = 24;

void putLE(std::string& out, uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// The caller checks that the bytes exist. The cast through uint8_t keeps a signed char from
// spreading its sign into the higher bytes.
uint64_t getLE(const std::string& in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int b = 0; b < bytes; ++b) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + b])) << (8 * b);
    return v;
}

// The order raw, pq, adj fixes offsets 0, 8 and 16, which getBlobPtrs reads back; change both
// together.
std::string encodePointers(const VectorBlobPtrs& p) {
    std::string out;
    out.reserve(kPointerRecordBytes);
    putLE(out, static_cast<uint64_t>(p.raw), 8);
    putLE(out, static_cast<uint64_t>(p.pq), 8);
    putLE(out, static_cast<uint64_t>(p.adj), 8);
    return out;
}

// A head of 0 stands for no chain throughout this class.
int64_t headOf(const std::vector<Blob>& blobs) { return blobs.empty() ? 0 : blobs.front().getId(); }

} // namespace

VectorIndexConfig VectorIndexConfig::fromProperties(const PropertyMap& properties) {
    VectorIndexConfig c;
    auto integer = [&](const char* name, auto& field) {
        const auto it = properties.find(name);
        // A missing key leaves the field at its default, so a configuration stored without it can
        // still be read.
        if (it == properties.end()) return;
        field = static_cast<std::remove_reference_t<decltype(field)>>(it->second.get<int64_t>());
    };
    integer("dim", c.dim);
    integer("metric", c.metric);
    integer("pq_m", c.pq_m);
    integer("map_root", c.map_root);
    integer("entry", c.entry);
    if (const auto it = properties.find("cb_key"); it != properties.end()) c.cb_key = it->second.get<std::string>();
    if (const auto it = properties.find("trained"); it != properties.end()) {
        // The flag is written as a boolean, but an integer is accepted too, with nonzero meaning
        // true.
        c.trained = it->second.getType() == PropertyType::INTEGER ? it->second.get<int64_t>() != 0
                                                                  : it->second.get<bool>();
    }
    return c;
}

PropertyMap VectorIndexConfig::toProperties() const {
    return PropertyMap{{"dim", static_cast<int64_t>(dim)},       {"metric", static_cast<int64_t>(metric)},
                       {"pq_m", static_cast<int64_t>(pq_m)},     {"map_root", map_root},
                       {"entry", entry},                         {"cb_key", cb_key},
                       {"trained", trained}};
}

// The codebook key is built from stateKey and the tree from the dataManager member, so both must
// be declared ahead of their users: C++ initialises members in declaration order. The name "docs"
// gives the keys "sys.vector.idx.docs" and "sys.vector.idx.docs.codebook".
VectorIndexRegistry::VectorIndexRegistry(std::shared_ptr<storage::DataManager> dataManager_,
                                         std::shared_ptr<storage::state::SystemStateManager> stateManager_,
                                         const std::string& name)
    : dataManager(std::move(dataManager_)),
      stateManager(std::move(stateManager_)),
      stateKey("sys.vector.idx." + name),
      codebookKey(stateKey + ".codebook"),
      mapTree(std::make_shared<query::indexes::IndexTreeManager>(dataManager, kNodeMapTreeTag, PropertyType::INTEGER)),
      blobPtrCache(kPointerCacheEntries) {
    loadConfig();
}

VectorIndexRegistry::~VectorIndexRegistry() = default;

void VectorIndexRegistry::loadConfig() {
    // The store is read before the lock is taken, so the lock covers just the assignment.
    const PropertyMap stored = stateManager->getAll(stateKey);
    VectorIndexConfig loaded = stored.empty() ? VectorIndexConfig{} : VectorIndexConfig::fromProperties(stored);
    std::unique_lock lock(registryLock);
    config = std::move(loaded);
}

// Must be called without registryLock, since it takes the lock itself and a thread may not lock it
// twice. The properties are copied under the lock and written to the store after its release.
void VectorIndexRegistry::saveConfig() const {
    PropertyMap properties;
    {
        std::shared_lock lock(registryLock);
        properties = config.toProperties();
    }
    // toProperties supplies all seven keys, so even a merge overwrites each stored field,
    // including those reset to 0 or false.
    stateManager->setMap<PropertyValue>(stateKey, properties, storage::state::UpdateMode::MERGE, false);
}

// The inner scope releases the lock before saveConfig takes it again; the other setters follow the
// same pattern.
void VectorIndexRegistry::updateConfig(const VectorIndexConfig& c) {
    {
        std::unique_lock lock(registryLock);
        config = c;
    }
    saveConfig();
}

// Changes the one field under the lock. Going through getConfig and updateConfig instead could
// overwrite a map root that another thread set in between.
void VectorIndexRegistry::updateEntryPoint(int64_t nodeId) {
    {
        std::unique_lock lock(registryLock);
        config.entry = nodeId;
    }
    saveConfig();
}

VectorIndexConfig VectorIndexRegistry::getConfig() const {
    std::shared_lock lock(registryLock);
    return config;
}

void VectorIndexRegistry::saveQuantizer(const NativeProductQuantizer& quantizer) {
    // The codebook is written before the configuration that declares it, so a failure here leaves
    // the trained flag unset.
    stateManager->set<std::string>(codebookKey, "data", quantizer.serialize(), true);
    {
        std::unique_lock lock(registryLock);
        config.trained = true;
        config.cb_key = codebookKey;
    }
    saveConfig();
}

// Null means untrained, or marked trained with no codebook bytes in the store. A damaged record
// throws from deserialize.
std::unique_ptr<NativeProductQuantizer> VectorIndexRegistry::loadQuantizer() const {
    if (!getConfig().trained) return nullptr;
    const std::string bytes = stateManager->get<std::string>(codebookKey, "data", "");
    if (bytes.empty()) return nullptr;
    return NativeProductQuantizer::deserialize(bytes);
}

// Payload chains carry owner id 0; the node id is the owner of the pointer record's chain only.
int64_t VectorIndexRegistry::savePayload(const std::string& bytes) const {
    return headOf(dataManager->getBlobChainManager()->createBlobChain(0, 0, bytes, false));
}

std::string VectorIndexRegistry::readChain(int64_t head) const {
    return dataManager->getBlobManager()->readBlobChain(head);
}

// Reuses the blobs of the old chain so that its head, and whatever refers to it, stays valid. If
// head is 0 or no longer names an active blob, a new chain is created, so the caller must keep the
// returned head.
int64_t VectorIndexRegistry::rewriteChain(int64_t head, int64_t ownerId, const std::string& bytes) const {
    std::vector<int64_t> ids;
    if (head != 0) {
        const Blob first = dataManager->getBlob(head);
        if (first.getId() == head && first.isActive()) ids = dataManager->getBlobChainManager()->getBlobChainIds(head);
    }
    if (ids.empty()) return headOf(dataManager->getBlobChainManager()->createBlobChain(ownerId, 0, bytes, false));
    // Checked before a blob is changed, so a payload that is too large leaves the old chain whole.
    if (bytes.size() > Blob::MAX_BLOB_CHAIN_SIZE) {
        throw std::runtime_error("Compressed data exceeds maximum size limit of 5MB");
    }
    const std::vector<std::string> pieces = BlobChainManager::splitData(bytes);
    // Records beyond the old chain are added first, so that every link is
    // known when the records are written.
    std::vector<int64_t> chain(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), pieces.size())));
    // With 3 old blobs and 5 pieces, two blobs are added here; with 5 old blobs and 3 pieces, none
    // are, and the last two are deleted at the end.
    while (chain.size() < pieces.size()) {
        Blob extra(0, std::string());
        extra.setEntityId(ownerId);
        // The blob starts with id 0, and the id it has after this call becomes its place in the
        // chain.
        dataManager->addBlobEntity(extra);
        chain.push_back(extra.getId());
    }
    for (size_t k = 0; k < pieces.size(); ++k) {
        Blob blob(chain[k], pieces[k]);
        blob.setChainPosition(static_cast<uint32_t>(k));
        blob.setEntityId(ownerId);
        blob.setEntityType(0);
        // Every blob records the size of the whole payload, not that of its own piece.
        blob.setOriginalSize(static_cast<uint32_t>(bytes.size()));
        blob.setCompressed(false);
        // An id of 0 ends the chain on both sides: the first blob has no predecessor and the last
        // no successor.
        blob.setPrevBlobId(k == 0 ? 0 : chain[k - 1]);
        blob.setNextBlobId(k + 1 < chain.size() ? chain[k + 1] : 0);
        dataManager->updateBlobEntity(blob);
    }
    // Surplus blobs go last, when the new final blob already ends the chain, so no remaining link
    // leads to a deleted one.
    for (size_t k = pieces.size(); k < ids.size(); ++k) {
        Blob surplus = dataManager->getBlob(ids[k]);
        dataManager->deleteBlob(surplus);
    }
    return head;
}

void VectorIndexRegistry::freePayload(int64_t head) const {
    if (head == 0) return;
    const Blob first = dataManager->getBlob(head);
    // A head whose blob is gone or inactive is ignored, just like a head of 0.
    if (first.getId() != head || !first.isActive()) return;
    dataManager->getBlobManager()->deleteBlobChain(head);
}

namespace {

// Writes into a buffer the caller has already sized, where putLE appends.
void setLE(char* at, uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) at[b] = static_cast<char>((v >> (8 * b)) & 0xFF);
}

std::string rawBytes(const std::vector<BFloat16>& components) {
    // Two bytes per component, so 768 components take 1536 bytes.
    std::string bytes(components.size() * 2, '\0');
    for (size_t i = 0; i < components.size(); ++i) setLE(bytes.data() + 2 * i, components[i].bits, 2);
    return bytes;
}

std::string adjacencyBytes(const std::vector<int64_t>& ids) {
    // A 4-byte count comes before the 8-byte ids: three neighbours take 28 bytes.
    std::string bytes(4 + ids.size() * 8, '\0');
    setLE(bytes.data(), ids.size(), 4);
    for (size_t i = 0; i < ids.size(); ++i) setLE(bytes.data() + 4 + 8 * i, static_cast<uint64_t>(ids[i]), 8);
    return bytes;
}

} // namespace

int64_t VectorIndexRegistry::saveRawVector(const std::vector<BFloat16>& components) const {
    return savePayload(rawBytes(components));
}

int64_t VectorIndexRegistry::savePQCodes(const std::vector<uint8_t>& codes) const {
    return savePayload(std::string(codes.begin(), codes.end()));
}

int64_t VectorIndexRegistry::saveAdjacency(const std::vector<int64_t>& ids) const {
    return savePayload(adjacencyBytes(ids));
}

// As with the other two rewrites, a head of 0 creates a new chain, so the result has to go back
// into the node's pointer record.
int64_t VectorIndexRegistry::rewriteRawVector(int64_t head, const std::vector<BFloat16>& components) const {
    return rewriteChain(head, 0, rawBytes(components));
}

int64_t VectorIndexRegistry::rewritePQCodes(int64_t head, const std::vector<uint8_t>& codes) const {
    return rewriteChain(head, 0, std::string(codes.begin(), codes.end()));
}

int64_t VectorIndexRegistry::rewriteAdjacency(int64_t head, const std::vector<int64_t>& ids) const {
    return rewriteChain(head, 0, adjacencyBytes(ids));
}

std::vector<BFloat16> VectorIndexRegistry::loadRawVector(int64_t head) const {
    if (head == 0) return {};
    const std::string bytes = readChain(head);
    // The component count comes from the length alone; an odd last byte would be dropped.
    std::vector<BFloat16> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = BFloat16::fromBits(static_cast<uint16_t>(getLE(bytes, 2 * i, 2)));
    return out;
}

std::vector<uint8_t> VectorIndexRegistry::loadPQCodes(int64_t head) const {
    if (head == 0) return {};
    const std::string bytes = readChain(head);
    return {bytes.begin(), bytes.end()};
}

std::vector<int64_t> VectorIndexRegistry::loadAdjacency(int64_t head) const {
    if (head == 0) return {};
    const std::string bytes = readChain(head);
    // A record too short for its count reads as having no neighbours.
    if (bytes.size() < 4) return {};
    const uint64_t count = getLE(bytes, 0, 4);
    // Compared before the count sizes the result or steers a read. A record of 28 bytes has room
    // for (28 - 4) / 8 = 3 ids, so a count of 4 throws; bytes beyond the announced ids are
    // ignored.
    if (count > (bytes.size() - 4) / 8) {
        throw std::runtime_error("Vector index adjacency record " + std::to_string(head) + " is corrupt: it announces " +
                                 std::to_string(count) + " neighbours but holds " +
                                 std::to_string((bytes.size() - 4) / 8) + ".");
    }
    std::vector<int64_t> ids(count);
    for (uint64_t i = 0; i < count; ++i) ids[i] = static_cast<int64_t>(getLE(bytes, 4 + 8 * i, 8));
    return ids;
}

// Looks in the cache under the shared lock first, so that hits can run side by side. An unknown
// node gives an empty result, which is not cached, so asking again repeats the lookup.
VectorBlobPtrs VectorIndexRegistry::getBlobPtrs(int64_t nodeId) {
    {
        std::shared_lock lock(registryLock);
        if (auto cached = blobPtrCache.get(nodeId)) return *cached;
    }
    std::unique_lock lock(registryLock);
    // A shared lock cannot be upgraded, so it was released before the exclusive one was taken.
    // Another thread may have filled the entry in that gap, hence the second look.
    if (auto cached = blobPtrCache.get(nodeId)) return *cached;
    if (config.map_root == 0) return {};
    const std::vector<int64_t> heads = mapTree->find(config.map_root, PropertyValue(nodeId));
    if (heads.empty()) return {};
    const std::string bytes = readChain(heads.front());
    if (bytes.size() != kPointerRecordBytes) return {};
    VectorBlobPtrs p{static_cast<int64_t>(getLE(bytes, 0, 8)), static_cast<int64_t>(getLE(bytes, 8, 8)),
                     static_cast<int64_t>(getLE(bytes, 16, 8))};
    blobPtrCache.put(nodeId, p);
    return p;
}

void VectorIndexRegistry::setBlobPtrs(int64_t nodeId, const VectorBlobPtrs& ptrs) {
    const std::string record = encodePointers(ptrs);
    bool rootChanged = false;
    {
        std::unique_lock lock(registryLock);
        const PropertyValue key(nodeId);
        // A map root of 0 means that no tree exists yet; the first insert below starts one.
        const std::vector<int64_t> heads =
            config.map_root == 0 ? std::vector<int64_t>{} : mapTree->find(config.map_root, key);
        int64_t root = config.map_root;
        if (heads.empty()) {
            const int64_t head = headOf(dataManager->getBlobChainManager()->createBlobChain(nodeId, 0, record, false));
            // The insert returns the root to use from now on. Losing a changed root would cut off
            // the node ids stored under it, so it goes into the configuration.
            root = mapTree->insert(root, key, head);
        } else {
            // The record is rewritten where it is, so the map keeps naming it.
            rewriteChain(heads.front(), nodeId, record);
        }
        if (root != config.map_root) {
            config.map_root = root;
            rootChanged = true;
        }
        // Updated under the same exclusive lock as the stored record, so readers do not meet the
        // old pointers once the lock is free.
        blobPtrCache.put(nodeId, ptrs);
    }
    // Saved after the scope has ended, because saveConfig takes the lock again.
    if (rootChanged) saveConfig();
}

std::vector<int64_t> VectorIndexRegistry::getAllNodeIds(uint64_t limit) const {
    // Held for the whole scan, so setBlobPtrs, which needs the lock exclusively, cannot change the
    // tree meanwhile.
    std::shared_lock lock(registryLock);
    if (config.map_root == 0) return {};
    std::vector<int64_t> ids;
    for (const PropertyValue& key : mapTree->scanKeys(config.map_root, limit)) {
        // Keys of another type are left out after the limit has been applied, so they can make the
        // result shorter.
        if (key.getType() == PropertyType::INTEGER) ids.push_back(key.get<int64_t>());
    }
    return ids;
}

} // namespace graph::vector
