#include "storage/pager/storage_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/blob.hpp"
#include "core/checksum.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/page_buffer_pool.hpp"
#include "storage/pager/record_reader.hpp"
#include "storage/pager/slot_codec.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

namespace {

template <class T>
constexpr EntityType kindOf();
template <>
constexpr EntityType kindOf<Node>() { return EntityType::Node; }
template <>
constexpr EntityType kindOf<Edge>() { return EntityType::Edge; }
template <>
constexpr EntityType kindOf<Property>() { return EntityType::Property; }
template <>
constexpr EntityType kindOf<Blob>() { return EntityType::Blob; }
template <>
constexpr EntityType kindOf<Index>() { return EntityType::Index; }
template <>
constexpr EntityType kindOf<State>() { return EntityType::State; }

template <class T>
constexpr uint32_t kindNumber() { return static_cast<uint32_t>(kindOf<T>()); }

// Slots a header can address: its capacity, but never past the 512 slots a
// segment physically has, whatever a damaged header claims.
uint32_t addressableSlots(const SegmentHeader& h) { return std::min(h.capacity, L::SLOTS_PER_SEGMENT); }

uint64_t slotOffset(uint64_t segmentOffset, uint64_t slot) {
    return segmentOffset + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE;
}

[[noreturn]] void throwIndexOutOfBounds(int64_t id, int64_t startId, uint64_t index, uint32_t capacity) {
    throw std::runtime_error("Entity index out of bounds for segment. ID: " + std::to_string(id) +
                             ", StartID: " + std::to_string(startId) + ", Index: " + std::to_string(index) +
                             ", Capacity: " + std::to_string(capacity));
}

using slot_codec::encodeSlot;

// The writes over a segment's runs of changed slots (sorted, apart). Every
// write is a system call of its own, so the narrowest gaps are bridged
// first, rewriting the slots between as they are, while the slots bridged
// stay below the slots changed: a save then writes less than twice the bytes
// of the slots it changes, the segment's header included.
std::vector<std::pair<uint32_t, uint32_t>> coalesceRuns(const std::vector<std::pair<uint32_t, uint32_t>>& changed) {
    if (changed.size() < 2) return changed;
    uint64_t budget = 0;
    for (const auto& run : changed) budget += run.second;
    --budget;
    std::vector<std::pair<uint32_t, size_t>> gaps;  // width, index of the run after it
    gaps.reserve(changed.size() - 1);
    for (size_t k = 1; k < changed.size(); ++k) {
        gaps.emplace_back(changed[k].first - changed[k - 1].first - changed[k - 1].second, k);
    }
    std::sort(gaps.begin(), gaps.end());
    std::vector<bool> joins(changed.size(), false);  // run k joins the write of run k - 1
    for (const auto& [width, k] : gaps) {
        if (width > budget) break;
        budget -= width;
        joins[k] = true;
    }
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (size_t k = 0; k < changed.size(); ++k) {
        const auto& [first, count] = changed[k];
        if (joins[k]) {
            writes.back().second = first + count - writes.back().first;
        } else {
            writes.emplace_back(first, count);
        }
    }
    return writes;
}

// Slot images of a run are built in per-thread buffers that only grow: a
// whole segment's run is 128 KiB, which a fresh allocation maps and faults
// in page by page on every run.
enum class Scratch { Image, Span, Kept, Old, Read };
char* scratch(Scratch which, size_t bytes) {
    thread_local std::array<std::vector<char>, 5> buffers;
    std::vector<char>& buffer = buffers[static_cast<size_t>(which)];
    if (buffer.size() < bytes) buffer.resize(bytes);
    return buffer.data();
}

const char* zeroSlotImages() {
    static const std::vector<char> zeros(L::SLOT_AREA_SIZE, 0);
    return zeros.data();
}


template <class T>
void sortById(std::vector<T>& entities) {
    std::sort(entities.begin(), entities.end(), [](const T& a, const T& b) { return a.getId() < b.getId(); });
}

template <class T>
void sortById(std::vector<const T*>& entities) {
    constexpr size_t kKeyedFrom = 64;
    if (entities.size() < kKeyedFrom) {
        std::sort(entities.begin(), entities.end(), [](const T* a, const T* b) { return a->getId() < b->getId(); });
        return;
    }
    // Keys taken once: comparing through the pointers misses the cache on
    // nearly every comparison of a large save's scattered entities.
    std::vector<std::pair<int64_t, const T*>> keyed;
    keyed.reserve(entities.size());
    for (const T* entity : entities) keyed.emplace_back(entity->getId(), entity);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) entities[i] = keyed[i].second;
}

template <class T>
std::vector<const T*> refsTo(const std::vector<T>& entities) {
    std::vector<const T*> refs;
    refs.reserve(entities.size());
    for (const T& entity : entities) refs.push_back(&entity);
    return refs;
}

// One kind's changes of a snapshot by what the writer does with them,
// pointing into the snapshot instead of copying it.
template <class T>
struct SaveRefs {
    std::vector<const T*> added;
    std::vector<const T*> modified;
    std::vector<const T*> deleted;
};

template <class T>
SaveRefs<T> classifyRefs(const DirtyEntityMap<T>& changes) {
    SaveRefs<T> refs;
    // Counted first: growing vectors of a large save's pointers cost more
    // than a second walk over the map.
    size_t counts[3] = {0, 0, 0};
    for (const auto& [id, info] : changes) {
        const auto kind = static_cast<size_t>(info.changeType);
        if (info.entity.has_value() && kind < 3) ++counts[kind];
    }
    refs.added.reserve(counts[static_cast<size_t>(EntityChangeType::ADDED)]);
    refs.modified.reserve(counts[static_cast<size_t>(EntityChangeType::MODIFIED)]);
    refs.deleted.reserve(counts[static_cast<size_t>(EntityChangeType::DELETED)]);
    for (const auto& [id, info] : changes) {
        if (!info.entity.has_value()) continue;
        switch (info.changeType) {
            case EntityChangeType::ADDED: refs.added.push_back(&*info.entity); break;
            case EntityChangeType::MODIFIED: refs.modified.push_back(&*info.entity); break;
            case EntityChangeType::DELETED: refs.deleted.push_back(&*info.entity); break;
        }
    }
    return refs;
}

}  // namespace

