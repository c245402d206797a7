/*
 * Stores a keyed value either in linked state records or, behind a single head record, in a
 * compressed blob chain. Create and update share one routine that lays the value out around a
 * head; the state records it builds reach the store only when its caller adds or updates them,
 * whereas a blob chain is written at once. An update keeps the head's id and replaces what hangs
 * from it, releasing the old layout after the new one is stored. Reading throws on a damaged
 * chain, while listing stops there.
 */
#include "storage/chains/state_chain_manager.hpp"

#include <stdexcept>
#include <unordered_set>

#include "core/blob.hpp"
#include "core/entity_type.hpp"
#include "core/state.hpp"
#include "storage/chains/chain_record_store.hpp"
#include "storage/file/id_allocator.hpp"

namespace graph {

namespace {

constexpr uint32_t kStateOwnerType = static_cast<uint32_t>(EntityType::State);

// Gives back ids that were allocated but whose records were not stored. Values of 0 or below are
// skipped.
void freeStateIds(const storage::ChainRecordStore& store, const std::vector<int64_t>& ids) {
    const std::shared_ptr<storage::IDAllocator>& allocator = store.getIdAllocator(EntityType::State);
    for (const int64_t id : ids) {
        if (id > 0) allocator->free(id);
    }
}

}  // namespace

StateChainManager::StateChainManager(const std::shared_ptr<storage::ChainRecordStore>& store)
    : store_(store), blobs_(store) {
    if (!store) throw std::invalid_argument("A state chain manager needs a data manager.");
}

std::shared_ptr<storage::ChainRecordStore> StateChainManager::store() const {
    std::shared_ptr<storage::ChainRecordStore> store = store_.lock();
    if (!store) throw std::logic_error("The data manager of this state chain manager no longer exists.");
    return store;
}

// Taking the id before the record is stored lets a chain have its links complete in both
// directions when it is added, so no second pass of updates is needed as in the blob chain.
int64_t StateChainManager::allocateStateId(const storage::ChainRecordStore& store) const {
    const std::shared_ptr<storage::IDAllocator>& allocator = store.getIdAllocator(EntityType::State);
    if (!allocator) throw std::logic_error("No ID allocator for state records.");
    return allocator->allocate();
}

std::vector<std::string> StateChainManager::splitData(const std::string& value) {
    std::vector<std::string> pieces;
    pieces.reserve(value.size() / State::CHUNK_SIZE + 1);
    for (size_t pos = 0; pos < value.size(); pos += State::CHUNK_SIZE) {
        pieces.push_back(value.substr(pos, State::CHUNK_SIZE));
    }
    // An empty value still gives one piece, because the head takes pieces.front().
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

// Fills out with the records in chain order, the head first. The head must already have its id:
// the blob chain records it as owner and the second state record links back to it.
void StateChainManager::setupStorageForState(State& head, const std::string& value, bool useBlob,
                                             std::vector<State>& out) const {
    if (!out.empty()) throw std::invalid_argument("setupStorageForState needs an empty output vector.");
    const std::shared_ptr<storage::ChainRecordStore> records = store();

    // An updated head still carries its previous layout. Clearing it keeps an old blob id or next
    // link from surviving beside the new data; the id and key stay.
    head.setBlobId(0);
    head.setChainPosition(0);
    head.setNextStateId(0);
    head.setPrevStateId(0);
    head.setData(std::string());

    if (useBlob) {
        const std::vector<Blob> blobs = blobs_.createBlobChain(head.getId(), kStateOwnerType, value, true);
        head.setBlobId(blobs.front().getId());
        out.push_back(head);
        return;
    }

    const std::vector<std::string> pieces = splitData(value);
    head.setData(pieces.front());
    out.push_back(head);
    try {
        for (size_t k = 1; k < pieces.size(); ++k) {
            // Continuation records get an empty key; the key stays on the head alone.
            State next(allocateStateId(*records), std::string(), pieces[k]);
            next.setPrevStateId(out[k - 1].getId());
            next.setChainPosition(static_cast<uint32_t>(k));
            // The link is set on the element in out, so the caller's head lacks it until it is
            // copied back after the loop.
            out[k - 1].setNextStateId(next.getId());
            out.push_back(next);
        }
    } catch (...) {
        std::vector<int64_t> taken;
        // Starts at 1 because the head's id belongs to the caller: createStateChain frees it
        // itself, and in an update it is still in use.
        for (size_t k = 1; k < out.size(); ++k) taken.push_back(out[k].getId());
        freeStateIds(*records, taken);
        out.clear();
        throw;
    }
    head = out.front();
}

std::vector<State> StateChainManager::createStateChain(const std::string& key, const std::string& value,
                                                       bool useBlob) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    // Checks the key before an id is taken, so a refused key costs none.
    State head(0, key, std::string());
    head.setId(allocateStateId(*records));

    std::vector<State> out;
    try {
        setupStorageForState(head, value, useBlob, out);
    } catch (...) {
        freeStateIds(*records, {head.getId()});
        throw;
    }
    // Storing waits until the whole layout exists, so a failure while building it adds no state
    // record.
    for (State& state : out) records->addStateEntity(state);
    return out;
}

std::string StateChainManager::readStateChain(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    const State head = records->getState(headId);
    if (head.getId() == 0 || !head.isActive()) throw std::runtime_error("Head state not found or inactive");
    // The head of a blob-backed value holds no data of its own, so the blob chain supplies all of
    // it.
    if (head.getBlobId() != 0) return blobs_.readBlobChain(head.getBlobId());
    if (head.getNextStateId() == 0) return head.getDataAsString();

    std::string value;
    std::unordered_set<int64_t> visited;
    uint64_t position = 0;
    for (int64_t id = headId; id != 0; ++position) {
        if (!visited.insert(id).second) throw std::runtime_error("Circular reference detected");
        const State state = position == 0 ? head : records->getState(id);
        if (state.getId() == 0 || !state.isActive()) throw std::runtime_error("State chain corrupted");
        // Positions count up from 0 at the head, so a link that skips a record or leads into the
        // middle of another chain is caught even when the target is live.
        if (state.getChainPosition() != position) throw std::runtime_error("Chain position mismatch");
        value += state.getDataAsString();
        id = state.getNextStateId();
    }
    return value;
}

std::vector<int64_t> StateChainManager::getStateChainIds(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    const State head = records->getState(headId);
    // A blob-backed chain has one state record. The blob ids are not listed, since they belong to
    // a different kind of record.
    if (head.getBlobId() != 0) {
        if (head.getId() != 0 && head.isActive()) return {headId};
        return {};
    }
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    int64_t previous = 0;
    for (int64_t id = headId; id != 0;) {
        if (!seen.insert(id).second) break;
        // previous is 0 only on the first round, where the head already read is used again.
        const State state = previous == 0 ? head : records->getState(id);
        if (state.getId() == 0 || !state.isActive()) break;
        // A link into another chain must not make its records ours.
        if (previous != 0 && state.getPrevStateId() != previous) break;
        ids.push_back(id);
        previous = id;
        id = state.getNextStateId();
    }
    return ids;
}

void StateChainManager::deleteStateChain(int64_t headId) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    State head = records->getState(headId);
    // A missing head is no error here, unlike in deleteBlobChain, so deleting twice does no harm.
    if (head.getId() == 0 || !head.isActive()) return;
    if (head.getBlobId() != 0) {
        // A blob chain already gone must not keep the key from being removed.
        if (records->getBlob(head.getBlobId()).getId() != 0) blobs_.deleteBlobChain(head.getBlobId());
        records->deleteState(head);
        return;
    }
    // The list is complete before the first record is deleted, because each step of the walk reads
    // the next link from a live record.
    for (const int64_t id : getStateChainIds(headId)) {
        State state = records->getState(id);
        records->deleteState(state);
    }
}

