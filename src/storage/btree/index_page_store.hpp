#pragma once

#include <cstdint>

#include "storage/chains/chain_record_store.hpp"

namespace graph {
class Index;
}

namespace graph::storage {

// The pages of the disk B+trees, with the blob chains their long keys and
// id lists live in, as the open database holds them (see ChainRecordStore).
// The data manager implements it; the tree knows nothing of the graph layer
// above it.
class IndexPageStore : public ChainRecordStore {
public:
    virtual Index getIndex(int64_t id) const = 0;
    virtual void addIndexEntity(Index& index) const = 0;
    virtual void updateIndexEntity(const Index& index) const = 0;
    virtual void deleteIndex(Index& index) const = 0;
};

}  // namespace graph::storage
