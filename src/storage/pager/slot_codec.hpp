#pragma once

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "storage/file/database_file_layout.hpp"
#include "storage/file/fixed_size_serializer.hpp"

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

// A put area over a caller's fixed buffer. Bytes past its end are counted,
// not stored, so an oversized record is reported with its true size.
class SlotWriteBuffer : public std::streambuf {
public:
    void reset(char* dest, size_t size) {
        setp(dest, dest + size);
        overflow_ = 0;
    }
    size_t written() const { return static_cast<size_t>(pptr() - pbase()) + overflow_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++overflow_;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize take = std::min<std::streamsize>(n, epptr() - pptr());
        if (take > 0) {
            std::memcpy(pptr(), s, static_cast<size_t>(take));
            pbump(static_cast<int>(take));
        }
        overflow_ += static_cast<size_t>(n - take);
        return n;
    }

private:
    size_t overflow_ = 0;
};

// Writes the entity's slot image (record and zero padding) to dest, which
// must hold one slot. The stream is made once per thread: building one per
// slot cost more than encoding the record. A record longer than a slot
// throws, with dest holding part of it.
template <class T>
void encodeSlot(const T& entity, char* dest) {
    struct Writer {
        SlotWriteBuffer buffer;
        std::ostream out{&buffer};
    };
    constexpr size_t size = DatabaseFileLayout::SLOT_SIZE;
    // Fixed records are stored straight: the stream's set-up per slot
    // costs more than the record.
    if constexpr (requires { entity.serializeToBuffer(dest); }) {
        static_assert(T::SERIALIZED_SIZE <= size);
        entity.serializeToBuffer(dest);
        std::memset(dest + T::SERIALIZED_SIZE, 0, size - T::SERIALIZED_SIZE);
        return;
    }
    thread_local Writer writer;
    writer.buffer.reset(dest, size);
    writer.out.clear();
    entity.serialize(writer.out);
    const size_t written = writer.buffer.written();
    if (written > size) utils::FixedSizeSerializer::throwTooLarge(written, size);
    std::memset(dest + written, 0, size - written);
}

}  // namespace graph::storage::slot_codec
