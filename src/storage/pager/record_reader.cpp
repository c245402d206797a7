#include "storage/pager/record_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/file_mapping.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/slot_codec.hpp"
#include "storage/pager/slot_images.hpp"

namespace graph::storage {

namespace L = DatabaseFileLayout;

static_assert(Node::Offset::id == 0 && Edge::Offset::id == 0, "a count's slots begin with their record's id");

namespace {

using slot_codec::decodeSlot;
using slot_codec::encodeSlot;

template <class T>
constexpr uint32_t kindOf() {
    return static_cast<uint32_t>(EntityTypeOf<T>::value);
}

uint64_t slotOffset(uint64_t segmentOffset, uint64_t slotIndex) {
    return segmentOffset + L::SEGMENT_HEADER_SIZE + L::SLOT_SIZE * slotIndex;
}

// The slot of id in a segment image, decoded without any test; the empty
// record when the image's own header does not place the id inside it.
template <class T>
T decodeFromImage(const uint8_t* image, size_t size, int64_t id) {
    if (size < L::SEGMENT_HEADER_SIZE) return emptyEntity<T>();
    const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image) + 24);
    if (id < startId) return emptyEntity<T>();
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(startId);
    // The segment index places ids, but the image's own header decides where
    // the slot lies; never decode outside the image.
    if (slot >= L::SLOTS_PER_SEGMENT) return emptyEntity<T>();
    const uint64_t at = slotOffset(0, slot);
    if (at + L::SLOT_SIZE > size) return emptyEntity<T>();
    return decodeSlot<T>(reinterpret_cast<const char*>(image) + at);
}

// Reused by every segment read of the thread that is not kept in the cache.
PageBytes& scratchSegment() {
    thread_local PageBytes buffer(L::SEGMENT_SIZE);
    return buffer;
}

// Reused by every page read of the thread.
uint8_t* scratchPage() {
    thread_local std::array<uint8_t, PAGE_SIZE> buffer;
    return buffer.data();
}

}  // namespace

RecordReader::RecordReader(uint64_t cacheCapacity, std::shared_ptr<SegmentTracker> segmentTracker,
                           std::shared_ptr<SegmentIndexManager> segmentIndex, std::shared_ptr<StorageIO> storageIO)
    : // The capacity counts segments' worth of bytes; the pool holds pages.
      pageCache_(std::make_unique<PageBufferPool>(
          cacheCapacity > UINT64_MAX / L::SEGMENT_SIZE ? UINT64_MAX : cacheCapacity * L::SEGMENT_SIZE)),
      segmentTracker_(std::move(segmentTracker)),
      segmentIndexManager_(std::move(segmentIndex)),
      storageIO_(std::move(storageIO)) {
    if (!segmentTracker_ || !segmentIndexManager_) {
        throw std::invalid_argument("The record reader needs a segment tracker and a segment index.");
    }
    if (storageIO_ && storageIO_->getReadFd() != -1) mapping_ = std::make_shared<FileMapping>(storageIO_->getReadFd());
}

RecordReader::~RecordReader() { closeFileHandles(); }

