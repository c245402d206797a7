#include "query/execution/token_lookup.hpp"

#include "storage/graph/data_manager.hpp"
#include "storage/graph/token_registry.hpp"

namespace graph::query::execution {

int64_t TokenLookup::resolve(const storage::DataManager& dataManager, const std::string& name) {
    // The generation is read first: a token made while the name is looked
    // up moves it past the one kept, and the next open asks again.
    const uint64_t now = storage::TokenRegistry::generation();
    if (!known_ || now != generation_) {
        token_ = dataManager.resolveTokenId(name);
        generation_ = now;
        known_ = true;
    }
    return token_;
}

}  // namespace graph::query::execution
