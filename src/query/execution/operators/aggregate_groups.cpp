/*
 * Keeps the groups in chunks of 1024 and finds one by splitting its number: the high bits pick the
 * chunk, the low ten bits the slot in it. Adding a group packs its keys into the last chunk's
 * arena; a lookup compares probe values against those bytes in place, and output decodes them back
 * into values. The readers here must follow the byte layout the shared writers produce. The shape
 * has to be set before the first group is added, because it gives the stride of each slot list.
 */
#include "query/execution/operators/aggregate_groups.hpp"

#include <cmath>
#include <cstring>

#include "query/execution/operators/aggregate_spill.hpp"

namespace graph::query::execution::operators {

namespace {

// Kind bytes: the value's alternative index.
constexpr uint8_t kNull = 0;
constexpr uint8_t kBool = 1;
constexpr uint8_t kInteger = 2;
constexpr uint8_t kDouble = 3;
constexpr uint8_t kString = 4;
// Any other kind, and a long string: an index into the chunk's whole values.
constexpr uint8_t kWhole = 0xff;
// Strings past this stay whole: a chunk's arena then stays far below the
// four gigabytes its 32-bit offsets reach, whatever the keys.
constexpr size_t kLongString = 4096;

// Reads seven bits per byte, lowest first, until a byte without the high bit, and leaves p just
// past it: bytes 0xAC 0x02 give 44 + (2 << 7) = 300. There is no end check, so p must stand at the
// start of a complete varint.
uint64_t getVarint(const char*& p) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<uint8_t>(*p++);
        v |= uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return v;
    }
}

// Undoes the sign folding that keeps small negatives short: 0, 1, 2, 3 become 0, -1, 1, -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Copied by memcpy because a double may start at any byte of the arena, aligned or not.
double getDouble(const char*& p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    p += sizeof d;
    return d;
}

}  // namespace

void AggregateGroups::reset(size_t keyWidth, size_t accumulatorCount, size_t countWidth, bool entities) {
    clear();
    keyWidth_ = keyWidth;
    accumulatorCount_ = accumulatorCount;
    countWidth_ = countWidth;
    entities_ = entities;
}

void AggregateGroups::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
}

void AggregateGroups::encode(Chunk& c, const PropertyValue& value) {
    if (putScalarValue(c.arena, value, kLongString)) return;
    c.arena.push_back(static_cast<char>(kWhole));
    // The index is written before the push, so it is the position the value is about to take.
    spillPutVarint(c.arena, c.whole.size());
    c.whole.push_back(value);
}

size_t AggregateGroups::add(const PropertyValue* const* keys) {
    // True at sizes 0, 1024, 2048 and so on, when there is no chunk yet or the last one is full.
    if ((size_ & (kChunkGroups - 1)) == 0) {
        // The last chunk's arena is full: it gives back its spare room, and
        // the next one starts at about its size, so arenas hold little slack.
        size_t arenaGuess = 64;
        if (!chunks_.empty()) {
            std::string& done = chunks_.back().arena;
            // With 80000 bytes used of 100000, the spare 20000 exceeds 10000 and is given back;
            // the next arena then reserves 80000 + 5000 + 64 = 85064.
            if (done.capacity() - done.size() > done.size() / 8) done.shrink_to_fit();
            arenaGuess = done.size() + done.size() / 16 + 64;
        }
        // This may move the Chunk objects, but a moved vector keeps its heap buffer, so slot
        // pointers of earlier groups still hold.
        Chunk& fresh = chunks_.emplace_back();
        // Sized once: the slots of a chunk never move.
        fresh.arena.reserve(arenaGuess);
        fresh.starts.reserve(kChunkGroups);
        fresh.accumulators.reserve(kChunkGroups * accumulatorCount_);
        fresh.counts.reserve(kChunkGroups * countWidth_);
        if (entities_) {
            fresh.nodes.reserve(kChunkGroups * keyWidth_);
            fresh.edges.reserve(kChunkGroups * keyWidth_);
        }
    }
    Chunk& last = chunks_.back();
    // Keys take a varying number of bytes and whole values, so both old sizes are noted for the
    // rollback; the other lists' sizes follow from the slot number.
    const size_t arenaSize = last.arena.size();
    const size_t wholeSize = last.whole.size();
    try {
        last.starts.push_back(static_cast<uint32_t>(arenaSize));
        for (size_t j = 0; j < keyWidth_; ++j) encode(last, *keys[j]);
        last.accumulators.resize(last.accumulators.size() + accumulatorCount_);
        last.counts.resize(last.counts.size() + countWidth_);
        if (entities_) {
            last.nodes.resize(last.nodes.size() + keyWidth_);
            last.edges.resize(last.edges.size() + keyWidth_);
        }
    } catch (...) {
        // Out of memory: the chunk stays as it was, its groups intact.
        const size_t slot = size_ & (kChunkGroups - 1);
        // Shrinking needs no memory, and a list the failure never reached already has its target
        // size, so this works from whichever step threw.
        last.arena.resize(arenaSize);
        last.whole.resize(wholeSize);
        last.starts.resize(slot);
        last.accumulators.resize(slot * accumulatorCount_);
        last.counts.resize(slot * countWidth_);
        if (entities_) {
            last.nodes.resize(slot * keyWidth_);
            last.edges.resize(slot * keyWidth_);
        }
        throw;
    }
    return size_++;
}