void RecordReader::invalidateDirtySegments(const FlushSnapshot& snapshot) const {
    if (snapshot.nodes.empty() && snapshot.edges.empty() && snapshot.properties.empty() &&
        snapshot.blobs.empty() && snapshot.indexes.empty() && snapshot.states.empty()) {
        return;
    }
    // Readers that began a segment read before this point drop what they read.
    cacheGeneration_.fetch_add(1);
    // A cached segment gets the saved slots written into a copy of its image
    // rather than being dropped: writes scattered over many segments would
    // otherwise read each of them whole again after every save. A segment
    // whose image cannot take a change (no record, an image that no longer
    // describes the segment there) is dropped instead. A page nobody else
    // holds is patched where it lies.
    auto apply = [&](const auto& changes, EntityType kind) {
        using Info = typename std::decay_t<decltype(changes)>::mapped_type;
        std::map<uint64_t, std::vector<std::pair<int64_t, const Info*>>> bySegment;
        for (const auto& [id, info] : changes) {
            const uint64_t offset = segmentIndexManager_->findSegmentForId(static_cast<uint32_t>(kind), id);
            if (offset != 0) bySegment[offset].emplace_back(id, &info);
        }
        for (const auto& entry : bySegment) {
            // Plain names: the patch lambda below cannot capture a binding.
            const uint64_t offset = entry.first;
            const auto& saved = entry.second;
            if (!pageCache_->peekSegment(offset)) continue;
            // Asked before the pool is locked: the patch must not call out.
            const int64_t trackedStart = segmentTracker_->getSegmentHeader(offset).startId;
            pageCache_->patchSegment(offset, [&](SegmentPatch& patch) {
                const int64_t startId = patch.startId();
                if (startId != trackedStart) return false;
                for (const auto& [id, info] : saved) {
                    const uint64_t slot = static_cast<uint64_t>(id - startId);
                    if (!info->entity || id < startId || slot >= L::SLOTS_PER_SEGMENT) return false;
                    // A page not held is read from the file, which has the change.
                    if (uint8_t* at = patch.slotForWrite(slot)) encodeSlot(*info->entity, reinterpret_cast<char*>(at));
                }
                return true;
            });
        }
    };
    apply(snapshot.nodes, EntityType::Node);
    apply(snapshot.edges, EntityType::Edge);
    apply(snapshot.properties, EntityType::Property);
    apply(snapshot.blobs, EntityType::Blob);
    apply(snapshot.indexes, EntityType::Index);
    apply(snapshot.states, EntityType::State);
}

void RecordReader::invalidateDirtySegments(const SavedSlots& saved) const {
    // Readers that began a segment read before this point drop what they
    // read; held pages are looked up again.
    cacheGeneration_.fetch_add(1);
    for (const auto& entry : saved) {
        // Plain names: the patch lambda below cannot capture a binding.
        const uint64_t offset = entry.first;
        const auto& segment = entry.second;
        if (!segment.complete) {
            pageCache_->invalidate(offset);
            continue;
        }
        if (!pageCache_->peekSegment(offset)) continue;
        // Asked before the pool is locked: the patch must not call out.
        const int64_t trackedStart = segmentTracker_->getSegmentHeader(offset).startId;
        pageCache_->patchSegment(offset, [&](SegmentPatch& patch) {
            if (patch.startId() != trackedStart) return false;
            for (const SavedSegmentSlots::Run& run : segment.runs) {
                for (uint32_t k = 0; k < run.count; ++k) {
                    // A page not held is read from the file, which has the change.
                    uint8_t* at = patch.slotForWrite(run.firstSlot + k);
                    if (at != nullptr)
                        std::memcpy(at, segment.images.data() + run.imageAt + uint64_t{k} * L::SLOT_SIZE, L::SLOT_SIZE);
                }
            }
            return true;
        });
    }
}

void RecordReader::clearCache() const {
    cacheGeneration_.fetch_add(1);
    pageCache_->clear();
}

void RecordReader::closeFileHandles() const {
    if (mapping_) mapping_->close();
}

void RecordReader::fileTruncating(uint64_t size) const {
    if (mapping_) mapping_->truncating(size);
}

const uint8_t* RecordReader::mappedFileBytes(uint64_t offset, uint64_t length) const {
    return mapping_ ? mapping_->view(offset, length) : nullptr;
}

const uint8_t* RecordReader::mappedSegmentBytes(uint64_t offset) const {
    if (!mapping_) return nullptr;
    const uint8_t* bytes = mapping_->view(offset, L::SEGMENT_SIZE);
    if (bytes == nullptr || !segmentTracker_->needsSlotCheck(offset)) return bytes;
    // Checked where the file lies; a mismatch may be a save writing the
    // segment meanwhile: look again before calling it damaged.
    for (int attempt = 0;; ++attempt) {
        if (segmentTracker_->checkSlotArea(offset, bytes + L::SEGMENT_HEADER_SIZE)) return bytes;
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
    }
}

bool RecordReader::readDescriptorOpen() const { return storageIO_ && storageIO_->getReadFd() != -1; }

int64_t RecordReader::preadBytes(void* buffer, uint64_t count, int64_t offset) const {
    if (!readDescriptorOpen()) return -1;
    if (offset < 0) throw std::invalid_argument("preadBytes needs a non-negative file offset.");
    return static_cast<int64_t>(storageIO_->readAt(static_cast<uint64_t>(offset), buffer, count));
}

