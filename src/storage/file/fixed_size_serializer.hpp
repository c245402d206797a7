#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace graph::utils {

// One entity turned into a zero-padded image of a fixed size: the record as
// the entity's own serialize() writes it, then zero bytes. This is the form
// of every slot of the database file (256 bytes).
struct FixedSizeSerializer {
    // The image as exactly fixedSize bytes. A record longer than fixedSize is
    // refused with std::runtime_error.
    template <typename T>
    static std::vector<uint8_t> serializeToBuffer(const T& entity, uint64_t fixedSize) {
        std::ostringstream os(std::ios::out | std::ios::binary);
        serializeWithFixedSize(os, entity, fixedSize);
        const std::string bytes = std::move(os).str();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    // Writes the record to os and pads it with zeros to fixedSize bytes.
    // A longer record throws; what was written stays in os, so callers write
    // into a fresh stream.
    template <typename T>
    static void serializeWithFixedSize(std::ostream& os, const T& entity, uint64_t fixedSize) {
        const std::streamoff before = os.tellp();
        entity.serialize(os);
        const std::streamoff written = os.tellp() - before;
        if (written > static_cast<std::streamoff>(fixedSize)) {
            throwTooLarge(static_cast<uint64_t>(written), fixedSize);
        }
        static constexpr char zeros[256] = {};
        for (uint64_t left = fixedSize - static_cast<uint64_t>(written); left > 0;) {
            const uint64_t step = left < sizeof zeros ? left : sizeof zeros;
            os.write(zeros, static_cast<std::streamsize>(step));
            left -= step;
        }
    }

    [[noreturn]] static void throwTooLarge(uint64_t size, uint64_t fixedSize) {
        throw std::runtime_error("Object serialized size (" + std::to_string(size) +
                                 ") exceeds allocated fixed size (" + std::to_string(fixedSize) + ")");
    }
};

}  // namespace graph::utils