// --- classification ------------------------------------------------------------

template <class T>
SaveBatch<T> classifyEntities(const DirtyEntityMap<T>& changes) {
    SaveBatch<T> batch;
    for (const auto& [id, info] : changes) {
        if (!info.entity.has_value()) continue;
        switch (info.changeType) {
            case EntityChangeType::ADDED: batch.added.push_back(*info.entity); break;
            case EntityChangeType::MODIFIED: batch.modified.push_back(*info.entity); break;
            case EntityChangeType::DELETED: batch.deleted.push_back(*info.entity); break;
        }
    }
    return batch;
}

// --- construction ----------------------------------------------------------------

StorageWriter::StorageWriter(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                             std::shared_ptr<SegmentAllocator> segmentAllocator, SegmentLookup findSegment,
                             std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> idAllocators,
                             FileHeader& fileHeader)
    : storageIO(std::move(storageIO)),
      segmentTracker(std::move(segmentTracker)),
      segmentAllocator(std::move(segmentAllocator)),
      idAllocators(std::move(idAllocators)),
      fileHeader(fileHeader),
      findSegment(std::move(findSegment)) {
    if (!this->storageIO || !this->segmentTracker || !this->segmentAllocator) {
        throw std::invalid_argument("The storage writer needs a storage I/O, a segment tracker and a segment allocator.");
    }
    if (!this->findSegment) throw std::invalid_argument("The storage writer needs a segment lookup.");
    for (const auto& allocator : this->idAllocators) {
        if (!allocator) throw std::invalid_argument("The storage writer needs an ID allocator for every entity kind.");
    }
}

StorageWriter::StorageWriter(std::shared_ptr<StorageIO> storageIO, std::shared_ptr<SegmentTracker> segmentTracker,
                             std::shared_ptr<SegmentAllocator> segmentAllocator, std::shared_ptr<RecordReader> reader,
                             std::array<std::shared_ptr<IDAllocator>, kEntityTypeCount> idAllocators,
                             FileHeader& fileHeader)
    : StorageWriter(std::move(storageIO), std::move(segmentTracker), std::move(segmentAllocator),
                    lookupThrough(reader.get()), std::move(idAllocators), fileHeader) {
    this->reader = std::move(reader);
    cachedPage = pagesOf(this->reader.get());
    fileView = viewOf(this->reader.get());
}

StorageWriter::~StorageWriter() = default;

StorageWriter::SegmentLookup StorageWriter::segmentIndexLookup(std::shared_ptr<SegmentIndexManager> segmentIndex) {
    if (!segmentIndex) return {};
    return [index = std::move(segmentIndex)](EntityType type, int64_t id) {
        return index->findSegmentForId(static_cast<uint32_t>(type), id);
    };
}

template <class T>
uint64_t StorageWriter::findSegmentForEntityId(int64_t id) const {
    return findSegment(kindOf<T>(), id);
}

IDAllocator& StorageWriter::allocatorFor(EntityType type) const { return *idAllocators[toIndex(type)]; }

SegmentHeader StorageWriter::readSegmentHeader(uint64_t segmentOffset) const {
    return segmentTracker->getSegmentHeader(segmentOffset);
}

void StorageWriter::markSlotsRewritten(uint64_t segmentOffset) const {
    segmentTracker->updateSegmentHeader(segmentOffset, [](SegmentHeader&) {});
}

void StorageWriter::zeroSlots(uint64_t segmentOffset, uint32_t firstSlot, uint32_t count) {
    if (count == 0) return;
    // writeSlots refuses counts past the segment, which the zeros cover.
    writeSlots(segmentOffset, firstSlot, count, zeroSlotImages(), nullptr);
}

StorageWriter::SegmentLookup StorageWriter::lookupThrough(const RecordReader* reader) {
    if (reader == nullptr) return {};
    return [reader](EntityType type, int64_t id) -> uint64_t {
        switch (type) {
            case EntityType::Node: return reader->findSegmentForEntityId<Node>(id);
            case EntityType::Edge: return reader->findSegmentForEntityId<Edge>(id);
            case EntityType::Property: return reader->findSegmentForEntityId<Property>(id);
            case EntityType::Blob: return reader->findSegmentForEntityId<Blob>(id);
            case EntityType::Index: return reader->findSegmentForEntityId<Index>(id);
            case EntityType::State: return reader->findSegmentForEntityId<State>(id);
        }
        return 0;
    };
}

StorageWriter::PageSource StorageWriter::pagesOf(const RecordReader* reader) {
    if (reader == nullptr) return {};
    return [reader](uint64_t offset) { return reader->getPageBufferPool().peekSegment(offset); };
}

StorageWriter::FileView StorageWriter::viewOf(const RecordReader* reader) {
    if (reader == nullptr) return {};
    return [reader](uint64_t offset, uint64_t length) { return reader->mappedFileBytes(offset, length); };
}

void StorageWriter::readFileBytes(uint64_t offset, char* out, size_t size) const {
    if (size == 0) return;
    if (fileView) {
        if (const uint8_t* bytes = fileView(offset, size)) {
            std::memcpy(out, bytes, size);
            return;
        }
    }
    const size_t got = storageIO->readAt(offset, out, size);
    if (got < size) std::memset(out + got, 0, size - got);
}

