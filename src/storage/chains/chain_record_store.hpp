#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/entity_type.hpp"

namespace graph {
class Blob;
class State;
}  // namespace graph

namespace graph::storage {

class IDAllocator;

// The blob and state records that chains are made of, as the open database
// holds them: a read sees the pending changes, and every write is a pending
// change until the next save. The data manager implements it; the chain
// managers (and the B+tree, whose long keys live in blob chains) reach the
// records only through it, never through the graph layer above them.
//
// A read of an id without a live record gives the empty record (id 0,
// inactive); an add of a record with id 0 gives it a new id, written back.
class ChainRecordStore {
public:
    virtual ~ChainRecordStore() = default;

    virtual Blob getBlob(int64_t id) const = 0;
    virtual void addBlobEntity(Blob& blob) const = 0;
    virtual void updateBlobEntity(const Blob& blob) const = 0;
    virtual void deleteBlob(Blob& blob) const = 0;

    virtual State getState(int64_t id) const = 0;
    virtual void addStateEntity(State& state) const = 0;
    virtual void updateStateEntity(const State& state) const = 0;
    virtual void deleteState(State& state) const = 0;
    // The head state mapped to key; a state with id 0 when none.
    virtual State findStateByKey(const std::string& key) const = 0;

    // The allocator of the kind's ids: a chain takes its ids before it
    // links its records, and gives back those a failed write leaves unused.
    virtual const std::shared_ptr<IDAllocator>& getIdAllocator(EntityType type) const = 0;
};

}  // namespace graph::storage
