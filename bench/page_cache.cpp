// Random entity reads by id: through the segment index and the page cache,
// warm (every segment cached) and cold (most lookups miss and read the whole
// segment), against one raw pread of the slot as the floor.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binary_io.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/pager/page_buffer_pool.hpp"

namespace {

using namespace graph::storage;
namespace L = DatabaseFileLayout;

// The benchmark's fixed data set: the file layout, the loop over segment images and the warm
// pool's size all derive from this count.
constexpr uint32_t kSegments = 256;  // 33.6 MB of node segments
// Ids run from 1 to kIds without gaps, so a uniform draw over that range always names a slot that
// was written.
constexpr int64_t kIds = int64_t{kSegments} * L::SLOTS_PER_SEGMENT;
constexpr uint32_t kNodeKind = 0;

// Segments lie back to back after the file header. k is widened to 64 bits before the
// multiplication, so the product is not computed in 32 bits.
uint64_t segmentOffset(uint32_t k) { return L::FILE_HEADER_SIZE + uint64_t{k} * L::SEGMENT_SIZE; }

// Ids start at 1 but slots count from 0, hence the subtraction; an id of 0 or less is not valid
// here. Id SLOTS_PER_SEGMENT + 1 gives index SLOTS_PER_SEGMENT, which is segment 1, slot 0.
uint64_t slotOffset(int64_t id) {
    const uint64_t index = static_cast<uint64_t>(id - 1);
    return segmentOffset(static_cast<uint32_t>(index / L::SLOTS_PER_SEGMENT)) + L::SEGMENT_HEADER_SIZE +
           (index % L::SLOTS_PER_SEGMENT) * L::SLOT_SIZE;
}

// A database file of full node segments written with raw pwrites of segment
// images; each slot starts with its id. Removed when the program ends.
class BenchFile {
public:
    BenchFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qav_bench_page_cache_XXXXXX").string();
        // mkstemp writes the chosen name over the X's in place, so the path may only be copied
        // from pattern after this call.
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) throw std::runtime_error("Cannot create the benchmark file.");
        path_ = pattern;

        FileHeader fileHeader;
        fileHeader.chainHeads[kNodeKind] = segmentOffset(0);
        fileHeader.maxIds[kNodeKind] = kIds;
        char headerBytes[L::FILE_HEADER_SIZE];
        fileHeader.writeTo(headerBytes);
        writeAll(headerBytes, sizeof headerBytes, 0);

        std::vector<char> image(L::SEGMENT_SIZE);
        std::vector<SegmentIndexManager::SegmentIndex> list;
        for (uint32_t k = 0; k < kSegments; ++k) {
            // The buffer is reused for every segment; clearing it keeps bytes of the previous
            // image out of this one.
            std::fill(image.begin(), image.end(), 0);
            SegmentHeader h;
            h.segmentOffset = segmentOffset(k);
            // Neighbours are linked in both directions, with 0 for none at either end. No segment
            // can start at offset 0, because the file header is there.
            h.prevSegmentOffset = k == 0 ? 0 : segmentOffset(k - 1);
            h.nextSegmentOffset = k + 1 == kSegments ? 0 : segmentOffset(k + 1);
            h.startId = 1 + int64_t{k} * L::SLOTS_PER_SEGMENT;
            h.capacity = L::SLOTS_PER_SEGMENT;
            h.usedSlots = L::SLOTS_PER_SEGMENT;
            h.dataType = kNodeKind;
            h.bitmapSize = L::BITMAP_BYTES;
            std::memset(h.activityBitmap, 0xFF, sizeof h.activityBitmap);
            h.writeTo(image.data());
            for (uint32_t s = 0; s < L::SLOTS_PER_SEGMENT; ++s) {
                // The stored id is what the benchmarks compare after each read, so a wrong offset
                // shows up as a wrong id.
                graph::utils::storeLE<int64_t>(image.data() + L::SEGMENT_HEADER_SIZE + s * L::SLOT_SIZE, h.startId + s);
            }
            writeAll(image.data(), image.size(), segmentOffset(k));
            // Both ends of the range are inclusive: segment 0 covers ids 1 to SLOTS_PER_SEGMENT,
            // and segment 1 begins at the next id.
            list.push_back({h.startId, h.startId + L::SLOTS_PER_SEGMENT - 1, h.segmentOffset});
        }
        ::fsync(fd_);
        index_ = std::make_shared<SegmentIndexManager>(nullptr);
        index_->setSegmentIndex(kNodeKind, std::move(list));
    }
    ~BenchFile() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }

    int fd() const { return fd_; }
    const SegmentIndexManager& index() const { return *index_; }

    // Reads one whole segment, header included, so slot offsets in the result must skip
    // SEGMENT_HEADER_SIZE. An error or a partial read throws.
    PageBytes readSegment(uint64_t offset) const {
        PageBytes bytes(L::SEGMENT_SIZE);
        if (::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("Short segment read in the benchmark.");
        }
        return bytes;
    }

private:
    void writeAll(const void* data, size_t size, uint64_t offset) const {
        if (::pwrite(fd_, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
            throw std::runtime_error("Cannot write the benchmark file.");
        }
    }

    int fd_ = -1;
    std::string path_;
    std::shared_ptr<SegmentIndexManager> index_;
};