State StateChainManager::findStateByKey(const std::string& key) const { return store()->findStateByKey(key); }

bool StateChainManager::isDataSame(int64_t headId, const std::string& value) const {
    try {
        return readStateChain(headId) == value;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<State> StateChainManager::updateStateChain(int64_t headId, const std::string& value, bool useBlob) const {
    const std::shared_ptr<storage::ChainRecordStore> records = store();
    // The layout is not compared: an equal value stays where it is even when useBlob asks for the
    // other form.
    if (isDataSame(headId, value)) {
        std::vector<State> current;
        for (const int64_t id : getStateChainIds(headId)) current.push_back(records->getState(id));
        return current;
    }
    State head = records->getState(headId);
    if (head.getId() == 0 || !head.isActive()) throw std::runtime_error("Head state not found or inactive");

    // What the old layout holds, noted before anything is written.
    const int64_t oldBlobId = head.getBlobId();
    std::vector<int64_t> oldContinuation;
    if (oldBlobId == 0) {
        // This has to precede the update of the head, whose new next link would no longer lead to
        // these records. The head is dropped from the list because it is rewritten in place and
        // must not be deleted.
        oldContinuation = getStateChainIds(headId);
        if (!oldContinuation.empty()) oldContinuation.erase(oldContinuation.begin());
    }

    // The new layout first: a value over the blob limit throws here, with
    // the old chain untouched.
    std::vector<State> out;
    setupStorageForState(head, value, useBlob, out);
    // The head is updated under its old id, so headId stays valid for whoever holds it; the
    // continuation records are new. If records 4, 5 and 6 held the value and the new one needs
    // two, 4 is rewritten to link to a new record, and 5 and 6 are deleted below.
    records->updateStateEntity(out[0]);
    for (size_t k = 1; k < out.size(); ++k) records->addStateEntity(out[k]);

    // Then release the old layout, never a record of the new one.
    std::unordered_set<int64_t> kept;
    for (const State& state : out) kept.insert(state.getId());
    // The old blob chain may already be gone, and deleteBlobChain would throw after the new value
    // has been stored.
    if (oldBlobId != 0 && oldBlobId != out[0].getBlobId() && records->getBlob(oldBlobId).getId() != 0) {
        blobs_.deleteBlobChain(oldBlobId);
    }
    for (const int64_t id : oldContinuation) {
        if (kept.count(id) != 0) continue;
        State old = records->getState(id);
        records->deleteState(old);
    }
    return out;
}

}  // namespace graph
