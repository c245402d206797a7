#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace graph::utils {

// Little-endian fixed-width fields on byte streams. Every on-disk structure is
// written field by field through these, never as a memory image, so the file
// format does not depend on struct layout or padding.

template <typename T>
inline void writeLE(std::ostream& os, T value) {
    static_assert(std::is_trivially_copyable_v<T> && (std::is_integral_v<T> || std::is_floating_point_v<T>));
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
              std::conditional_t<sizeof(T) == 2, uint16_t,
              std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U bits;
    std::memcpy(&bits, &value, sizeof(T));
    char buf[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        buf[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    os.write(buf, sizeof(T));
}

// Reads a field; input that ends early is reported, never read past.
template <typename T>
inline T readLE(std::istream& is) {
    static_assert(std::is_trivially_copyable_v<T> && (std::is_integral_v<T> || std::is_floating_point_v<T>));
    static_assert(!std::is_same_v<T, bool>, "read a uint8_t and test it: not every byte is a valid bool");
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
              std::conditional_t<sizeof(T) == 2, uint16_t,
              std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    unsigned char buf[sizeof(T)];
    is.read(reinterpret_cast<char*>(buf), sizeof(T));
    if (is.gcount() != static_cast<std::streamsize>(sizeof(T))) {
        throw std::runtime_error("Unexpected end of data while reading a record.");
    }
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<U>(buf[i]) << (8 * i);
    }
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

// Little-endian fields in a raw buffer whose bounds the caller has checked.
template <typename T>
inline void storeLE(char* dst, T value) {
    using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
    static_assert(std::is_integral_v<T>);
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        dst[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
}

template <typename T>
inline T loadLE(const char* src) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
    U bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // One load instead of a byte at a time: record decoding runs this
        // for every field of every entity read.
        std::memcpy(&bits, src, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i) {
            bits |= static_cast<U>(static_cast<unsigned char>(src[i])) << (8 * i);
        }
    }
    return static_cast<T>(bits);
}

// Reads exactly n bytes. Memory grows with what was actually read, so a
// length field from a damaged file cannot force a huge allocation.
inline std::string readBytes(std::istream& is, uint64_t n) {
    std::string out;
    constexpr uint64_t kChunk = 64 * 1024;
    while (n > 0) {
        const uint64_t step = n < kChunk ? n : kChunk;
        const size_t old = out.size();
        out.resize(old + step);
        is.read(out.data() + old, static_cast<std::streamsize>(step));
        if (is.gcount() != static_cast<std::streamsize>(step)) {
            throw std::runtime_error("Unexpected end of data while reading a record.");
        }
        n -= step;
    }
    return out;
}

} // namespace graph::utils
