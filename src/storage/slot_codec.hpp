#pragma once

#include <algorithm>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include "storage/database_file_layout.hpp"
#include "storage/fixed_size_serializer.hpp"

// The byte form of one entity in its 256-byte slot, shared by the readers
// and the writer of slot images.
namespace graph::storage::slot_codec {

// A read-only stream buffer over bytes that outlive the stream reading them,
// so a record is decoded in place without copying the slot.
class SlotReadBuffer : public std::streambuf {
public:
    SlotReadBuffer(const char* data, size_t size) {
        char* begin = const_cast<char*>(data);  // never written: no put area
        setg(begin, begin, begin + size);
    }
};

template <class T>
T decodeSlot(const char* slot) {
    // Records with a decoder bounded to the slot skip the stream's set-up,
    // which costs more than the decoding itself.
    if constexpr (requires { T::deserializeFromBuffer(slot); }) return T::deserializeFromBuffer(slot);
    SlotReadBuffer buffer(slot, DatabaseFileLayout::SLOT_SIZE);
    std::istream in(&buffer);
    return T::deserialize(in);
}

// Writes the entity's slot image (record and zero padding) to dest.
template <class T>
void encodeSlot(const T& entity, char* dest) {
    std::ostringstream os(std::ios::out | std::ios::binary);
    utils::FixedSizeSerializer::serializeWithFixedSize(os, entity, DatabaseFileLayout::SLOT_SIZE);
    const std::string image = std::move(os).str();
    std::memcpy(dest, image.data(), std::min<size_t>(image.size(), DatabaseFileLayout::SLOT_SIZE));
}

}  // namespace graph::storage::slot_codec