// Walks the packed keys in order; each equal key must move p past all its bytes, or the next kind
// byte would be misread.
bool AggregateGroups::keysEqual(size_t group, const PropertyValue* const* keys) const {
    const Chunk& c = chunks_[group >> kChunkShift];
    const char* p = c.arena.data() + c.starts[group & (kChunkGroups - 1)];
    for (size_t j = 0; j < keyWidth_; ++j) {
        const PropertyValue& probe = *keys[j];
        const auto kind = static_cast<uint8_t>(*p++);
        if (kind == kWhole) {
            if (!fingerprintValuesEqual(c.whole[getVarint(p)], probe, true)) return false;
            continue;
        }
        // Beyond keeping 1 apart from 1.0, this guarantees that the typed reads of probe below
        // match what it holds.
        if (kind != probe.index()) return false;
        switch (kind) {
            case kNull:
                break;
            case kBool:
                if ((*p++ != 0) != probe.get<bool>()) return false;
                break;
            case kInteger:
                if (unzigzag(getVarint(p)) != probe.get<int64_t>()) return false;
                break;
            case kDouble: {
                const double x = getDouble(p);
                const double y = probe.get<double>();
                // == already takes 0.0 and -0.0 as equal, but never NaN with NaN, hence the second
                // test.
                if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
                break;
            }
            default: {
                const size_t length = getVarint(p);
                const std::string& s = probe.get<std::string>();
                if (s.size() != length || std::memcmp(s.data(), p, length) != 0) return false;
                p += length;
                break;
            }
        }
    }
    return true;
}

// Whole values are moved out, not copied, so a group's keys can be taken once and not compared
// afterwards.
void AggregateGroups::takeKeys(size_t group, PropertyValue* out) {
    Chunk& c = chunk(group);
    const char* p = c.arena.data() + c.starts[group & (kChunkGroups - 1)];
    for (size_t j = 0; j < keyWidth_; ++j) {
        switch (static_cast<uint8_t>(*p++)) {
            case kNull:
                out[j] = PropertyValue();
                break;
            case kBool:
                out[j] = PropertyValue(*p++ != 0);
                break;
            case kInteger:
                out[j] = PropertyValue(unzigzag(getVarint(p)));
                break;
            case kDouble:
                out[j] = PropertyValue(getDouble(p));
                break;
            case kString: {
                const size_t length = getVarint(p);
                out[j] = PropertyValue(std::string(p, length));
                p += length;
                break;
            }
            // Here the default is a whole value, whereas in keysEqual it is the string; a new kind
            // byte needs a case in both.
            default:
                out[j] = std::move(c.whole[getVarint(p)]);
                break;
        }
    }
}

// Counts capacity, not size, so a new chunk weighs in full from its first group: with three counts
// per group, at least 1024 * 3 * 8 = 24576 bytes for them alone.
size_t AggregateGroups::memoryBytes() const {
    size_t bytes = chunks_.capacity() * sizeof(Chunk);
    for (const Chunk& c : chunks_) {
        bytes += c.arena.capacity() + c.starts.capacity() * sizeof(uint32_t) +
                 c.whole.capacity() * sizeof(PropertyValue) +
                 c.accumulators.capacity() * sizeof(std::unique_ptr<AggregateAccumulator>) +
                 c.counts.capacity() * sizeof(int64_t) + c.nodes.capacity() * sizeof(Record::SharedNode) +
                 c.edges.capacity() * sizeof(Record::SharedEdge);
    }
    return bytes;
}

void AggregateGroups::releaseChunkOf(size_t group) {
    // The emptied chunk keeps its place in chunks_, so later numbers still resolve: after group
    // 1023 is released, group 1024 is still found in chunk 1.
    chunk(group) = Chunk();
}

}  // namespace graph::query::execution::operators
