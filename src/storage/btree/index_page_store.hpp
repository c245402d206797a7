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

    // Whether the calling thread reads the stored pages as committed, with
    // no page of its own pending (a read-only snapshot that holds no index
    // page); then also the snapshot's version and the store's count of page
    // changes made other than by a tree manager's own writes (see
    // TreeWriteScope). False by default.
    struct CommittedView {
        uint64_t foreignChanges = 0;
        uint64_t version = 0;
    };
    virtual bool committedView(CommittedView& out) const;

    // While one lives on a thread, that thread's page writes are a tree
    // manager's own: the manager keeps its copies of inner pages (see
    // InnerPageCopy) up to date itself, so the store does not count them as
    // foreign changes.
    class TreeWriteScope {
    public:
        TreeWriteScope() { ++treeWrites_; }
        ~TreeWriteScope() { --treeWrites_; }
        TreeWriteScope(const TreeWriteScope&) = delete;
        TreeWriteScope& operator=(const TreeWriteScope&) = delete;
    };
    static bool treeWriteUnderway() { return treeWrites_ > 0; }

    template <class Visit>
    bool visitIndexWith(int64_t id, Visit& visit) const {
        return visitIndex(
            id, [](void* context, const Index::View& page) { (*static_cast<Visit*>(context))(page); }, &visit);
    }

private:
    static thread_local int treeWrites_;
};

}  // namespace graph::storage