StorageWriter::SegmentWrite StorageWriter::openSegmentWrite(uint64_t segmentOffset, const char** area) {
    SegmentWrite write;
    bool firstSinceFlush = false;
    bool firstInSave = false;
    {
        std::lock_guard<std::mutex> lock(pendingCrcMutex);
        auto [it, inserted] = pendingCrcSegments.try_emplace(segmentOffset);
        write.state = &it->second;
        firstSinceFlush = inserted;
        if (carryChecksums) {
            auto [saved, first] = savedSlots.try_emplace(segmentOffset);
            write.saved = &saved->second;
            firstInSave = first;
        }
    }
    if (firstInSave && cachedPage) {
        // Only a page cached before the save's first write here is brought
        // up to date afterwards; any other is dropped then.
        write.saved->complete = cachedPage(segmentOffset) != nullptr;
    }
    if (firstSinceFlush) {
        // The tracker forgets the checksum it knew: from here on only this
        // record describes the slots, until the next header flush.
        std::optional<SlotAreaCrc> known = segmentTracker->takeSlotAreaCrc(segmentOffset);
        if (carryChecksums) {
            if (!known) {
                // Read once, before the first write, instead of after the last.
                storageIO->flushStream();
                thread_local std::vector<char> read(L::SLOT_AREA_SIZE);
                // An area cut short by the end of the file is left to the flush.
                const uint64_t at = slotOffset(segmentOffset, 0);
                const uint8_t* mapped = fileView ? fileView(at, read.size()) : nullptr;
                if (mapped != nullptr) std::memcpy(read.data(), mapped, read.size());
                if (mapped != nullptr || storageIO->readAt(at, read.data(), read.size()) == read.size()) {
                    known = describeSlotArea(read.data());
                    if (area != nullptr) *area = read.data();
                }
            }
            if (known) *write.state = SlotCrcState{true, known->crc, known->zeroFrom};
        }
    }
    if (write.saved != nullptr && !write.saved->complete) write.saved = nullptr;
    return write;
}

void StorageWriter::recordRun(SavedSegmentSlots* saved, uint32_t firstSlot, uint32_t count, const char* image) {
    if (saved == nullptr || count == 0) return;
    const uint64_t bytes = static_cast<uint64_t>(count) * L::SLOT_SIZE;
    saved->runs.push_back({firstSlot, count, saved->images.size()});
    saved->images.insert(saved->images.end(), image, image + bytes);
}

void StorageWriter::writeSlots(uint64_t segmentOffset, uint32_t firstSlot, uint32_t count, const char* image,
                               const char* oldImage, const ChangedSlots* changes) {
    if (count == 0) return;
    if (firstSlot > L::SLOTS_PER_SEGMENT || count > L::SLOTS_PER_SEGMENT - firstSlot) {
        throw std::runtime_error("Entity range out of bounds for segment bitmap batch update");
    }
    const uint64_t length = static_cast<uint64_t>(count) * L::SLOT_SIZE;
    const SegmentWrite write = openSegmentWrite(segmentOffset, nullptr);
    // A caller that knows the old bytes records the slots it changed.
    if (oldImage == nullptr && changes == nullptr) recordRun(write.saved, firstSlot, count, image);
    SlotCrcState* state = write.state;
    if (!state->known) {
        storageIO->writeAt(slotOffset(segmentOffset, firstSlot), image, length);
        return;
    }
    if (oldImage == nullptr && changes == nullptr && firstSlot < state->zeroFrom) {
        char* read = scratch(Scratch::Old, length);
        readFileBytes(slotOffset(segmentOffset, firstSlot), read, length);
        oldImage = read;
    }
    // Unknown until the bytes are through: a failed write may leave any of them.
    state->known = false;
    storageIO->writeAt(slotOffset(segmentOffset, firstSlot), image, length);
    // Only the slots that changed move the checksum: a write spanning many
    // unchanged slots costs a comparison, not a checksum, of them.
    // before(slot) gives the slot's former bytes (slots relative to firstSlot).
    auto patchDiffering = [&](uint32_t from, uint32_t to, auto before) {
        auto differs = [&](uint32_t slot) {
            return std::memcmp(before(slot), image + static_cast<uint64_t>(slot) * L::SLOT_SIZE, L::SLOT_SIZE) != 0;
        };
        for (uint32_t k = from; k < to;) {
            if (!differs(k)) {
                ++k;
                continue;
            }
            uint32_t end = k + 1;
            while (end < to && differs(end)) ++end;
            const uint64_t at = static_cast<uint64_t>(k) * L::SLOT_SIZE;
            // The differing slots' former bytes lie back to back in before.
            state->crc = utils::patchCrc(state->crc, L::SLOT_AREA_SIZE,
                                         static_cast<uint64_t>(firstSlot) * L::SLOT_SIZE + at, before(k), image + at,
                                         static_cast<uint64_t>(end - k) * L::SLOT_SIZE);
            k = end;
        }
    };
    if (changes != nullptr) {
        // The caller changed only these runs; the rest of the image is the
        // file's own bytes.
        uint64_t kept = 0;
        for (const auto& [first, n] : *changes->runs) {
            const char* runOld = changes->old + kept;
            kept += static_cast<uint64_t>(n) * L::SLOT_SIZE;
            if (first < firstSlot || first + n > firstSlot + count) continue;
            const uint32_t from = first - firstSlot;
            patchDiffering(from, from + n, [&](uint32_t slot) {
                return runOld + static_cast<uint64_t>(slot - from) * L::SLOT_SIZE;
            });
        }
    } else if (oldImage == nullptr) {
        state->crc = utils::patchCrc(state->crc, L::SLOT_AREA_SIZE, static_cast<uint64_t>(firstSlot) * L::SLOT_SIZE,
                                     nullptr, image, length);
    } else {
        patchDiffering(0, count, [&](uint32_t slot) { return oldImage + static_cast<uint64_t>(slot) * L::SLOT_SIZE; });
    }
    state->zeroFrom = std::max(state->zeroFrom, firstSlot + count);
    state->known = true;
}

// --- the whole save ----------------------------------------------------------------

