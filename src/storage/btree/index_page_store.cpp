/*
 * Gives the page store its default answers: no committed view, and visits that build the page and
 * show it for the call.
 */
#include "storage/btree/index_page_store.hpp"

namespace graph::storage {

thread_local int IndexPageStore::treeWrites_ = 0;

bool IndexPageStore::committedView(CommittedView&) const { return false; }

bool IndexPageStore::visitIndex(int64_t id, PageVisit visit, void* context) const {
    const Index page = getIndex(id);
    if (page.getId() == 0) return false;
    visit(context, Index::View::of(page));
    return true;
}

}  // namespace graph::storage
