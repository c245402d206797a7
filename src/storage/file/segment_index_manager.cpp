#include "storage/file/segment_index_manager.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {

using SegmentIndex = SegmentIndexManager::SegmentIndex;

int64_t lastUsedId(const SegmentHeader& header) {
    if (header.usedSlots == 0) return header.startId;
    // A damaged start id near the top of the range must not overflow.
    const int64_t span = static_cast<int64_t>(header.usedSlots) - 1;
    if (header.startId > std::numeric_limits<int64_t>::max() - span) return std::numeric_limits<int64_t>::max();
    return header.startId + span;
}

SegmentIndex entryFor(const SegmentHeader& header) {
    return SegmentIndex{header.startId, lastUsedId(header), header.segmentOffset};
}

std::vector<SegmentIndex>::iterator lowerBoundByStart(std::vector<SegmentIndex>& list, int64_t startId) {
    return std::lower_bound(list.begin(), list.end(), startId,
                            [](const SegmentIndex& e, int64_t id) { return e.startId < id; });
}

// The entry of list whose used range holds the id, or null. Inlined: every
// read by id passes here.
[[gnu::always_inline]] inline const SegmentIndex* locate(const std::vector<SegmentIndex>& list, int64_t id) {
    if (list.empty()) return nullptr;
    // Segments filled in id order hold 512 ids each, so the entry of an id
    // is usually where that spacing puts it; only the entry holding the id
    // is taken from there, anything else is searched.
    if (id >= list.front().startId) {
        const uint64_t guess = (static_cast<uint64_t>(id) - static_cast<uint64_t>(list.front().startId)) /
                               DatabaseFileLayout::SLOTS_PER_SEGMENT;
        if (guess < list.size()) {
            const SegmentIndex& e = list[guess];
            if (e.startId <= id && id <= e.endId) return &e;
        }
    }
    auto it = std::lower_bound(list.begin(), list.end(), id,
                               [](const SegmentIndex& e, int64_t value) { return e.endId < value; });
    if (it != list.end() && it->startId <= id && id <= it->endId) return &*it;
    return nullptr;
}

// Generations are never reused, in any manager: 0, which no list ever has,
// marks a thread's copy as none.
std::atomic<uint64_t> lastGeneration{0};

uint64_t newGeneration() { return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// A thread's copy of one list, taken once the list has held still for a
// while: lookups in it take no lock. A list that keeps changing is read under
// the lock instead, so a writer's thread does not copy it after each change.
struct ThreadList {
    uint64_t generation = 0;  // of the copy
    uint64_t watched = 0;     // the generation the thread last met under the lock
    uint64_t lookups = 0;     // under the lock since watched last changed
    std::vector<SegmentIndex> list;
    // For the 512 ids from base + 512 k on, the first entry of list that
    // ends at or past them: a lookup starts there instead of searching.
    // Empty when the ids are spread too thin for a table.
    int64_t base = 0;
    std::vector<uint32_t> firstAt;

    // The entry holding the id, as locate finds it in the list copied.
    [[gnu::always_inline]] bool lookUp(int64_t id, SegmentIndex& entry) const {
        const SegmentIndex* e = nullptr;
        if (firstAt.empty()) {
            e = locate(list, id);
        } else if (id >= base) {
            const uint64_t k = (static_cast<uint64_t>(id) - static_cast<uint64_t>(base)) /
                               DatabaseFileLayout::SLOTS_PER_SEGMENT;
            if (k < firstAt.size()) {
                // Ranges do not overlap, so the list is sorted by end too.
                const SegmentIndex* at = list.data() + firstAt[k];
                const SegmentIndex* const end = list.data() + list.size();
                while (at != end && at->endId < id) ++at;
                if (at != end && at->startId <= id) e = at;
            }
        }
        if (e == nullptr) return false;
        entry = *e;
        return true;
    }

    void take(const std::vector<SegmentIndex>& from, uint64_t copied) {
        list = from;
        generation = copied;
        firstAt.clear();
        if (list.empty() || list.size() >= UINT32_MAX) return;
        base = list.front().startId;
        const uint64_t span = static_cast<uint64_t>(list.back().endId) - static_cast<uint64_t>(base);
        const uint64_t stretches = span / DatabaseFileLayout::SLOTS_PER_SEGMENT + 1;
        if (stretches > 4 * list.size() + 64) return;
        firstAt.resize(stretches);
        uint32_t i = 0;
        for (uint64_t k = 0; k < stretches; ++k) {
            const int64_t first = static_cast<int64_t>(static_cast<uint64_t>(base) + k * DatabaseFileLayout::SLOTS_PER_SEGMENT);
            while (i < list.size() && list[i].endId < first) ++i;
            firstAt[k] = i;
        }
    }
};
using ThreadLists = std::array<ThreadList, 6>;

// The thread's lists, made at its first locked lookup. A plain pointer, so
// that the lookups that use it pay no initialisation guard.
__thread ThreadLists* threadLists = nullptr;

// Frees the thread's lists when it ends, and stops later lookups of that
// thread (from other exit hooks) from using them.
struct ThreadListsOwner {
    std::unique_ptr<ThreadLists> lists;
    ~ThreadListsOwner() { threadLists = nullptr; }
};

ThreadLists& makeThreadLists() {
    thread_local ThreadListsOwner owner;
    if (!owner.lists) {
        owner.lists = std::make_unique<ThreadLists>();
        threadLists = owner.lists.get();
    }
    return *owner.lists;
}

// Locked lookups of an unchanged list before the thread copies it: the copy
// costs about what a few dozen locked lookups cost per thousand entries.
uint64_t lookupsBeforeCopy(size_t entries) { return 16 + entries / 32; }

} // namespace

