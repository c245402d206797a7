#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/chains/blob_chain_manager.hpp"

namespace graph {

class State;

namespace storage {
class ChainRecordStore;
}

// Lays one value out under a key as a state chain: a head record carrying
// the key, followed either by continuation records of State::CHUNK_SIZE
// bytes each (chunked layout) or by one compressed blob chain owned by the
// head (blob layout; the head then holds no data). The head keeps its id for
// the chain's whole life.
//
// Works only through the record store: every record is a pending change
// until the next save. Takes no lock; one writer at a time is assumed.
// Walks over stored records are bounded and end in std::runtime_error (reads)
// or stop (id lists, deletion) when a chain is damaged.
class StateChainManager {
public:
    // The store (the data manager) is held weakly: it owns its chain
    // managers.
    explicit StateChainManager(const std::shared_ptr<storage::ChainRecordStore>& store);

    // A new chain, head first. The key is checked before any id is taken;
    // a longer key than State::MAX_KEY_LENGTH throws std::runtime_error.
    std::vector<State> createStateChain(const std::string& key, const std::string& value, bool useBlob) const;
    std::string readStateChain(int64_t headId) const;
    // The current records when the chain already holds value. Otherwise the
    // value is rebuilt on the same head, and only once the new layout is
    // written is the old one released: a failed update loses nothing.
    std::vector<State> updateStateChain(int64_t headId, const std::string& value, bool useBlob) const;
    // A missing or inactive head: nothing happens.
    void deleteStateChain(int64_t headId) const;
    // The head alone for the blob layout; otherwise the ids in chain order,
    // ending at a missing or inactive record, an id met before and a record
    // that does not link back to its predecessor.
    std::vector<int64_t> getStateChainIds(int64_t headId) const;
    // The head stored under key, or a state with id 0.
    State findStateByKey(const std::string& key) const;
    // Whether the chain reads back as value; an unreadable chain is not.
    bool isDataSame(int64_t headId, const std::string& value) const;
    // Resets head's layout fields and fills out (which must be empty) with
    // the head and its continuation records, ids allocated and links set.
    // Only the blob layout stores anything (its blob chain); the caller
    // stores out.
    void setupStorageForState(State& head, const std::string& value, bool useBlob, std::vector<State>& out) const;

    // Pieces of State::CHUNK_SIZE bytes; an empty value gives one empty piece.
    static std::vector<std::string> splitData(const std::string& value);

private:
    std::shared_ptr<storage::ChainRecordStore> store() const;
    int64_t allocateStateId(const storage::ChainRecordStore& store) const;

    std::weak_ptr<storage::ChainRecordStore> store_;
    // The blob layout's chains, always compressed.
    BlobChainManager blobs_;
};

}  // namespace graph
