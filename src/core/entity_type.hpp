#pragma once

#include <cstddef>
#include <cstdint>

namespace graph {

// The six entity kinds of the database file. The numbers are stored on disk
// (segment headers, blob owners, log records) and index per-kind arrays.
enum class EntityType : uint32_t {
    Node = 0,
    Edge = 1,
    Property = 2,
    Blob = 3,
    Index = 4,
    State = 5,
};

inline constexpr size_t kEntityTypeCount = 6;

inline constexpr size_t toIndex(EntityType type) { return static_cast<size_t>(type); }

// The kind's name in messages ("node", "edge", ...); "unknown" for a number
// no kind has, as a damaged segment header may carry.
inline const char* entityKindName(uint32_t kind) {
    static const char* const names[] = {"node", "edge", "property", "blob", "index", "state"};
    return kind < kEntityTypeCount ? names[kind] : "unknown";
}

} // namespace graph
