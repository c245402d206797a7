/*
 * Maps id texts to node numbers through a table probed slot by slot, where hash 0 marks a free
 * slot. Lookup, insertion and removal share position, which stops at the id's slot or the first
 * free one, so it needs a table that exists and has a free slot: callers test size_ or run grow
 * first. Longer texts sit in the arena and slots keep their offsets. A pointer from find holds
 * only until the next insertion or removal, since both can move slots.
 */
#include "shell/import/import_id_map.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace graph::cli {

uint32_t ImportIdGroup::hashOf(std::string_view id) {
    const size_t full = std::hash<std::string_view>{}(id);
    // Folds the upper half in, so both halves affect the home slot.
    const auto hash = static_cast<uint32_t>(full ^ (full >> 32));
    // 0 is reserved for free slots; sharing 1 is harmless because holds compares the texts too.
    return hash == 0 ? 1 : hash;
}

bool ImportIdGroup::holds(const Slot& slot, std::string_view id, uint32_t hash) const {
    if (slot.hash != hash || slot.length != id.size()) return false;
    if (id.size() <= kInline) return id.empty() || std::memcmp(&slot.text, id.data(), id.size()) == 0;
    return std::string_view(arena_.data() + slot.text, slot.length) == id;
}

size_t ImportIdGroup::position(std::string_view id, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.hash == 0 || holds(slot, id, hash)) return i;
    }
}

const uint64_t* ImportIdGroup::find(std::string_view id) const {
    if (size_ == 0) return nullptr;
    const Slot& slot = slots_[position(id, hashOf(id))];
    return slot.hash == 0 ? nullptr : &slot.node;
}

void ImportIdGroup::prefetch(std::string_view id) const {
    if (slots_.empty()) return;
    __builtin_prefetch(&slots_[hashOf(id) & (slots_.size() - 1)]);
}

void ImportIdGroup::assign(std::string_view id, uint64_t node) {
    if (size_ != 0) {
        Slot& slot = slots_[position(id, hashOf(id))];
        if (slot.hash != 0) {
            slot.node = node;
            return;
        }
    }
    emplace(id, node);
}

// At most 5/8 full, so that probes stay short.
void ImportIdGroup::grow() {
    // With 64 slots the 40th id still fits (320 <= 320); the 41st gives 328 and doubles the table
    // to 128.
    if (!slots_.empty() && (size_ + 1) * 8 <= slots_.size() * 5) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.hash == 0) continue;
        // The kept hash gives the new home without rereading the text, and ids are already
        // distinct, so only a free slot is sought.
        size_t i = slot.hash & mask;
        while (slots_[i].hash != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

bool ImportIdGroup::emplace(std::string_view id, uint64_t node) {
    if (id.size() > UINT32_MAX) throw std::length_error("An import id is longer than 4 GiB.");
    // Must come before position, as growing moves every slot.
    grow();
    const uint32_t hash = hashOf(id);
    Slot& slot = slots_[position(id, hash)];
    if (slot.hash != 0) return false;
    slot = Slot{0, static_cast<uint32_t>(id.size()), hash, node};
    if (id.size() <= kInline) {
        if (!id.empty()) std::memcpy(&slot.text, id.data(), id.size());
    } else {
        // An offset stays valid when the append reallocates the arena.
        slot.text = arena_.size();
        arena_.append(id);
    }
    ++size_;
    return true;
}

// Backward-shift deletion: the entries after the hole move up while their
// home is not between the hole and them, so no probe chain is cut.
size_t ImportIdGroup::erase(std::string_view id) {
    if (size_ == 0) return 0;
    size_t hole = position(id, hashOf(id));
    if (slots_[hole].hash == 0) return 0;
    const size_t mask = slots_.size() - 1;
    for (size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
        // With the hole at 3 and next at 5, home 4 stays, while home 2 moves into 3 and leaves 5
        // as the hole.
        const size_t home = slots_[next].hash & mask;
        // Stays when its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    slots_[hole] = Slot{};
    --size_;
    return 1;
}

}  // namespace graph::cli
