#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/pager/persistence_manager.hpp"

namespace graph::storage {

// One kind's changes cut for a save: a read-only share of the registry's
// flushingMap as it stood when the kind was cut. The registry never changes
// a cut map, it only replaces it, so the save reads it without a copy or a
// lock, and nothing done to the registry afterwards shows here.
template <class T>
class SnapshotMap {
public:
    using Map = DirtyEntityMap<T>;
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;
    using const_iterator = typename Map::const_iterator;

    SnapshotMap() = default;
    explicit SnapshotMap(std::shared_ptr<const Map> map) : map_(std::move(map)) {}

    const Map& get() const { return map_ ? *map_ : emptyMap(); }
    operator const Map&() const { return get(); }
    size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const_iterator begin() const { return get().begin(); }
    const_iterator end() const { return get().end(); }
    const_iterator find(int64_t id) const { return get().find(id); }
    size_t count(int64_t id) const { return get().count(id); }
    bool contains(int64_t id) const { return get().contains(id); }
    const mapped_type& at(int64_t id) const { return get().at(id); }
    // Lets go of the share; the registry keeps its map.
    void clear() { map_.reset(); }

private:
    static const Map& emptyMap() {
        static const Map empty;
        return empty;
    }
    std::shared_ptr<const Map> map_;
};

// The pending changes cut for one save, per kind. Every entry carries an
// entity.
struct FlushSnapshot {
    SnapshotMap<Node> nodes;
    SnapshotMap<Edge> edges;
    SnapshotMap<Property> properties;
    SnapshotMap<Blob> blobs;
    SnapshotMap<Index> indexes;
    SnapshotMap<State> states;
};

// The read view of read-only transactions: every change pending at capture,
// the newest per id. Unchanged after publication, so any number of threads
// may read it at once.
struct CommittedSnapshot {
    uint64_t version = 0;  // set once by the transaction manager before publishing
    DirtyEntityMap<Node> nodes;
    DirtyEntityMap<Edge> edges;
    DirtyEntityMap<Property> properties;
    DirtyEntityMap<Blob> blobs;
    DirtyEntityMap<Index> indexes;
    DirtyEntityMap<State> states;
};

} // namespace graph::storage
