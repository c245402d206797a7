#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
class Node;
}
namespace graph::concurrent {
class ThreadPool;
}
namespace graph::storage {
class DataManager;
}
namespace graph::storage::state {
class SystemStateManager;
}
namespace graph::vector {
class DiskANNIndex;
class VectorIndexRegistry;
enum class MetricKind : uint32_t;
}

namespace graph::query::indexes {

// The engine's one entrance to its vector indexes: builds each index's
// DiskANN graph over its stored state the first time it is needed, and
// knows which (label, property) feeds which index ("sys.indexes" entries
// of kind "vector"), so that node writes reach their indexes.
//
// Every operation holds the recursive mutex for its whole length, the
// index insertions and removals it forwards included. Searches and
// training run on the index a caller got, after the lock is released.
class VectorIndexManager {
public:
    // The vector index definitions as "label:property" -> index name. They
    // are the index manager's to keep; the map asks for them afresh on every
    // load.
    using Definitions = std::function<std::unordered_multimap<std::string, std::string>()>;

    VectorIndexManager(std::shared_ptr<storage::DataManager> dataManager,
                       std::shared_ptr<storage::state::SystemStateManager> stateManager, Definitions definitions);
    ~VectorIndexManager();

    // Starts the index afresh. Throws std::runtime_error for a dimension
    // below 1 or a metric other than L2, IP or Cosine (any case).
    void createIndex(const std::string& name, int32_t dimension, const std::string& metric);
    // Throws std::runtime_error "Vector index not found: " for a name
    // without stored state.
    std::shared_ptr<vector::DiskANNIndex> getIndex(const std::string& name);
    // Reads only; store errors propagate.
    bool hasIndex(const std::string& name);
    void loadIndexMap();

    // Indexes the node's list values of the label's indexed properties; a
    // node holding no list there any more leaves that index.
    void updateIndex(const Node& node, const std::string& label, const PropertyMap& properties);
    void updateIndexBatch(const std::vector<std::pair<Node, PropertyMap>>& nodes, const std::string& label);
    void removeIndex(int64_t nodeId, const std::string& label);
    // Refuses, before a node is stored, a list that an index of the label
    // and key could not take (see unfitVector): std::runtime_error naming
    // the index, the property and the reason.
    void checkVectors(const std::string& label, const PropertyMap& properties);
    // Empty when an index of dim components under metric can hold the list
    // as a vector; otherwise why not, worded to follow "property 'p' ": a
    // wrong length, an element that is no number, a component that is NaN,
    // infinite or beyond float range, or a zero vector under Cosine (which
    // has no direction to normalise).
    static std::string unfitVector(const PropertyValue::List& list, uint32_t dim, vector::MetricKind metric);
    void setThreadPool(concurrent::ThreadPool* pool);

    // The store went back to an earlier state: cached indexes, their
    // configuration and pointer records are rebuilt from it on next use.
    void onRollback();

private:
    // Check loads the map for a validation and leaves its announcement to
    // the next node event; Log announces it on the single-node road, Quiet
    // on the batch road does not.
    enum class MapLoad { Check, Log, Quiet };
    void ensureMap(MapLoad mode);
    std::shared_ptr<vector::DiskANNIndex> buildIndex(const std::string& name,
                                                     std::shared_ptr<vector::VectorIndexRegistry> registry,
                                                     uint32_t dim, vector::MetricKind metric);

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<storage::state::SystemStateManager> stateManager;
    Definitions definitions;
    // Each guarded by mutex.
    std::unordered_map<std::string, std::shared_ptr<vector::DiskANNIndex>> indexes;
    std::recursive_mutex mutex;
    // "label:property" -> index name; every index of a key is fed.
    std::unordered_multimap<std::string, std::string> indexMap;
    bool mapLoaded = false;
    bool mapUnannounced = false;  // loaded, and not yet logged or passed over
    concurrent::ThreadPool* threadPool = nullptr;  // not owned
};

} // namespace graph::query::indexes