void StorageWriter::writeSnapshot(FlushSnapshot& snapshot, concurrent::ThreadPool* pool) {
    const auto start = std::chrono::steady_clock::now();
    // Only this save's own writes may stand for what its slots hold.
    segmentTracker->discardPendingCrcs();
    savedSlots.clear();
    struct Carry {
        StorageWriter& writer;
        explicit Carry(StorageWriter& w) : writer(w) { writer.carryChecksums = true; }
        ~Carry() {
            writer.carryChecksums = false;
            // A failed save leaves its segments for the next flush to read.
            for (auto& [offset, state] : writer.pendingCrcSegments) state.known = false;
        }
    } carry(*this);
    // The snapshot outlives this call: the batches point into it.
    SaveRefs<Node> nodes = classifyRefs(snapshot.nodes.get());
    SaveRefs<Edge> edges = classifyRefs(snapshot.edges.get());
    SaveRefs<Property> properties = classifyRefs(snapshot.properties.get());
    SaveRefs<Blob> blobs = classifyRefs(snapshot.blobs.get());
    SaveRefs<Index> indexes = classifyRefs(snapshot.indexes.get());
    SaveRefs<State> states = classifyRefs(snapshot.states.get());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    debug::PerfTrace::addDuration("save.prepare",
                                  static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));

    auto saveAdded = [this](auto& batch, EntityType type) {
        if (!batch.added.empty()) {
            saveDataRefs(batch.added, fileHeader.chainHeads[toIndex(type)], L::SLOTS_PER_SEGMENT);
        }
    };
    saveAdded(nodes, EntityType::Node);
    saveAdded(edges, EntityType::Edge);
    saveAdded(properties, EntityType::Property);
    saveAdded(blobs, EntityType::Blob);
    saveAdded(indexes, EntityType::Index);
    saveAdded(states, EntityType::State);

    if (pool != nullptr && pool->getThreadCount() > 1) {
        std::vector<std::future<void>> futures;
        futures.reserve(kEntityTypeCount);  // no allocation between enqueue and push_back
        std::exception_ptr submitError;
        auto submit = [&](auto& batch) {
            if (batch.modified.empty() && batch.deleted.empty()) return;
            auto task = std::make_shared<std::packaged_task<void()>>(
                [this, &batch] { saveModifiedAndDeletedRefs(batch.modified, batch.deleted); });
            std::future<void> future = task->get_future();
            pool->enqueue([task] { (*task)(); });
            futures.push_back(std::move(future));
        };
        try {
            submit(nodes);
            submit(edges);
            submit(properties);
            submit(blobs);
            submit(indexes);
            submit(states);
        } catch (...) {
            // The tasks already queued still use the batches: wait first.
            submitError = std::current_exception();
        }
        concurrent::ThreadPool::waitForAll(futures, submitError);
    } else {
        saveModifiedAndDeletedRefs(nodes.modified, nodes.deleted);
        saveModifiedAndDeletedRefs(edges.modified, edges.deleted);
        saveModifiedAndDeletedRefs(properties.modified, properties.deleted);
        saveModifiedAndDeletedRefs(blobs.modified, blobs.deleted);
        saveModifiedAndDeletedRefs(indexes.modified, indexes.deleted);
        saveModifiedAndDeletedRefs(states.modified, states.deleted);
    }

    flushPendingCrcs();
}

// --- modified and deleted entities ---------------------------------------------------

template <class T>
void StorageWriter::saveModifiedAndDeleted(const std::vector<T>& modified, const std::vector<T>& deleted) {
    saveModifiedAndDeletedRefs(refsTo(modified), refsTo(deleted));
}

template <class T>
void StorageWriter::saveModifiedAndDeletedRefs(const std::vector<const T*>& modified,
                                               const std::vector<const T*>& deleted) {
    std::map<uint64_t, std::vector<const T*>> bySegment;
    for (const T* entity : modified) {
        const uint64_t offset = findSegmentForEntityId<T>(entity->getId());
        if (offset == 0) {
            throw std::runtime_error("Cannot update entity: entity not found via index lookup. ID: " +
                                     std::to_string(entity->getId()));
        }
        bySegment[offset].push_back(entity);
    }
    for (const T* entity : deleted) {
        const int64_t id = entity->getId();
        if (id <= 0) continue;
        // The id went back to its allocator when the entity was deleted (or
        // when its transaction committed); freeing it here again would hand
        // it out twice once it has been reused since.
        // A deletion of an entity that never reached the file ends here.
        const uint64_t offset = findSegmentForEntityId<T>(id);
        if (offset != 0) bySegment[offset].push_back(entity);
    }
    for (const auto& [offset, group] : bySegment) rewriteSlots(offset, group);
}