template <class T>
uint64_t RecordReader::findSegmentForEntityId(int64_t id) const {
    return segmentIndexManager_->findSegmentForId(kindOf<T>(), id);
}

template <class T>
T RecordReader::readStoredEntity(int64_t id, bool walk) const {
    SegmentIndexManager::SegmentIndex placed;
    if (!segmentIndexManager_->findSegmentEntryForId(kindOf<T>(), id, placed)) {
        checkChainWhole(kindOf<T>(), id);
        return emptyEntity<T>();
    }
    const uint64_t offset = placed.segmentOffset;

    T entity;
    bool decoded = false;
    // Decoded in place: the pool keeps the segment as it is until the
    // reading ends.
    const uint64_t placedSlot = id >= placed.startId ? static_cast<uint64_t>(id - placed.startId) : UINT64_MAX;
    if (const SegmentReading segment = pageCache_->readSegment(offset, placedSlot)) {
        uint64_t slot = 0;
        if (!slotInSegment(*segment, id, slot)) {
            // The segment's own header decides: nothing of it lies there.
            entity = emptyEntity<T>();
            decoded = true;
        } else if (const uint8_t* bytes = segment->slot(slot)) {
            entity = decodeSlot<T>(reinterpret_cast<const char*>(bytes));
            decoded = true;
        }
    }
    if (!decoded) {
        entity = readDescriptorOpen() ? readThroughSegment<T>(offset, id, placed.startId, walk) : loadFromDisk<T>(id);
    }
    checkRecordId(kindOf<T>(), offset, entity.getId(), id);
    if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
    return entity;
}

bool RecordReader::visitCachedSlot(uint32_t kind, int64_t id, SlotVisit visit, void* context) const {
    const uint8_t* slot = nullptr;
    const SegmentReading reading = readCachedSlot(kind, id, SlotPlace{}, slot);
    if (!reading) return false;
    visit(context, slot);
    return true;
}

SegmentReading RecordReader::readCachedSlot(uint32_t kind, int64_t id, const SlotPlace& place,
                                            const uint8_t*& slot) const {
    uint64_t offset = place.segmentOffset;
    int64_t startId = place.startId;
    // The generation is checked here, at the read: the list may have
    // changed since the prefetch placed the id.
    if (place.id != id || id == 0 || kind >= 6 || place.generation != segmentIndexManager_->listGeneration(kind)) {
        SegmentIndexManager::SegmentIndex placed;
        if (!segmentIndexManager_->findSegmentEntryForId(kind, id, placed)) return {};
        offset = placed.segmentOffset;
        startId = placed.startId;
    }
    if (id < startId) return {};
    SegmentReading segment = pageCache_->readSegment(offset, static_cast<uint64_t>(id - startId));
    if (!segment) return {};
    uint64_t at = 0;
    if (!slotInSegment(*segment, id, at)) return {};
    const uint8_t* bytes = segment->slot(at);
    // Every record begins with its id; any other slot goes the long way.
    if (bytes == nullptr || utils::loadLE<int64_t>(reinterpret_cast<const char*>(bytes)) != id) return {};
    slot = bytes;
    return segment;
}

void RecordReader::prefetchSlot(uint32_t kind, int64_t id, SlotPlace& place) const {
    place.id = 0;
    if (kind >= 6) return;
    // Read before the search: a change after it makes the place stale.
    const uint64_t generation = segmentIndexManager_->listGeneration(kind);
    SegmentIndexManager::SegmentIndex placed;
    if (!segmentIndexManager_->findSegmentEntryForId(kind, id, placed) || id < placed.startId) return;
    place = SlotPlace{id, generation, placed.startId, placed.segmentOffset};
    // Only a hint: nothing is decoded, so no checksum is due for these bytes.
    const uint64_t slot = static_cast<uint64_t>(id - placed.startId);
    if (!mapping_ || slot >= L::SLOTS_PER_SEGMENT) return;
    if (const uint8_t* bytes = mapping_->view(placed.segmentOffset, L::SEGMENT_SIZE)) {
        const uint8_t* at = bytes + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE;
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
    }
}

