#pragma once

#include <string>

#include "core/property_value.hpp"

namespace graph {
class StateChainManager;
}

namespace graph::storage {
class StateManager;
}

namespace graph::storage::state {

// Named property maps on state chains: the work behind the state manager's
// addStateProperties, getStateProperties and removeState. The head of each
// key is found through the state manager's key map; the chains are built,
// read and deleted by the chain manager, whose writes pass through the state
// manager and keep that map current.

// Longer encodings than this go to a blob chain even without the flag.
inline constexpr size_t kMaxChunkedStateValue = 4096;

// Stores the map's encoding under key: rewrites the key's chain on its head
// (nothing is written when the stored bytes are equal), or creates a chain.
// Throws std::runtime_error for a key longer than 63 characters and for a
// compressed encoding over the 5 MiB blob limit; the stored value then stays
// as it was.
void addStateProperties(const StateChainManager& chains, StateManager& states, const std::string& key,
                        const PropertyMap& properties, bool storeInBlob);

// The map stored under key; empty for a key without a chain. A damaged chain
// or encoding throws std::runtime_error.
PropertyMap getStateProperties(const StateChainManager& chains, StateManager& states, const std::string& key);

// Deletes the key's chain; nothing happens for a key without one.
void removeState(const StateChainManager& chains, StateManager& states, const std::string& key);

}  // namespace graph::storage::state
