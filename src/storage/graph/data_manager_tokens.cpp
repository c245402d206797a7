// The data manager's entry points to the token registry.

#include <stdexcept>
#include <utility>

#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/graph/token_registry.hpp"

namespace graph::storage {

namespace {

constexpr uint64_t kTokenCacheCapacity = 5000;

// Called by both id lookups; the name lookup answers a missing registry with an empty string
// instead.
[[noreturn]] void throwNoRegistry() {
    throw std::runtime_error("TokenRegistry not initialized. Ensure SystemStateManager is set.");
}

}  // namespace

void DataManager::TokenRegistryDeleter::operator()(TokenRegistry* registry) const { delete registry; }

void DataManager::setSystemStateManager(const std::shared_ptr<state::SystemStateManager>& systemStateManager) {
    // Refused before the member changes, so the store and registry in use stay as they are.
    if (!systemStateManager) throw std::invalid_argument("setSystemStateManager needs a system-state store.");
    systemStateManager_ = systemStateManager;
    initializeTokenRegistry();
}

void DataManager::initializeTokenRegistry() {
    // Throws std::bad_weak_ptr unless a shared_ptr already owns this object, so this cannot run
    // from the constructor.
    std::shared_ptr<DataManager> self = shared_from_this();
    std::shared_ptr<state::SystemStateManager> store = systemStateManager_.lock();
    if (!store) throw std::logic_error("The token registry needs a live system-state store.");
    // The new registry is complete before the old one goes.
    std::unique_ptr<TokenRegistry, TokenRegistryDeleter> registry(
        new TokenRegistry(self, std::move(store), kTokenCacheCapacity));
    tokenRegistry_ = std::move(registry);
}

void DataManager::releaseTokenRegistry() {
    // The registry may hold the last references to this object; keep it
    // alive until the registry is gone.
    std::shared_ptr<DataManager> self = weak_from_this().lock();
    // The member is null before the registry's destructor starts, so a call back into this object
    // during it finds no registry.
    std::unique_ptr<TokenRegistry, TokenRegistryDeleter> registry = std::move(tokenRegistry_);
    registry.reset();
}

void DataManager::reloadTokenRegistry() const {
    if (tokenRegistry_) tokenRegistry_->reload();
}

int64_t DataManager::getOrCreateTokenId(const std::string& name) const {
    // The empty name maps to id 0 before the registry is asked, so it works with no registry set.
    if (name.empty()) return 0;
    if (!tokenRegistry_) throwNoRegistry();
    return tokenRegistry_->getOrCreateTokenId(name);
}

int64_t DataManager::resolveTokenId(const std::string& name) const {
    if (name.empty()) return 0;
    if (!tokenRegistry_) throwNoRegistry();
    return tokenRegistry_->resolveTokenId(name);
}

std::string DataManager::resolveTokenName(int64_t tokenId) const {
    // Mirrors the id lookups, where the empty name is id 0. A missing registry also gives the
    // empty string, so the two cases look alike to the caller.
    if (tokenId == 0 || !tokenRegistry_) return {};
    return tokenRegistry_->resolveTokenName(tokenId);
}

}  // namespace graph::storage