SegmentIndexManager::SegmentIndexManager(std::shared_ptr<SegmentTracker> segmentTracker)
    : segmentTracker_(std::move(segmentTracker)) {
    for (auto& generation : generations_) generation.store(newGeneration(), std::memory_order_relaxed);
}

void SegmentIndexManager::listChanged(uint32_t kind) {
    generations_[kind].store(newGeneration(), std::memory_order_release);
}

void SegmentIndexManager::checkKind(uint32_t kind) {
    if (kind >= KINDS) throw std::invalid_argument("Invalid segment type");
}

void SegmentIndexManager::initialize(const uint64_t& nodeHead, const uint64_t& edgeHead, const uint64_t& propertyHead,
                                     const uint64_t& blobHead, const uint64_t& indexHead, const uint64_t& stateHead,
                                     bool deferBuild) {
    {
        std::unique_lock lock(mutex_);
        chainHeadRefs_ = {&nodeHead, &edgeHead, &propertyHead, &blobHead, &indexHead, &stateHead};
    }
    if (!deferBuild) buildSegmentIndexes();
}

void SegmentIndexManager::buildSegmentIndexes() {
    std::array<uint64_t, KINDS> heads{};
    {
        std::shared_lock lock(mutex_);
        for (size_t k = 0; k < KINDS; ++k) heads[k] = chainHeadRefs_[k] != nullptr ? *chainHeadRefs_[k] : 0;
    }
    std::array<std::vector<SegmentIndex>, KINDS> rebuilt;
    for (uint32_t k = 0; k < KINDS; ++k) buildSegmentIndex(rebuilt[k], heads[k], k);
    std::unique_lock lock(mutex_);
    segmentIndexes_ = std::move(rebuilt);
    for (uint32_t k = 0; k < KINDS; ++k) listChanged(k);
}

void SegmentIndexManager::buildSegmentIndex(std::vector<SegmentIndex>& list, uint64_t head, uint32_t kind) const {
    checkKind(kind);
    list.clear();
    std::unordered_set<uint64_t> visited;
    for (uint64_t offset = head; offset != 0 && visited.insert(offset).second;) {
        SegmentHeader header;
        try {
            header = segmentTracker_->getSegmentHeaderCopy(offset);
        } catch (const std::runtime_error& e) {
            // Same as the tracker at open: a chain that cannot be read ends
            // at its last readable segment.
            log::Log::warn("Segment index: chain of kind {} ends at unreadable offset {}: {}", kind, offset, e.what());
            break;
        }
        // The tracker cuts a damaged chain at open and reports it; indexing
        // past that point would map ids into segments of another kind.
        if (header.dataType != kind) break;
        SegmentHeader located = header;
        located.segmentOffset = offset;
        list.push_back(entryFor(located));
        offset = header.nextSegmentOffset;
    }
    sortSegmentIndex(list);
}