std::shared_ptr<const CachedSegment> RecordReader::walkSegment(uint64_t offset, uint64_t slot) const {
    if (!readDescriptorOpen()) return nullptr;
    if (mapping_) {
        if (std::shared_ptr<const CachedSegment> cached = pageCache_->getSegment(offset, slot);
            cached && cached->slot(slot) != nullptr) {
            return cached;
        }
        if (const uint8_t* bytes = mappedSegmentBytes(offset)) {
            std::shared_ptr<const uint8_t> image(mapping_, bytes);
            pageCache_->putMapped(offset, image, slot);
            return PageBufferPool::mappedSegment(offset, std::move(image));
        }
    }
    if (pageCache_->getCapacity() != 0 && pageCache_->roomForSegment()) return nullptr;
    if (std::shared_ptr<const CachedSegment> cached = pageCache_->getSegment(offset, slot);
        cached && cached->slot(slot) != nullptr) {
        return cached;
    }
    auto image = std::make_shared<PageBytes>();
    if (!readSegmentImage(offset, *image)) return nullptr;  // a short last segment
    return PageBufferPool::uncachedSegment(offset, std::move(image));
}

template <class T>
T RecordReader::readStoredEntityHeld(int64_t id, HeldSegment& held) const {
    // A save bumps the generation before it clears the registry entries it
    // wrote, so a registry miss after a save always sees the new generation.
    const uint64_t generation = cacheGeneration_.load();
    if (id < held.firstId || id > held.lastId || generation != held.generation || !held.page) {
        held.page.reset();
        held.lastId = -1;
        SegmentIndexManager::SegmentIndex entry;
        if (!segmentIndexManager_->findSegmentEntryForId(kindOf<T>(), id, entry)) {
            checkChainWhole(kindOf<T>(), id);
            return emptyEntity<T>();
        }
        const uint64_t placed = id >= entry.startId ? static_cast<uint64_t>(id - entry.startId) : 0;
        held.page = walkSegment(entry.segmentOffset, placed);
        const auto holdEntry = [&] {
            held.offset = entry.segmentOffset;
            held.firstId = entry.startId;
            held.lastId = entry.endId;
            held.generation = generation;
        };
        if (!held.page) {
            T entity = readStoredEntity<T>(id, true);
            // Whatever the read left in the cache serves the segment's next ids.
            held.page = pageCache_->peekSegment(entry.segmentOffset);
            if (held.page) holdEntry();
            return entity;
        }
        holdEntry();
    }
    uint64_t slot = 0;
    if (!slotInSegment(*held.page, id, slot)) return emptyEntity<T>();
    const uint8_t* bytes = held.page->slot(slot);
    if (bytes == nullptr) {
        // A page the pool dropped while the cache is full: the walk reads
        // the segment for itself.
        if (std::shared_ptr<const CachedSegment> walk = walkSegment(held.offset, slot)) {
            held.page = std::move(walk);
            if (slotInSegment(*held.page, id, slot)) bytes = held.page->slot(slot);
            if (bytes == nullptr) return emptyEntity<T>();
        }
    }
    const CachedSegment& segment = *held.page;
    if (bytes == nullptr) {
        // A page the pool dropped: a walk goes on through the whole segment.
        T entity = readDescriptorOpen() ? readThroughSegment<T>(held.offset, id, held.firstId, true) : loadFromDisk<T>(id);
        held.page = pageCache_->peekSegment(held.offset);
        if (!held.page) held.lastId = -1;
        checkRecordId(kindOf<T>(), held.offset, entity.getId(), id);
        if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
        return entity;
    }
    segment.touch(slot);
    // A walk in id order reads the slots a few ids on next: ask for them
    // now, while this one is decoded.
    if (const uint8_t* next = segment.slot(slot + 4)) {
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
    }
    T entity = decodeSlot<T>(reinterpret_cast<const char*>(bytes));
    checkRecordId(kindOf<T>(), held.offset, entity.getId(), id);
    if (entity.getId() == 0 || !entity.isActive()) return emptyEntity<T>();
    return entity;
}

