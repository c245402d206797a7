#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "util/lru_cache.hpp"
#include "vector/bfloat16.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}
namespace graph::query::indexes {
class IndexTreeManager;
}

namespace graph::vector {

class NativeProductQuantizer;

// What one vector index named N keeps in the database file:
//
//   "sys.vector.idx.N"           state record, the seven fields below
//   "sys.vector.idx.N.codebook"  field "data": the quantizer's stored bytes
//   node map                     B+tree of tag 6, INTEGER keys: node id ->
//                                head blob of the node's pointer record
//   pointer record               blob chain owned by (node id, 0), exactly
//                                24 bytes: raw, pq, adj as int64 LE
//   payloads                     blob chains owned by (0, 0):
//                                raw vector  u16 LE BFloat16 per component
//                                PQ codes    one byte per subspace
//                                adjacency   u32 count, then int64 ids
//
// Chains are written uncompressed: BFloat16 components and node ids gain
// little from deflating, which cost more than the rest of an insertion.
// Chains written compressed read as before (the head's flag decides).
//
// A changed payload or pointer record is rewritten in place: its chain keeps
// its head and reuses its records, adding or releasing tail records as the
// new content needs, so nothing that names the head changes and the file
// does not grow with every changed neighbour list. Payloads of a removed
// node are released; the node keeps its map key and an all-zero record.
struct VectorIndexConfig {
    uint32_t dim = 0;        // 0: no such index
    uint32_t metric = 0;     // 0 L2, 1 IP, 2 Cosine
    uint32_t pq_m = 0;       // always written as 0
    int64_t map_root = 0;    // 0: no node map yet
    int64_t entry = 0;       // 0: empty index
    std::string cb_key;
    bool trained = false;    // a codebook has been saved

    // Throws std::bad_variant_access for a present field of the wrong kind.
    static VectorIndexConfig fromProperties(const PropertyMap& properties);
    PropertyMap toProperties() const;
};

struct VectorBlobPtrs {
    int64_t raw = 0;
    int64_t pq = 0;
    int64_t adj = 0;

    bool operator==(const VectorBlobPtrs&) const = default;
};

// The persistent store of one vector index. Reading never writes: a name
// without stored state reads as dim 0, and the node map's root is created
// by the first pointer record.
//
// Thread safety: searches read concurrently with each other; writers
// (insertion, removal, training) are serialised by the caller. registryLock
// orders the map, the configuration and the pointer cache.
class VectorIndexRegistry {
public:
    VectorIndexRegistry(std::shared_ptr<storage::DataManager> dataManager,
                        std::shared_ptr<storage::state::SystemStateManager> stateManager, const std::string& name);
    ~VectorIndexRegistry();

    void loadConfig();
    void saveConfig() const;
    void updateConfig(const VectorIndexConfig& config);
    void updateEntryPoint(int64_t nodeId);
    VectorIndexConfig getConfig() const;

    void saveQuantizer(const NativeProductQuantizer& quantizer);
    std::unique_ptr<NativeProductQuantizer> loadQuantizer() const;

    int64_t saveRawVector(const std::vector<BFloat16>& components) const;
    int64_t savePQCodes(const std::vector<uint8_t>& codes) const;
    int64_t saveAdjacency(const std::vector<int64_t>& ids) const;
    // The payload at head rewritten with new content; head stays the id
    // (a new chain, and its head, for head 0 or a head no longer stored).
    int64_t rewriteRawVector(int64_t head, const std::vector<BFloat16>& components) const;
    int64_t rewritePQCodes(int64_t head, const std::vector<uint8_t>& codes) const;
    int64_t rewriteAdjacency(int64_t head, const std::vector<int64_t>& ids) const;
    // Releases a payload chain nothing names any more; head 0 is ignored.
    void freePayload(int64_t head) const;
    std::vector<BFloat16> loadRawVector(int64_t head) const;
    std::vector<uint8_t> loadPQCodes(int64_t head) const;
    // Throws std::runtime_error for a record shorter than its count says.
    std::vector<int64_t> loadAdjacency(int64_t head) const;

    // All zero for a node the map does not know.
    VectorBlobPtrs getBlobPtrs(int64_t nodeId);
    void setBlobPtrs(int64_t nodeId, const VectorBlobPtrs& ptrs);
    // Ascending, removed nodes included.
    std::vector<int64_t> getAllNodeIds(uint64_t limit) const;

    const std::string& getStateKey() const { return stateKey; }
    const std::string& getCodebookKey() const { return codebookKey; }

private:
    int64_t savePayload(const std::string& bytes) const;
    std::string readChain(int64_t head) const;
    int64_t rewriteChain(int64_t head, int64_t ownerId, const std::string& bytes) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<storage::state::SystemStateManager> stateManager;
    std::string stateKey;
    std::string codebookKey;
    VectorIndexConfig config;  // guarded by registryLock
    std::shared_ptr<query::indexes::IndexTreeManager> mapTree;
    mutable std::shared_mutex registryLock;
    storage::LRUCache<int64_t, VectorBlobPtrs> blobPtrCache;
};

} // namespace graph::vector
