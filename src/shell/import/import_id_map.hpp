#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace graph::cli {

// The file ids of one id group and the node ids they stand for. An import
// looks an id up twice per relationship, so the texts live in one arena and
// are found through an open-addressed table (linear probing): a lookup costs
// a probe or two, not a walk through heap nodes, and the table is a few
// bytes per id. Ids compare byte for byte, as text.
class ImportIdGroup {
public:
    // The node id held for id; nullptr when id is not there.
    const uint64_t* find(std::string_view id) const;
    size_t count(std::string_view id) const { return find(id) != nullptr ? 1 : 0; }
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // Adds id with node; false (nothing changed) when id is already there.
    bool emplace(std::string_view id, uint64_t node);
    // Sets the node of id, adding id when it is not there.
    void assign(std::string_view id, uint64_t node);
    // Starts loading the slot where a lookup of id begins, so that a later
    // find of it does not wait for memory.
    void prefetch(std::string_view id) const;
    // Removes id; the count removed (0 or 1).
    size_t erase(std::string_view id);
    size_t size() const { return size_; }

private:
    // Ids of up to 8 bytes, the usual numbers, are held in the slot itself,
    // so that most lookups touch one cache line.
    static constexpr size_t kInline = sizeof(uint64_t);
    struct Slot {
        uint64_t text = 0;    // the id's bytes, or its offset in arena_ when longer than kInline
        uint32_t length = 0;
        uint32_t hash = 0;    // low bits of the text's hash; 0 marks a free slot
        uint64_t node = 0;
    };

    static uint32_t hashOf(std::string_view id);
    bool holds(const Slot& slot, std::string_view id, uint32_t hash) const;
    // The slot holding id, or the free slot where it would go.
    size_t position(std::string_view id, uint32_t hash) const;
    void grow();

    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::string arena_;        // texts of the longer ids added, erased ones included
    size_t size_ = 0;
};

}  // namespace graph::cli