template <class T>
T RecordReader::readThroughSegment(uint64_t offset, int64_t id, int64_t indexedStart, bool whole) const {
    const uint64_t generation = cacheGeneration_.load();
    if (const uint8_t* bytes = mappedSegmentBytes(offset)) {
        // The file's pages are the image: the pool keeps an entry over them,
        // no copy.
        T entity = decodeFromImage<T>(bytes, L::SEGMENT_SIZE, id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(bytes) + 24);
        pageCache_->putMapped(offset, std::shared_ptr<const uint8_t>(mapping_, bytes),
                              id >= startId ? static_cast<uint64_t>(id - startId) : 0);
        if (cacheGeneration_.load() != generation) pageCache_->invalidate(offset);
        return entity;
    }
    if (pageCache_->getCapacity() == 0) {
        // Nothing is kept: read and checked in the thread's scratch buffer,
        // which stays hot.
        PageBytes& buffer = scratchSegment();
        if (!readSegmentImage(offset, buffer)) return loadFromDisk<T>(id);  // a short last segment
        return decodeFromImage<T>(buffer.data(), buffer.size(), id);
    }
    // The checksum covers the whole slot area, so only a segment whose slots
    // passed it since they were last written may be read a page at a time;
    // and only once the cache is full: while the segment fits, its image
    // serves later reads nearby from contiguous memory.
    if (!whole && !segmentTracker_->needsSlotCheck(offset) && !pageCache_->roomForSegment()) {
        const std::shared_ptr<const CachedSegment> segment = pageCache_->peekSegment(offset);
        const int64_t startId = segment ? segment->startId : indexedStart;
        uint64_t slot = 0;
        if (id >= startId && (slot = static_cast<uint64_t>(id - startId)) < L::SLOTS_PER_SEGMENT) {
            const auto k = static_cast<uint32_t>(slot / PAGE_SLOTS);
            uint8_t* page = scratchPage();
            const int64_t at = static_cast<int64_t>(offset + L::SEGMENT_HEADER_SIZE + uint64_t{k} * PAGE_SIZE);
            if (preadBytes(page, PAGE_SIZE, at) == static_cast<int64_t>(PAGE_SIZE)) {
                T entity = decodeSlot<T>(reinterpret_cast<const char*>(page) + (slot % PAGE_SLOTS) * L::SLOT_SIZE);
                // A save or clear that began after the read started may have
                // dropped this segment already; the page may predate its writes.
                if (pageCache_->putPage(offset, startId, k, page) && cacheGeneration_.load() != generation)
                    pageCache_->invalidate(offset);
                return entity;
            }
        }
    }
    T entity;
    if (pageCache_->roomForSegment()) {
        // Read straight into the image the cache keeps; a copy from a
        // scratch buffer costs a good part of the read.
        std::shared_ptr<uint8_t> image = pageCache_->newImage();
        // A short last segment: its slots are still read one by one.
        if (!readSegmentImage(offset, image.get())) return loadFromDisk<T>(id);
        entity = decodeFromImage<T>(image.get(), L::SEGMENT_SIZE, id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.get()) + 24);
        pageCache_->putImage(offset, std::move(image), id >= startId ? static_cast<uint64_t>(id - startId) : 0);
    } else {
        PageBytes& image = scratchSegment();
        if (!readSegmentImage(offset, image)) return loadFromDisk<T>(id);
        entity = decodeFromImage<T>(image.data(), image.size(), id);
        const int64_t startId = utils::loadLE<int64_t>(reinterpret_cast<const char*>(image.data()) + 24);
        pageCache_->putSegment(offset, image.data(), id >= startId ? static_cast<uint64_t>(id - startId) : 0, whole);
    }
    if (cacheGeneration_.load() != generation) pageCache_->invalidate(offset);
    return entity;
}

bool RecordReader::readSegmentImage(uint64_t offset, PageBytes& buffer) const {
    buffer.resize(L::SEGMENT_SIZE);
    return readSegmentImage(offset, buffer.data());
}

bool RecordReader::readSegmentImage(uint64_t offset, uint8_t* buffer) const {
    // A mismatch may be a read that overlapped a save's writes: read again
    // before calling the segment damaged.
    for (int attempt = 0;; ++attempt) {
        const int64_t got = preadBytes(buffer, L::SEGMENT_SIZE, static_cast<int64_t>(offset));
        if (got != static_cast<int64_t>(L::SEGMENT_SIZE)) return false;
        if (!segmentTracker_->needsSlotCheck(offset)) return true;
        if (segmentTracker_->checkSlotArea(offset, buffer + L::SEGMENT_HEADER_SIZE)) return true;
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
    }
}

