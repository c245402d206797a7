/*
 * Keeps a property map as one encoded byte string on a chain that is reached by its key. Each
 * function first looks the key up, where a head id of 0 stands for a key without a chain, and then
 * lets the chain manager create, rewrite, read or delete. Nothing is held between calls.
 */
#include "storage/graph/state_properties.hpp"

#include <sstream>
#include <stdexcept>

#include "core/state.hpp"
#include "storage/chains/state_chain_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/property_map_encoding.hpp"

namespace graph::storage::state {

void addStateProperties(const StateChainManager& chains, StateManager& states, const std::string& key,
                        const PropertyMap& properties, bool storeInBlob) {
    std::ostringstream os;
    serializeProperties(os, properties);
    const std::string bytes = os.str();
    // The limit is measured on the encoded bytes: 4096 still follow the caller's flag, 4097 force
    // a blob chain. The flag is only raised here, so a caller's true also holds for small maps.
    if (bytes.size() > kMaxChunkedStateValue) storeInBlob = true;

    const State head = states.findByKey(key);
    if (head.getId() != 0) {
        chains.updateStateChain(head.getId(), bytes, storeInBlob);
    } else {
        chains.createStateChain(key, bytes, storeInBlob);
    }
}

PropertyMap getStateProperties(const StateChainManager& chains, StateManager& states, const std::string& key) {
    const State head = states.findByKey(key);
    if (head.getId() == 0) return {};
    const std::string bytes = chains.readStateChain(head.getId());
    std::istringstream is(bytes);
    PropertyMap properties = deserializeProperties(is);
    // The value is exactly one encoding; anything after it is damage.
    if (is.peek() != std::istringstream::traits_type::eof()) {
        // peek found a byte, so tellg gives a real position and not -1. With 120 bytes stored and
        // 100 decoded, the message reports 20.
        const auto consumed = static_cast<size_t>(is.tellg());
        throw std::runtime_error("The stored value of state key '" + key + "' has " +
                                 std::to_string(bytes.size() - consumed) + " unexpected trailing bytes.");
    }
    return properties;
}

void removeState(const StateChainManager& chains, StateManager& states, const std::string& key) {
    const State head = states.findByKey(key);
    if (head.getId() == 0) return;
    // Deleting the head through the data manager drops the key from the map.
    chains.deleteStateChain(head.getId());
}

}  // namespace graph::storage::state
