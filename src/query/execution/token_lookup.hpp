#pragma once

#include <cstdint>
#include <string>

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution {

// A label or type name's token as an operator reads it at each open: asked
// of the registry again only when the process's token generation has moved
// since the last answer (a name got its first token, or a registry reread
// its root), so a kept tree's repeated opens cost no registry lookup.
class TokenLookup {
public:
    // The name's token, 0 when it has none; always 0 for the empty name.
    int64_t resolve(const storage::DataManager& dataManager, const std::string& name);

private:
    int64_t token_ = 0;
    uint64_t generation_ = 0;  // the registry's when token_ was read
    bool known_ = false;
};

}  // namespace graph::query::execution
