#include "storage/file/segment_bitmap.hpp"

#include <algorithm>

namespace graph::storage {

void SegmentBitmap::reserve(uint64_t offset) {
    if (!DatabaseFileLayout::isSegmentBoundary(offset)) return;
    const uint64_t ordinal = (offset - DatabaseFileLayout::FILE_HEADER_SIZE) / DatabaseFileLayout::SEGMENT_SIZE;
    if (ordinal >= kMaxSegments) return;
    const uint64_t needed = ordinal / 64 + 1;
    if (needed <= size_) return;
    // Doubled, so that a file growing a segment at a time copies the bits
    // a logarithmic number of times.
    const size_t grown = static_cast<size_t>(std::max<uint64_t>(needed, 2 * static_cast<uint64_t>(size_)));
    auto words = std::make_unique<std::atomic<uint64_t>[]>(grown);
    for (size_t i = 0; i < grown; ++i) words[i].store(i < size_ ? words_[i].load(std::memory_order_relaxed) : 0);
    words_ = std::move(words);
    size_ = grown;
}

}  // namespace graph::storage