void RecordReader::verifySegmentImage(char* image, uint64_t offset) const {
    for (int attempt = 0; segmentTracker_->needsSlotCheck(offset) &&
                          !segmentTracker_->checkSlotArea(offset, reinterpret_cast<const uint8_t*>(image) +
                                                                      L::SEGMENT_HEADER_SIZE);
         ++attempt) {
        if (attempt == 2) segmentTracker_->throwChecksumMismatch(offset);
        const int64_t again = preadBytes(image, L::SEGMENT_SIZE, static_cast<int64_t>(offset));
        if (again != static_cast<int64_t>(L::SEGMENT_SIZE)) segmentTracker_->throwChecksumMismatch(offset);
    }
}

void RecordReader::checkRecordId(uint32_t kind, uint64_t offset, int64_t stored, int64_t id) const {
    // A slot holds its own id's record or nothing (never written).
    if (stored == 0 || stored == id) return;
    segmentTracker_->throwSegmentCorruption(offset, std::string("the slot of ") + entityKindName(kind) + " id " +
                                                        std::to_string(id) + " holds the record of id " +
                                                        std::to_string(stored) + ".");
}

void RecordReader::checkChainWhole(uint32_t kind, int64_t id) const {
    segmentTracker_->checkSegmentIds(kind);
    const uint64_t damage = segmentTracker_->getChainDamage(kind);
    if (damage == 0) return;
    throw std::runtime_error(std::string("The ") + entityKindName(kind) + " segment chain is damaged at offset " +
                             std::to_string(damage) + ", so the " + entityKindName(kind) + " with id " +
                             std::to_string(id) + " cannot be read.");
}

template <class T>
std::optional<T> RecordReader::readEntityFromDisk(int64_t fileOffset) const {
    // Only positional reads: the shared file stream is never positioned here,
    // so concurrent readers cannot disturb each other or the stream's users.
    if (!readDescriptorOpen() || fileOffset < 0) return std::nullopt;
    char slot[L::SLOT_SIZE];
    if (storageIO_->readAt(static_cast<uint64_t>(fileOffset), slot, sizeof slot) < sizeof slot) return std::nullopt;
    T entity = decodeSlot<T>(slot);
    if (!entity.isActive()) return std::nullopt;
    return entity;
}

template <class T>
std::optional<T> RecordReader::findAndReadEntity(int64_t id) const {
    const uint64_t offset = segmentIndexManager_->findSegmentForId(kindOf<T>(), id);
    if (offset == 0) {
        checkChainWhole(kindOf<T>(), id);
        return std::nullopt;
    }
    const SegmentHeader header = segmentTracker_->getSegmentHeader(offset);
    const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(header.startId);
    if (slot >= header.boundedUsedSlots()) return std::nullopt;
    std::optional<T> entity;
    if (const uint8_t* bytes = readDescriptorOpen() ? mappedSegmentBytes(offset) : nullptr) {
        T found = decodeSlot<T>(reinterpret_cast<const char*>(bytes) + slotOffset(0, slot));
        if (found.isActive()) entity = std::move(found);
    } else {
        if (readDescriptorOpen()) segmentTracker_->verifySlotArea(offset);
        entity = readEntityFromDisk<T>(static_cast<int64_t>(slotOffset(offset, slot)));
    }
    if (entity) checkRecordId(kindOf<T>(), offset, entity->getId(), id);
    return entity;
}

template <class T>
T RecordReader::loadFromDisk(int64_t id) const {
    std::optional<T> entity = findAndReadEntity<T>(id);
    return entity ? std::move(*entity) : emptyEntity<T>();
}

void RecordReader::prefetchSlots(uint32_t kind, const int64_t* ids, size_t count) const {
    // Only a hint: nothing is decoded, so no checksum is due for these bytes.
    if (!mapping_) return;
    for (size_t i = 0; i < count; ++i) {
        SegmentIndexManager::SegmentIndex placed;
        if (!segmentIndexManager_->findSegmentEntryForId(kind, ids[i], placed) || ids[i] < placed.startId)
            continue;
        const uint64_t slot = static_cast<uint64_t>(ids[i] - placed.startId);
        if (slot >= L::SLOTS_PER_SEGMENT) continue;
        const uint8_t* bytes = mapping_->view(placed.segmentOffset, L::SEGMENT_SIZE);
        if (bytes == nullptr) continue;
        const uint8_t* at = bytes + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE;
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
    }
}

