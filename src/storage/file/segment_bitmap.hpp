#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/file/database_file_layout.hpp"

namespace graph::storage {

// One bit per segment of the file, found by the segment's place in the grid
// of segments: a few kilobytes where a set of offsets took tens of bytes a
// segment, and a test that reads one word.
//
// The bits are read and written atomically, so that holders of the owner's
// shared lock may test and set them side by side. The room for bits changes
// only under the owner's exclusive lock (reserve, clearAll); set reports a
// segment past the room instead of making room.
class SegmentBitmap {
public:
    SegmentBitmap() = default;
    SegmentBitmap(const SegmentBitmap&) = delete;
    SegmentBitmap& operator=(const SegmentBitmap&) = delete;

    // False for an offset off the grid or past the room.
    bool test(uint64_t offset) const {
        uint64_t word = 0;
        uint64_t bit = 0;
        return locate(offset, word, bit) && (words_[word].load(std::memory_order_acquire) & bit) != 0;
    }
    // False, and nothing set, for an offset off the grid or past the room.
    bool set(uint64_t offset) {
        uint64_t word = 0;
        uint64_t bit = 0;
        if (!locate(offset, word, bit)) return false;
        words_[word].fetch_or(bit, std::memory_order_acq_rel);
        return true;
    }
    void clear(uint64_t offset) {
        uint64_t word = 0;
        uint64_t bit = 0;
        if (locate(offset, word, bit)) words_[word].fetch_and(~bit, std::memory_order_acq_rel);
    }
    // Every bit clear (exclusive lock).
    void clearAll() {
        for (size_t i = 0; i < size_; ++i) words_[i].store(0, std::memory_order_relaxed);
    }
    // Room for the segment at offset and every one below it (exclusive
    // lock). An offset off the grid or beyond kMaxSegments gets none.
    void reserve(uint64_t offset);

private:
    // 2^32 segments: 512 TiB of file, half a gigabyte of bits.
    static constexpr uint64_t kMaxSegments = uint64_t{1} << 32;

    bool locate(uint64_t offset, uint64_t& word, uint64_t& bit) const {
        if (!DatabaseFileLayout::isSegmentBoundary(offset)) return false;
        const uint64_t ordinal = (offset - DatabaseFileLayout::FILE_HEADER_SIZE) / DatabaseFileLayout::SEGMENT_SIZE;
        word = ordinal / 64;
        bit = uint64_t{1} << (ordinal % 64);
        return word < size_;
    }

    std::unique_ptr<std::atomic<uint64_t>[]> words_;
    size_t size_ = 0;  // words
};

}  // namespace graph::storage
