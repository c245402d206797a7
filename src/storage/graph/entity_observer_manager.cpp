/*
 * Keeps the observer and validator lists and runs entity events and pre-write checks over them.
 * Each notify call hands forEachLocked a lambda that picks one handler, and each validate call
 * does the same through forEachValidatorLocked, which also numbers the run for the current thread.
 * Both loops share one recursive mutex with registration, withdrawal, clearing and counting, so
 * another thread can change a list only between events. Arguments are passed on by reference,
 * without copies.
 */
#include "storage/graph/entity_observer_manager.hpp"

#include <stdexcept>
#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/state.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/entity_observer.hpp"

namespace graph::storage {

// Handlers an observer does not override are the interface's empty bodies,
// so calling them is the same as skipping the observer.

void EntityObserverManager::registerObserver(std::shared_ptr<IEntityObserver> observer) {
    // The loops dereference entries without a null test, so an empty pointer must never enter the
    // list.
    if (!observer) throw std::invalid_argument("Cannot register an empty entity observer.");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
}

void EntityObserverManager::registerValidator(std::shared_ptr<constraints::IEntityValidator> validator) {
    if (!validator) throw std::invalid_argument("Cannot register an empty entity validator.");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    validators_.push_back(std::move(validator));
}

void EntityObserverManager::unregisterObserver(const IEntityObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Matches by object address and keeps the order of the remaining entries. If the list held the
    // last reference, the observer's destructor runs here, with the lock held.
    std::erase_if(observers_, [observer](const auto& entry) { return entry.get() == observer; });
}

void EntityObserverManager::unregisterValidator(const constraints::IEntityValidator* validator) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase_if(validators_, [validator](const auto& entry) { return entry.get() == validator; });
}

namespace {

// A handler on this thread may register another observer while the loop
// runs: index the list afresh on every step and hold the target, instead of
// holding iterators into it. Withdrawals come from owners going away,
// never from inside an event.
template <class List, class Call>
void forEachLocked(std::recursive_mutex& mutex, const List& list, Call call) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The size is read again on each step: if the first of two observers registers a third from
    // its handler, the loop goes on to index 2 and the newcomer gets the same event.
    for (size_t i = 0; i < list.size(); ++i) {
        // A copy of the pointer, not a reference to the element: a registration made inside the
        // call may reallocate the vector.
        const auto target = list[i];
        call(*target);
    }
}

thread_local uint64_t currentRound = 0;
// Only ever grows, so a number is not used twice on a thread. It is counted per thread, so two
// threads can both be in round 1: answers kept by round must be kept per thread too.
thread_local uint64_t roundsStarted = 0;

// The validators' loop, as one validation round of this thread.
template <class List, class Call>
void forEachValidatorLocked(std::recursive_mutex& mutex, const List& list, Call call) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const uint64_t outer = currentRound;
    // Incremented before use, so the first round is 1 and 0 stays free for "no round". A
    // validation nested in round 1 runs as round 2, then 1 is restored; the next one gets 3.
    currentRound = ++roundsStarted;
    try {
        for (size_t i = 0; i < list.size(); ++i) {
            const auto target = list[i];
            call(*target);
        }
    } catch (...) {
        // A refusal leaves by exception; without this reset the thread would still report a
        // finished round after the lock is gone.
        currentRound = outer;
        throw;
    }
    currentRound = outer;
}

}  // namespace

uint64_t EntityObserverManager::validationRound() { return currentRound; }

void EntityObserverManager::notifyNodeAdded(const Node& node) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onNodeAdded(node); });
}

void EntityObserverManager::notifyNodesAdded(const std::vector<Node>& nodes) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onNodesAdded(nodes); });
}

void EntityObserverManager::notifyNodeUpdated(const Node& before, const Node& after) const {
    // Tested before locking. Added and deleted events do not look at the flag and still go out.
    if (propertyUpdateInProgress) return;
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onNodeUpdated(before, after); });
}

void EntityObserverManager::notifyNodeDeleted(const Node& node) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onNodeDeleted(node); });
}

void EntityObserverManager::notifyEdgeAdded(const Edge& edge) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onEdgeAdded(edge); });
}

void EntityObserverManager::notifyEdgesAdded(const std::vector<Edge>& edges) const {
    forEachLocked(mutex_, observers_, [&](auto& t) {
        // An empty batch calls no handler here, whereas notifyNodesAdded passes even an empty
        // vector on.
        for (const Edge& edge : edges) t.onEdgeAdded(edge);
    });
}

void EntityObserverManager::notifyEdgeUpdated(const Edge& before, const Edge& after) const {
    if (propertyUpdateInProgress) return;
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onEdgeUpdated(before, after); });
}

void EntityObserverManager::notifyEdgeDeleted(const Edge& edge) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onEdgeDeleted(edge); });
}

void EntityObserverManager::notifyStateUpdated(const State& before, const State& after) const {
    forEachLocked(mutex_, observers_, [&](auto& t) { t.onStateUpdated(before, after); });
}

void EntityObserverManager::validateNodeInsert(const Node& node, const PropertyMap& properties) const {
    // No result is passed back, so a validator can refuse only by throwing; with none registered,
    // everything passes.
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateNodeInsert(node, properties); });
}

void EntityObserverManager::validateNodeUpdate(const Node& node, const PropertyMap& oldProperties,
                                               const PropertyMap& newProperties) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateNodeUpdate(node, oldProperties, newProperties); });
}

void EntityObserverManager::validateEdgeInsert(const Edge& edge, const PropertyMap& properties) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateEdgeInsert(edge, properties); });
}

void EntityObserverManager::validateEdgeUpdate(const Edge& edge, const PropertyMap& oldProperties,
                                               const PropertyMap& newProperties) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateEdgeUpdate(edge, oldProperties, newProperties); });
}

void EntityObserverManager::validateNodesInsert(const std::vector<Node>& nodes) const {
    // The whole batch is one round, so an answer looked up for its first node still holds for its
    // last.
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateNodesInsert(nodes); });
}

void EntityObserverManager::validateEdgesInsert(const std::vector<Edge>& edges) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateEdgesInsert(edges); });
}

void EntityObserverManager::validateNodeLabelsGained(const Node& before, const Node& after,
                                                     const PropertyMap& properties) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateNodeLabelsGained(before, after, properties); });
}

void EntityObserverManager::validateEdgeTypeChanged(const Edge& before, const Edge& after,
                                                    const PropertyMap& properties) const {
    forEachValidatorLocked(mutex_, validators_, [&](auto& t) { t.validateEdgeTypeChanged(before, after, properties); });
}

void EntityObserverManager::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observers_.clear();
    validators_.clear();
}

size_t EntityObserverManager::observerCount() const {
    // Without the lock, the size could be read while another thread's registration is changing the
    // vector.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return observers_.size();
}

size_t EntityObserverManager::validatorCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return validators_.size();
}

}  // namespace graph::storage
