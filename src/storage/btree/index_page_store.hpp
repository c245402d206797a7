#pragma once

#include <cstdint>

#include "core/index.hpp"
#include "storage/chains/chain_record_store.hpp"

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

    // Hands visit the page getIndex gives for id, where the store can
    // without building it: a stored page is seen in the page cache while
    // the cache holds it. The view lives for the call only, and visit must
    // not call back into the store. False, and visit not called, when no
    // page has the id (getIndex gives id 0). The default builds the page.
    using PageVisit = void (*)(void* context, const Index::View& page);
    virtual bool visitIndex(int64_t id, PageVisit visit, void* context) const;

    template <class Visit>
    bool visitIndexWith(int64_t id, Visit& visit) const {
        return visitIndex(
            id, [](void* context, const Index::View& page) { (*static_cast<Visit*>(context))(page); }, &visit);
    }
};

}  // namespace graph::storage