// Built on the first call and shared by all benchmarks and their threads; initialisation of a
// local static is thread-safe, so concurrent first calls wait for one construction.
BenchFile& benchFile() {
    static BenchFile file;
    return file;
}

// The data manager's road: id -> segment -> cached page (or one read of the
// whole segment) -> the slot's bytes.
int64_t readThroughCache(PageBufferPool& pool, const BenchFile& file, int64_t id, char* slot) {
    const uint64_t offset = file.index().findSegmentForId(kNodeKind, id);
    const uint64_t index = static_cast<uint64_t>(id - 1) % L::SLOTS_PER_SEGMENT;
    // Holding the shared pointer through the copy keeps the segment object alive even if the pool
    // drops it meanwhile.
    const std::shared_ptr<const CachedSegment> segment = pool.getSegment(offset, index);
    // A missing segment and a segment that yields no slot pointer both take the file path below.
    if (const uint8_t* cached = segment ? segment->slot(index) : nullptr) {
        std::memcpy(slot, cached, L::SLOT_SIZE);
    } else {
        PageBytes bytes = file.readSegment(offset);
        std::memcpy(slot, bytes.data() + L::SEGMENT_HEADER_SIZE + index * L::SLOT_SIZE, L::SLOT_SIZE);
        pool.putSegment(offset, bytes.data(), index);
    }
    return graph::utils::loadLE<int64_t>(slot);
}

void checkId(benchmark::State& state, int64_t got, int64_t want) {
    if (got != want) state.SkipWithError("A read returned the wrong slot.");
}

void BM_RawPreadSlot(benchmark::State& state) {
    const BenchFile& file = benchFile();
    // The seed is fixed but differs by thread, so runs repeat the same ids while threads do not
    // all walk the same sequence.
    std::mt19937_64 rng(42 + state.thread_index());
    std::uniform_int_distribution<int64_t> ids(1, kIds);
    char slot[L::SLOT_SIZE];
    for (auto _ : state) {
        const int64_t id = ids(rng);
        // The comparison is unsigned, so a result of -1 becomes a huge value and also counts as a
        // failure.
        if (::pread(file.fd(), slot, sizeof slot, static_cast<off_t>(slotOffset(id))) != sizeof slot) {
            state.SkipWithError("Short slot read.");
            break;
        }
        checkId(state, graph::utils::loadLE<int64_t>(slot), id);
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPreadSlot)->ThreadRange(1, 4)->UseRealTime();

void BM_PageCacheWarm(benchmark::State& state) {
    const BenchFile& file = benchFile();
    // Static, so the pool outlives a single run and serves every thread count. Its capacity is
    // twice the size of all segments, to leave room for them all.
    static PageBufferPool pool(uint64_t{kSegments} * L::SEGMENT_SIZE * 2);
    // Only thread 0 fills the pool. The threads meet at a barrier on entering the timed loop, so
    // the fill is finished before any measured read and is not timed.
    if (state.thread_index() == 0 && pool.size() < kSegments) {
        for (uint32_t k = 0; k < kSegments; ++k) pool.putSegment(segmentOffset(k), file.readSegment(segmentOffset(k)).data(), 0);
    }
    std::mt19937_64 rng(7 + state.thread_index());
    std::uniform_int_distribution<int64_t> ids(1, kIds);
    char slot[L::SLOT_SIZE];
    for (auto _ : state) {
        const int64_t id = ids(rng);
        checkId(state, readThroughCache(pool, file, id, slot), id);
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheWarm)->ThreadRange(1, 4)->UseRealTime();

// A pool of 8 segments' worth over 256 segments: most reads miss.
void BM_PageCacheCold(benchmark::State& state) {
    const BenchFile& file = benchFile();
    // Shared by all threads and kept between runs. With eight of 256 segments held, a uniform draw
    // would hit about 8 / 256, or 3%, of the time.
    static PageBufferPool pool(8 * L::SEGMENT_SIZE);
    // The pool's counters carry on from earlier runs, so the starting values are subtracted later
    // to get this run's share.
    const uint64_t hitsBefore = pool.getHits();
    const uint64_t missesBefore = pool.getMisses();
    std::mt19937_64 rng(9 + state.thread_index());
    std::uniform_int_distribution<int64_t> ids(1, kIds);
    char slot[L::SLOT_SIZE];
    for (auto _ : state) {
        const int64_t id = ids(rng);
        checkId(state, readThroughCache(pool, file, id, slot), id);
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(state.iterations());
    // Counters from different threads are added together, so one thread reports the rate for the
    // whole pool. For example, 3 hits and 97 misses give 0.03; with no lookups the rate is 0
    // rather than a division by zero.
    if (state.thread_index() == 0) {
        const double hits = static_cast<double>(pool.getHits() - hitsBefore);
        const double misses = static_cast<double>(pool.getMisses() - missesBefore);
        state.counters["hit_rate"] = hits + misses > 0 ? hits / (hits + misses) : 0.0;
    }
}
BENCHMARK(BM_PageCacheCold)->ThreadRange(1, 4)->UseRealTime();

} // namespace