void SegmentIndexManager::sortSegmentIndex(std::vector<SegmentIndex>& list) {
    std::sort(list.begin(), list.end(),
              [](const SegmentIndex& a, const SegmentIndex& b) { return a.startId < b.startId; });
}

void SegmentIndexManager::setSegmentIndex(uint32_t kind, std::vector<SegmentIndex> list) {
    checkKind(kind);
    sortSegmentIndex(list);
    std::unique_lock lock(mutex_);
    segmentIndexes_[kind] = std::move(list);
    listChanged(kind);
}

std::vector<SegmentIndex> SegmentIndexManager::getSegmentIndexForType(uint32_t kind) const {
    checkKind(kind);
    std::shared_lock lock(mutex_);
    return segmentIndexes_[kind];
}

bool SegmentIndexManager::find(uint32_t kind, int64_t id, SegmentIndex& entry) const {
    if (kind >= KINDS) [[unlikely]] checkKind(kind);
    // A change made before this lookup began has raised the generation; one
    // still under way when it is read orders after this lookup, as it would
    // had the lookup taken the lock first.
    if (const ThreadLists* lists = threadLists) {
        const ThreadList& mine = (*lists)[kind];
        if (mine.generation == generations_[kind].load(std::memory_order_acquire)) return mine.lookUp(id, entry);
    }
    return findLocked(kind, id, entry);
}

bool SegmentIndexManager::findLocked(uint32_t kind, int64_t id, SegmentIndex& entry) const {
    ThreadList& mine = makeThreadLists()[kind];
    std::shared_lock lock(mutex_);
    const std::vector<SegmentIndex>& list = segmentIndexes_[kind];
    // Steady under the shared lock: changes raise it under the exclusive one.
    const uint64_t generation = generations_[kind].load(std::memory_order_relaxed);
    if (mine.watched != generation) {
        mine.watched = generation;
        mine.lookups = 0;
    }
    if (++mine.lookups > lookupsBeforeCopy(list.size())) mine.take(list, generation);
    const SegmentIndex* e = locate(list, id);
    if (e == nullptr) return false;
    entry = *e;
    return true;
}

uint64_t SegmentIndexManager::findSegmentForId(uint32_t kind, int64_t id) const {
    SegmentIndex entry;
    return find(kind, id, entry) ? entry.segmentOffset : 0;
}

void SegmentIndexManager::updateSegmentIndex(const SegmentHeader& header, int64_t previousStartId) {
    checkKind(header.dataType);
    const SegmentIndex entry = entryFor(header);
    std::unique_lock lock(mutex_);
    // Nobody reads the list before the lock is dropped, so the generation
    // may change first.
    listChanged(header.dataType);
    std::vector<SegmentIndex>& list = segmentIndexes_[header.dataType];

    if (previousStartId == -1) {
        // New segments normally take the highest ids of their kind.
        if (list.empty() || list.back().startId < entry.startId) {
            list.push_back(entry);
            return;
        }
    } else if (previousStartId != entry.startId) {
        auto old = lowerBoundByStart(list, previousStartId);
        if (old != list.end() && old->startId == previousStartId && old->segmentOffset == entry.segmentOffset) {
            list.erase(old);
        } else {
            std::erase_if(list, [&](const SegmentIndex& e) { return e.segmentOffset == entry.segmentOffset; });
        }
    }

    auto at = lowerBoundByStart(list, entry.startId);
    if (at != list.end() && at->startId == entry.startId) {
        at->endId = entry.endId;
        at->segmentOffset = entry.segmentOffset;
    } else {
        list.insert(at, entry);
    }
}

void SegmentIndexManager::removeSegmentIndex(const SegmentHeader& header) {
    checkKind(header.dataType);
    std::unique_lock lock(mutex_);
    std::vector<SegmentIndex>& list = segmentIndexes_[header.dataType];
    auto at = lowerBoundByStart(list, header.startId);
    if (at != list.end() && at->startId == header.startId && at->segmentOffset == header.segmentOffset) {
        list.erase(at);
        listChanged(header.dataType);
    }
}

} // namespace graph::storage