template <class T>
std::vector<T> RecordReader::readEntitiesFromSegment(uint64_t segmentOffset, int64_t startId, int64_t endId,
                                                    uint64_t limit) const {
    if (segmentOffset == 0 || limit == 0) return {};
    const SegmentHeader header = segmentTracker_->getSegmentHeader(segmentOffset);
    int64_t first = 0;
    int64_t last = 0;
    if (!header.idOverlap(startId, endId, first, last)) return {};

    std::vector<T> result;
    const uint64_t length = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
    result.reserve(std::min(limit, length));
    if (!readDescriptorOpen()) return result;
    const uint64_t firstSlot = static_cast<uint64_t>(first) - static_cast<uint64_t>(header.startId);
    const uint8_t* slots = mappedSegmentBytes(segmentOffset);
    uint64_t whole = length;
    if (slots != nullptr) {
        slots += slotOffset(0, firstSlot);
    } else {
        segmentTracker_->verifySlotArea(segmentOffset);
        // The overlap's slots in one read; a slot cut off by the end of the
        // file is not read whole and gives no record.
        PageBytes& buffer = scratchSegment();
        buffer.resize(L::SEGMENT_SIZE);
        const int64_t got = preadBytes(buffer.data(), length * L::SLOT_SIZE,
                                       static_cast<int64_t>(slotOffset(segmentOffset, firstSlot)));
        whole = got > 0 ? static_cast<uint64_t>(got) / L::SLOT_SIZE : 0;
        slots = buffer.data();
    }
    for (uint64_t k = 0; k < std::min(whole, length); ++k) {
        T entity = decodeSlot<T>(reinterpret_cast<const char*>(slots) + k * L::SLOT_SIZE);
        const int64_t id = first + static_cast<int64_t>(k);
        checkRecordId(kindOf<T>(), segmentOffset, entity.getId(), id);
        if (!entity.isActive()) continue;
        result.push_back(std::move(entity));
        if (result.size() >= limit) break;
    }
    return result;
}

// --- Instances ----------------------------------------------------------------

#define QAV_RECORD_READER_INSTANTIATE(T)                                                                          \
    template uint64_t RecordReader::findSegmentForEntityId<T>(int64_t) const;                                     \
    template T RecordReader::readStoredEntity<T>(int64_t, bool) const;                                            \
    template T RecordReader::readStoredEntityHeld<T>(int64_t, HeldSegment&) const;                                \
    template std::optional<T> RecordReader::readEntityFromDisk<T>(int64_t) const;                                 \
    template std::optional<T> RecordReader::findAndReadEntity<T>(int64_t) const;                                  \
    template T RecordReader::loadFromDisk<T>(int64_t) const;                                                      \
    template std::vector<T> RecordReader::readEntitiesFromSegment<T>(uint64_t, int64_t, int64_t, uint64_t) const;

QAV_RECORD_READER_INSTANTIATE(Node)
QAV_RECORD_READER_INSTANTIATE(Edge)
QAV_RECORD_READER_INSTANTIATE(Property)
QAV_RECORD_READER_INSTANTIATE(Blob)
QAV_RECORD_READER_INSTANTIATE(Index)
QAV_RECORD_READER_INSTANTIATE(State)

#undef QAV_RECORD_READER_INSTANTIATE

// The slot images pass through the stored reads alone.
template PropertySlotImage RecordReader::readStoredEntity<PropertySlotImage>(int64_t, bool) const;
template PropertySlotImage RecordReader::readStoredEntityHeld<PropertySlotImage>(int64_t, HeldSegment&) const;
template NodeCountImage RecordReader::readStoredEntityHeld<NodeCountImage>(int64_t, HeldSegment&) const;
template EdgeCountImage RecordReader::readStoredEntityHeld<EdgeCountImage>(int64_t, HeldSegment&) const;

}  // namespace graph::storage