template <class T>
void StorageWriter::rewriteSlots(uint64_t segmentOffset, const std::vector<const T*>& entities) {
    // Only the runs of changed slots are read, patched and written back, in
    // as few writes as the runs allow; the checksum follows the writes.
    const SegmentHeader header = readSegmentHeader(segmentOffset);
    const uint32_t limit = addressableSlots(header);

    std::vector<std::pair<uint32_t, bool>> activity;
    activity.reserve(entities.size());
    bool anyBitFlips = false;
    std::vector<uint32_t> slots;
    slots.reserve(entities.size());
    for (const T* entity : entities) {
        const int64_t id = entity->getId();
        const uint64_t index = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
        if (id < header.startId || index >= limit) throwIndexOutOfBounds(id, header.startId, index, header.capacity);
        const uint32_t slot = static_cast<uint32_t>(index);
        slots.push_back(slot);
        activity.emplace_back(slot, entity->isActive());
        if (header.getBit(slot) != entity->isActive()) anyBitFlips = true;
    }
    std::vector<uint32_t> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    // Runs of adjacent slots.
    std::vector<std::pair<uint32_t, uint32_t>> changed;  // first slot, count
    for (const uint32_t slot : sorted) {
        if (!changed.empty() && changed.back().first + changed.back().second == slot) {
            ++changed.back().second;
        } else {
            changed.emplace_back(slot, 1);
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> runs = coalesceRuns(changed);
    std::vector<uint64_t> runStart(runs.size());  // byte offset of each run in the buffers
    uint64_t total = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        runStart[r] = total;
        total += static_cast<uint64_t>(runs[r].second) * L::SLOT_SIZE;
    }
    // The bytes the runs hold now: from the slot area when the save has just
    // read it whole for its checksum, else read. (A cached page would need
    // checking against the file's checksum first, which costs as much as the
    // read: both stream the segment from memory.)
    const char* area = nullptr;
    const SegmentWrite write = openSegmentWrite(segmentOffset, &area);
    // Past a few writes, one read from the first to the last costs less
    // than a read per write.
    constexpr size_t kReadsPerSegment = 4;
    const char* source = area;  // holds slots sourceFirst.. when not null
    uint32_t sourceFirst = 0;
    if (source == nullptr && runs.size() > kReadsPerSegment) {
        sourceFirst = runs.front().first;
        const uint64_t spanBytes =
            static_cast<uint64_t>(runs.back().first + runs.back().second - sourceFirst) * L::SLOT_SIZE;
        char* span = scratch(Scratch::Read, spanBytes);
        readFileBytes(slotOffset(segmentOffset, sourceFirst), span, spanBytes);
        source = span;
    }
    char* image = scratch(Scratch::Span, total);
    for (size_t r = 0; r < runs.size(); ++r) {
        const uint64_t bytes = static_cast<uint64_t>(runs[r].second) * L::SLOT_SIZE;
        if (source != nullptr) {
            std::memcpy(image + runStart[r], source + static_cast<uint64_t>(runs[r].first - sourceFirst) * L::SLOT_SIZE,
                        bytes);
        } else {
            readFileBytes(slotOffset(segmentOffset, runs[r].first), image + runStart[r], bytes);
        }
    }
    auto runOf = [&](uint32_t slot) {
        const auto run = std::upper_bound(runs.begin(), runs.end(), slot,
                                          [](uint32_t s, const std::pair<uint32_t, uint32_t>& r) { return s < r.first; }) -
                         1;
        return static_cast<size_t>(run - runs.begin());
    };
    auto imageOf = [&](uint32_t slot) {
        const size_t r = runOf(slot);
        return image + runStart[r] + static_cast<uint64_t>(slot - runs[r].first) * L::SLOT_SIZE;
    };
    // Only the entities' slots can change: their old bytes are kept aside,
    // and the image is patched in place, in the entities' given order, so a
    // later one for the same slot wins.
    char* old = scratch(Scratch::Kept, sorted.size() * L::SLOT_SIZE);
    uint64_t kept = 0;
    for (const auto& [first, count] : changed) {
        const uint64_t bytes = static_cast<uint64_t>(count) * L::SLOT_SIZE;
        std::memcpy(old + kept, imageOf(first), bytes);
        kept += bytes;
    }
    for (size_t k = 0; k < entities.size(); ++k) encodeSlot(*entities[k], imageOf(slots[k]));
    const ChangedSlots changes{&changed, old};
    for (size_t r = 0; r < runs.size(); ++r) {
        writeSlots(segmentOffset, runs[r].first, runs[r].second, image + runStart[r], nullptr, &changes);
    }
    if (write.saved != nullptr) {
        // Grown once: a save's records of a segment are copied again at
        // every doubling otherwise.
        write.saved->images.reserve(write.saved->images.size() + kept);
        for (const auto& [first, count] : changed) recordRun(write.saved, first, count, imageOf(first));
    }

    segmentTracker->batchSetEntityActive(segmentOffset, activity);
    // With no bit moved nothing in the header changed, yet the stored
    // checksum no longer covers the slots.
    if (!anyBitFlips) markSlotsRewritten(segmentOffset);
}

template <class T>
void StorageWriter::updateEntityInPlace(const T& entity, uint64_t segmentOffset) {
    const int64_t id = entity.getId();
    if (segmentOffset == 0) {
        segmentOffset = findSegmentForEntityId<T>(id);
        if (segmentOffset == 0) {
            throw std::runtime_error("Cannot update entity: entity not found via index lookup. ID: " +
                                     std::to_string(id));
        }
    }
    const SegmentHeader header = readSegmentHeader(segmentOffset);
    const uint64_t index = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
    if (index >= addressableSlots(header)) throwIndexOutOfBounds(id, header.startId, index, header.capacity);
    const uint32_t slot = static_cast<uint32_t>(index);
    if (entity.isActive() && slot >= header.usedSlots) {
        // A log replay can add an entity past the used range (its save
        // failed before the header counted it): the used range must reach
        // it, else reads never look at its slot. Skipped slots become used
        // but inactive, zeroed, as for any new entity.
        const uint32_t gap = slot - header.usedSlots;
        zeroSlots(segmentOffset, header.usedSlots, gap);
        segmentTracker->setEntityActiveRange(segmentOffset, header.usedSlots, gap, false);
        segmentTracker->updateSegmentHeader(segmentOffset, [slot](SegmentHeader& h) {
            h.usedSlots = std::max(h.usedSlots, slot + 1);
            h.inactiveCount = h.countInactiveUsedSlots();
        });
    }

    char image[L::SLOT_SIZE];
    encodeSlot(entity, image);
    writeSlots(segmentOffset, slot, 1, image, nullptr);

    const bool active = entity.isActive();
    const bool unchanged = header.getBit(slot) == active;
    segmentTracker->setEntityActive(segmentOffset, slot, active);
    // With the bit as it was, nothing in the header changed, yet the stored
    // checksum no longer covers the slot.
    if (unchanged) markSlotsRewritten(segmentOffset);
}

template <class T>
void StorageWriter::deleteEntityOnDisk(const T& entity) {
    const int64_t id = entity.getId();
    if (id < 1) return;
    // The id went back to its allocator at the deletion.
    const uint64_t offset = findSegmentForEntityId<T>(id);
    if (offset != 0) updateEntityInPlace(entity, offset);
}

template <class T>
void StorageWriter::updateBitmapForEntity(uint64_t segmentOffset, uint64_t entityId, bool active) {
    setSlotActive(segmentOffset, entityId, active);
}

void StorageWriter::setSlotActive(uint64_t segmentOffset, uint64_t entityId, bool active) const {
    if (segmentOffset == 0) return;
    const SegmentHeader header = readSegmentHeader(segmentOffset);
    const uint64_t index = entityId - static_cast<uint64_t>(header.startId);
    if (index >= addressableSlots(header)) {
        throw std::runtime_error("Entity index out of bounds for segment bitmap update");
    }
    segmentTracker->setEntityActive(segmentOffset, static_cast<uint32_t>(index), active);
}

// --- new entities ----------------------------------------------------------------------

template <class T>
void StorageWriter::saveNewEntities(std::vector<T>& entities) {
    if (entities.empty()) return;
    saveData(entities, fileHeader.chainHeads[toIndex(kindOf<T>())], L::SLOTS_PER_SEGMENT);
}

template <class T>
void StorageWriter::saveData(std::vector<T>& entities, uint64_t& chainHead, uint32_t capacity) {
    saveDataRefs(refsTo(entities), chainHead, capacity);
}

template <class T>
void StorageWriter::saveDataRefs(const std::vector<const T*>& entities, uint64_t& chainHead, uint32_t capacity) {
    if (entities.empty()) return;
    for (const T* entity : entities) {
        if (entity->getId() < 1) {
            throw std::invalid_argument("Cannot save an entity with id " + std::to_string(entity->getId()) +
                                        ": ids start at 1.");
        }
    }
    std::unordered_map<uint64_t, std::vector<const T*>> bySegment;
    std::vector<const T*> newSlots;
    newSlots.reserve(entities.size());
    for (const T* entity : entities) {
        const uint64_t offset = findSegmentForEntityId<T>(entity->getId());
        if (offset != 0) bySegment[offset].push_back(entity);
        else newSlots.push_back(entity);
    }
    writePreAllocatedRefs(bySegment);
    if (!newSlots.empty()) writeNewSlotRefs(newSlots, chainHead, capacity);
}

template <class T>
void StorageWriter::writePreAllocatedEntities(const std::unordered_map<uint64_t, std::vector<T>>& bySegment) {
    std::unordered_map<uint64_t, std::vector<const T*>> refs;
    for (const auto& [segmentOffset, group] : bySegment) refs.emplace(segmentOffset, refsTo(group));
    writePreAllocatedRefs(refs);
}

template <class T>
void StorageWriter::writePreAllocatedRefs(const std::unordered_map<uint64_t, std::vector<const T*>>& bySegment) {
    for (const auto& [segmentOffset, group] : bySegment) {
        if (group.empty()) continue;
        const SegmentHeader header = readSegmentHeader(segmentOffset);
        const uint32_t limit = addressableSlots(header);
        std::vector<const T*> sorted(group);
        sortById(sorted);

        std::vector<std::pair<uint32_t, bool>> activity;
        activity.reserve(sorted.size());
        bool anyBitFlips = false;
        uint32_t slotsEnd = 0;
        for (size_t first = 0; first < sorted.size();) {
            size_t last = first + 1;
            while (last < sorted.size() && sorted[last]->getId() == sorted[last - 1]->getId() + 1) ++last;
            const uint64_t count = last - first;
            const int64_t firstId = sorted[first]->getId();
            const uint64_t slot = static_cast<uint64_t>(firstId) - static_cast<uint64_t>(header.startId);
            // Never write outside the segment, whatever the lookup said.
            if (slot >= limit || count > limit - slot) throwIndexOutOfBounds(firstId, header.startId, slot, header.capacity);

            char* image = scratch(Scratch::Image, count * L::SLOT_SIZE);
            for (uint64_t k = 0; k < count; ++k) encodeSlot(*sorted[first + k], image + k * L::SLOT_SIZE);
            writeSlots(segmentOffset, static_cast<uint32_t>(slot), static_cast<uint32_t>(count), image, nullptr);
            for (uint64_t k = 0; k < count; ++k) {
                const uint32_t index = static_cast<uint32_t>(slot + k);
                activity.emplace_back(index, true);
                if (!header.getBit(index)) anyBitFlips = true;
            }
            slotsEnd = std::max(slotsEnd, static_cast<uint32_t>(slot + count));
            first = last;
        }
        segmentTracker->batchSetEntityActive(segmentOffset, activity);

        if (slotsEnd > header.usedSlots) {
            // A segment with no used slot is found under its first id alone;
            // a slot written there must count as used or it is lost at reopen.
            segmentTracker->updateSegmentHeader(segmentOffset, [slotsEnd](SegmentHeader& h) {
                h.usedSlots = std::max(h.usedSlots, slotsEnd);
                h.inactiveCount = h.countInactiveUsedSlots();
            });
        } else if (!anyBitFlips) {
            // Rewritten over live slots (a save written again): no bit moved.
            markSlotsRewritten(segmentOffset);
        }
    }
}

template <class T>
void StorageWriter::writeNewSlotEntities(std::vector<T>& entities, uint64_t& chainHead, uint32_t capacity) {
    if (capacity == 0) throw std::invalid_argument("A new segment needs a capacity of at least one slot.");
    sortById(entities);
    std::vector<const T*> refs = refsTo(entities);
    writeNewSlotRefs(refs, chainHead, capacity);
}

template <class T>
void StorageWriter::writeNewSlotRefs(std::vector<const T*>& entities, uint64_t& chainHead, uint32_t capacity) {
    if (capacity == 0) throw std::invalid_argument("A new segment needs a capacity of at least one slot.");
    constexpr uint32_t type = kindNumber<T>();
    sortById(entities);

    uint64_t current = 0;
    if (chainHead != 0) {
        current = segmentTracker->getChainTail(type);
        if (current == 0) {
            std::unordered_set<uint64_t> visited;
            for (current = chainHead;;) {
                if (!visited.insert(current).second) {
                    throw std::runtime_error("Segment chain loop detected at offset " + std::to_string(current));
                }
                const uint64_t next = readSegmentHeader(current).nextSegmentOffset;
                if (next == 0) break;
                current = next;
            }
        }
    }
    if (entities.empty()) return;

    // Id spans (startId, capacity) of the kind's segments, read from the chain
    // only when an entity does not simply continue the current segment.
    struct Span {
        uint64_t offset;
        uint32_t capacity;
    };
    std::optional<std::map<int64_t, Span>> spans;
    auto loadSpans = [&] {
        spans.emplace();
        std::unordered_set<uint64_t> visited;
        for (uint64_t at = chainHead; at != 0;) {
            if (!visited.insert(at).second) {
                throw std::runtime_error("Segment chain loop detected at offset " + std::to_string(at));
            }
            const SegmentHeader h = readSegmentHeader(at);
            spans->insert_or_assign(h.startId, Span{at, h.capacity});
            at = h.nextSegmentOffset;
        }
    };
    auto coveringSpan = [&](int64_t id) -> const Span* {
        auto it = spans->upper_bound(id);
        if (it == spans->begin()) return nullptr;
        --it;
        return static_cast<uint64_t>(id) - static_cast<uint64_t>(it->first) < it->second.capacity ? &it->second
                                                                                                   : nullptr;
    };

    // The kind's highest id end: walked once, then kept as this loop's own
    // allocations raise it (nothing else changes the chain during a save).
    std::optional<uint64_t> maxEnd;

    for (size_t next = 0; next < entities.size();) {
        const int64_t pending = entities[next]->getId();
        uint64_t target = 0;
        uint32_t startIndex = 0;
        uint32_t room = 0;

        if (current != 0) {
            const SegmentHeader h = readSegmentHeader(current);
            if (h.usedSlots < addressableSlots(h) &&
                static_cast<uint64_t>(h.startId) + h.usedSlots == static_cast<uint64_t>(pending)) {
                target = current;
                startIndex = h.usedSlots;
                room = addressableSlots(h) - h.usedSlots;
            }
        }

        if (target == 0) {
            if (!spans) loadSpans();
            if (const Span* covering = coveringSpan(pending)) {
                // The id lies in the unwritten part of a segment's span: its
                // slot is there and nowhere else. Skipped slots become used
                // but inactive, zeroed so they read as no entity.
                const SegmentHeader h = readSegmentHeader(covering->offset);
                const uint64_t slot = static_cast<uint64_t>(pending) - static_cast<uint64_t>(h.startId);
                if (slot >= addressableSlots(h)) throwIndexOutOfBounds(pending, h.startId, slot, h.capacity);
                target = covering->offset;
                startIndex = static_cast<uint32_t>(slot);
                room = addressableSlots(h) - startIndex;
                if (startIndex > h.usedSlots) {
                    const uint32_t gap = startIndex - h.usedSlots;
                    zeroSlots(target, h.usedSlots, gap);
                    segmentTracker->setEntityActiveRange(target, h.usedSlots, gap, false);
                }
            } else {
                if (!maxEnd) maxEnd = SegmentAllocator::findMaxId(type, segmentTracker);
                target = segmentAllocator->allocateSegmentAbove(type, capacity, *maxEnd);
                if (chainHead == 0) {
                    chainHead = target;
                    segmentTracker->updateChainHead(type, target);
                }
                // The free id range around the pending id, bounded by the
                // neighbouring spans: the new segment must stay inside it.
                int64_t low = 1;
                int64_t high = std::numeric_limits<int64_t>::max();
                auto above = spans->upper_bound(pending);
                if (above != spans->end()) high = above->first - 1;
                if (above != spans->begin()) {
                    auto below = std::prev(above);
                    low = std::max<int64_t>(low, below->first + static_cast<int64_t>(below->second.capacity));
                }
                const SegmentHeader fresh = readSegmentHeader(target);
                const uint64_t hole = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
                const uint32_t segmentCapacity =
                    hole < fresh.capacity ? static_cast<uint32_t>(hole) : fresh.capacity;
                const int64_t segmentStart =
                    static_cast<uint64_t>(high) - static_cast<uint64_t>(pending) >= segmentCapacity - 1
                        ? pending
                        : high - static_cast<int64_t>(segmentCapacity - 1);
                if (segmentStart != fresh.startId || segmentCapacity != fresh.capacity) {
                    segmentTracker->updateSegmentHeader(target, [segmentStart, segmentCapacity](SegmentHeader& h) {
                        h.startId = segmentStart;
                        h.capacity = segmentCapacity;
                        h.bitmapSize = (segmentCapacity + 7) / 8;
                    });
                }
                spans->insert_or_assign(segmentStart, Span{target, segmentCapacity});
                if (segmentStart >= 0) {
                    *maxEnd = std::max(*maxEnd, static_cast<uint64_t>(segmentStart) + segmentCapacity);
                }
                const SegmentHeader h = readSegmentHeader(target);
                startIndex = static_cast<uint32_t>(static_cast<uint64_t>(pending) - static_cast<uint64_t>(h.startId));
                room = addressableSlots(h) - startIndex;
                // A reused segment still holds its former slots.
                zeroSlots(target, 0, startIndex);
            }
        }

        size_t count = 1;
        while (count < room && next + count < entities.size() &&
               entities[next + count]->getId() == pending + static_cast<int64_t>(count)) {
            ++count;
        }
        writeSlotRun(target, entities.data() + next, count, startIndex);
        next += count;
        current = target;
    }
}

// --- slot runs and checksums ---------------------------------------------------------------

template <class T>
void StorageWriter::writeSegmentData(uint64_t segmentOffset, const std::vector<T>& entities, uint32_t firstSlot) {
    const std::vector<const T*> refs = refsTo(entities);
    writeSlotRun(segmentOffset, refs.data(), refs.size(), firstSlot);
}

template <class T>
void StorageWriter::writeSlotRun(uint64_t segmentOffset, const T* const* entities, size_t n, uint32_t firstSlot) {
    if (n == 0) return;
    const SegmentHeader header = readSegmentHeader(segmentOffset);
    if (firstSlot + n > addressableSlots(header)) {
        throw std::runtime_error("Entity range out of bounds for segment bitmap batch update");
    }
    const int64_t firstId = entities[0]->getId();
    for (uint64_t i = 1; i < n; ++i) {
        if (entities[i]->getId() != firstId + static_cast<int64_t>(i)) {
            throw std::invalid_argument("A run of slots needs entities with consecutive ids.");
        }
    }
    if (firstSlot != 0 && static_cast<uint64_t>(firstId) - static_cast<uint64_t>(header.startId) != firstSlot) {
        throw std::invalid_argument("Entity " + std::to_string(firstId) + " does not belong at slot " +
                                    std::to_string(firstSlot) + " of the segment at offset " +
                                    std::to_string(segmentOffset) + ".");
    }

    char* image = scratch(Scratch::Image, n * L::SLOT_SIZE);
    for (uint64_t i = 0; i < n; ++i) encodeSlot(*entities[i], image + i * L::SLOT_SIZE);
    writeSlots(segmentOffset, firstSlot, static_cast<uint32_t>(n), image, nullptr);

    const uint32_t end = firstSlot + static_cast<uint32_t>(n);
    // One header change: the used range, the first id and the run's bits.
    segmentTracker->updateSegmentHeader(segmentOffset, [end, firstSlot, firstId](SegmentHeader& h) {
        // Never shrink the used range: slots behind it stay readable.
        h.usedSlots = std::max(h.usedSlots, end);
        if (firstSlot == 0) h.startId = firstId;
        for (uint32_t slot = firstSlot; slot < end; ++slot) h.setBit(slot, true);
        h.inactiveCount = h.countInactiveUsedSlots();
    });
}

void StorageWriter::updateSegmentBitmap(uint64_t segmentOffset, uint64_t firstEntityId, uint32_t count,
                                        bool active) const {
    if (segmentOffset == 0 || count == 0) return;
    const SegmentHeader header = readSegmentHeader(segmentOffset);
    const uint64_t relative = firstEntityId - static_cast<uint64_t>(header.startId);
    const uint32_t limit = addressableSlots(header);
    if (relative > limit || count > limit - relative) {
        throw std::runtime_error("Entity range out of bounds for segment bitmap batch update");
    }
    segmentTracker->setEntityActiveRange(segmentOffset, static_cast<uint32_t>(relative), count, active);
}

void StorageWriter::flushPendingCrcs() {
    std::lock_guard<std::mutex> lock(pendingCrcMutex);
    if (pendingCrcSegments.empty()) return;
    storageIO->flushStream();
    // Kept per thread: a fresh zeroed buffer per save cost more than the
    // read of a small save's segments.
    thread_local std::vector<char> area(L::SLOT_AREA_SIZE);
    for (auto it = pendingCrcSegments.begin(); it != pendingCrcSegments.end();) {
        const uint64_t segmentOffset = it->first;
        const SlotCrcState& state = it->second;
        if (state.known) {
            segmentTracker->setPendingCrc(segmentOffset, SlotAreaCrc{state.crc, state.zeroFrom});
        } else {
            // A short area reads as zeros past the end, as the tracker counts one.
            readFileBytes(segmentOffset + L::SEGMENT_HEADER_SIZE, area.data(), area.size());
            segmentTracker->setPendingCrc(segmentOffset, utils::calculateCrc(area.data(), area.size()));
        }
        it = pendingCrcSegments.erase(it);
    }
}

// --- instances -------------------------------------------------------------------------------

#define QAV_STORAGE_WRITER_INSTANCES(T)                                                                       \
    template SaveBatch<T> classifyEntities<T>(const DirtyEntityMap<T>&);                                      \
    template void StorageWriter::saveModifiedAndDeleted<T>(const std::vector<T>&, const std::vector<T>&);     \
    template void StorageWriter::rewriteSlots<T>(uint64_t, const std::vector<const T*>&);                    \
    template void StorageWriter::updateEntityInPlace<T>(const T&, uint64_t);                                  \
    template void StorageWriter::saveNewEntities<T>(std::vector<T>&);                                         \
    template void StorageWriter::saveData<T>(std::vector<T>&, uint64_t&, uint32_t);                           \
    template void StorageWriter::writePreAllocatedEntities<T>(const std::unordered_map<uint64_t, std::vector<T>>&); \
    template void StorageWriter::writeNewSlotEntities<T>(std::vector<T>&, uint64_t&, uint32_t);               \
    template void StorageWriter::writeSegmentData<T>(uint64_t, const std::vector<T>&, uint32_t);             \
    template void StorageWriter::saveModifiedAndDeletedRefs<T>(const std::vector<const T*>&,                  \
                                                               const std::vector<const T*>&);                 \
    template void StorageWriter::saveDataRefs<T>(const std::vector<const T*>&, uint64_t&, uint32_t);          \
    template void StorageWriter::writePreAllocatedRefs<T>(                                                    \
        const std::unordered_map<uint64_t, std::vector<const T*>>&);                                          \
    template void StorageWriter::writeNewSlotRefs<T>(std::vector<const T*>&, uint64_t&, uint32_t);            \
    template void StorageWriter::writeSlotRun<T>(uint64_t, const T* const*, size_t, uint32_t);

QAV_STORAGE_WRITER_INSTANCES(Node)
QAV_STORAGE_WRITER_INSTANCES(Edge)
QAV_STORAGE_WRITER_INSTANCES(Property)
QAV_STORAGE_WRITER_INSTANCES(Blob)
QAV_STORAGE_WRITER_INSTANCES(Index)
QAV_STORAGE_WRITER_INSTANCES(State)

#undef QAV_STORAGE_WRITER_INSTANCES

template void StorageWriter::deleteEntityOnDisk<Node>(const Node&);
template void StorageWriter::deleteEntityOnDisk<Edge>(const Edge&);
template void StorageWriter::updateBitmapForEntity<Node>(uint64_t, uint64_t, bool);
template void StorageWriter::updateBitmapForEntity<Edge>(uint64_t, uint64_t, bool);

}  // namespace graph::storage
