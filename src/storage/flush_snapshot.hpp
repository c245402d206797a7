#pragma once

#include <cstdint>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "index/index.hpp"
#include "storage/persistence_manager.hpp"

namespace graph::storage {

// The pending changes cut for one save, a copy per kind of the registry's
// flushingMap as it stood when that kind was cut. Shares nothing with the
// registry. Every entry carries an entity.
struct FlushSnapshot {
    DirtyEntityMap<Node> nodes;
    DirtyEntityMap<Edge> edges;
    DirtyEntityMap<Property> properties;
    DirtyEntityMap<Blob> blobs;
    DirtyEntityMap<Index> indexes;
    DirtyEntityMap<State> states;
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
