#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/property_value.hpp"

namespace graph {
class IEntityObserver;
class Node;
class Edge;
class State;
}  // namespace graph

namespace graph::storage::constraints {
class IEntityValidator;
}

namespace graph::storage {

// The observers and validators of one data manager, in registration order,
// and the fan-out of entity events to them. It shares ownership of every
// registered object until its owner withdraws it (or clear runs), so an
// owner whose registered object holds the storage must withdraw it, or the
// storage never goes. A duplicate registration is kept and called twice.
//
// The first exception of a handler or validator ends the loop and
// propagates; later ones are not called.
class EntityObserverManager {
public:
    void registerObserver(std::shared_ptr<IEntityObserver> observer);
    void registerValidator(std::shared_ptr<constraints::IEntityValidator> validator);
    // Removes every registration of that object; nothing when there is none.
    void unregisterObserver(const IEntityObserver* observer);
    void unregisterValidator(const constraints::IEntityValidator* validator);

    void notifyNodeAdded(const Node& node) const;
    // onNodesAdded once per observer with the whole batch.
    void notifyNodesAdded(const std::vector<Node>& nodes) const;
    // Nothing while propertyUpdateInProgress.
    void notifyNodeUpdated(const Node& before, const Node& after) const;
    void notifyNodeDeleted(const Node& node) const;
    void notifyEdgeAdded(const Edge& edge) const;
    // onEdgeAdded per edge, all edges for one observer before the next.
    void notifyEdgesAdded(const std::vector<Edge>& edges) const;
    // Nothing while propertyUpdateInProgress.
    void notifyEdgeUpdated(const Edge& before, const Edge& after) const;
    void notifyEdgeDeleted(const Edge& edge) const;
    void notifyStateUpdated(const State& before, const State& after) const;

    // A number for the validation running on this thread under the lock,
    // 0 outside one. Validators only read and every write of what they read
    // needs the lock, so an answer they look up stays true for the round:
    // a reader may keep it instead of looking it up again.
    static uint64_t validationRound();

    // Each validator's check, in registration order.
    void validateNodeInsert(const Node& node, const PropertyMap& properties) const;
    void validateNodeUpdate(const Node& node, const PropertyMap& oldProperties,
                            const PropertyMap& newProperties) const;
    void validateEdgeInsert(const Edge& edge, const PropertyMap& properties) const;
    void validateEdgeUpdate(const Edge& edge, const PropertyMap& oldProperties,
                            const PropertyMap& newProperties) const;
    void validateNodesInsert(const std::vector<Node>& nodes) const;
    void validateEdgesInsert(const std::vector<Edge>& edges) const;
    void validateNodeLabelsGained(const Node& before, const Node& after, const PropertyMap& properties) const;
    void validateEdgeTypeChanged(const Edge& before, const Edge& after, const PropertyMap& properties) const;

    // Drops every observer and validator. Closing calls it: an observer may
    // hold the data manager (through the system-state store, say), which
    // would otherwise keep it alive after close.
    void clear();

    size_t observerCount() const;
    size_t validatorCount() const;

    // The lock every notification holds. An observer that writes or reads
    // shared state outside its handlers (the index manager saving its roots
    // into the system-state store) takes it first, so that its own locks
    // always come after it, as they do inside a handler.
    std::recursive_mutex& eventMutex() const { return mutex_; }

    // Raised by a property operation around its nested entity rewrite, which
    // then notifies nobody; the operation sends one update of its own. Only
    // the single writer changes it, so it is read without the lock.
    bool propertyUpdateInProgress = false;

private:
    std::vector<std::shared_ptr<IEntityObserver>> observers_;                   // guarded by mutex_
    std::vector<std::shared_ptr<constraints::IEntityValidator>> validators_;   // guarded by mutex_
    // Held while handlers run; recursive so that a handler may write through
    // the data manager on the same thread and cause nested events.
    mutable std::recursive_mutex mutex_;
};

}  // namespace graph::storage
