// Feeds arbitrary bytes to every record reader and to the inflater. Readers
// may refuse input only with std::runtime_error; anything else (a crash, a
// sanitizer report, another exception type, a huge allocation) is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/blob.hpp"
#include "core/checksum.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"

namespace {

constexpr size_t kSlotSize = 256;

template <class T>
std::string encode(const T& record) {
    std::ostringstream os;
    record.serialize(os);
    return os.str();
}

// A record that was read must encode, and its encoding must read back to a
// record with the same encoding.
template <class T>
void checkStable(const T& record) {
    const std::string once = encode(record);
    std::istringstream is(once);
    const std::string twice = encode(T::deserialize(is));
    if (once != twice) {
        std::abort();
    }
}

// Map iteration order may differ between equal maps, so only the size of the
// encoding is stable for property records.
void checkStableSize(const graph::Property& record) {
    const std::string once = encode(record);
    std::istringstream is(once);
    if (encode(graph::Property::deserialize(is)).size() != once.size()) {
        std::abort();
    }
}

template <class T, class Check>
void readRecord(const char* slot, const std::string& raw, Check check) {
    try {
        check(T::deserializeFromBuffer(slot));
    } catch (const std::runtime_error&) {
    }
    try {
        std::istringstream is(raw);
        check(T::deserialize(is));
    } catch (const std::runtime_error&) {
    }
}

void inflate(const std::string& raw) {
    // The declared size drives no allocation: try a tight and a huge one.
    for (uint32_t expected : {static_cast<uint32_t>(raw.size()), std::numeric_limits<uint32_t>::max()}) {
        try {
            const std::string out = graph::utils::zlibDecompress(raw, expected);
            if (out.size() > expected) {
                std::abort();
            }
        } catch (const std::runtime_error&) {
        }
    }
    if (graph::utils::zlibDecompress(graph::utils::zlibCompress(raw), static_cast<uint32_t>(raw.size())) != raw) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The slot lives in its own heap block of exactly 256 bytes so that any
    // read past it is an address-sanitizer report.
    char* slot = static_cast<char*>(std::calloc(kSlotSize, 1));
    std::memcpy(slot, data, size < kSlotSize ? size : kSlotSize);
    const std::string raw(reinterpret_cast<const char*>(data), size);

    readRecord<graph::Node>(slot, raw, [](const graph::Node& n) { checkStable(n); });
    readRecord<graph::Edge>(slot, raw, [](const graph::Edge& e) { checkStable(e); });
    readRecord<graph::Blob>(slot, raw, [](const graph::Blob& b) {
        checkStable(b);
        try {
            (void)b.getDataAsString();
        } catch (const std::runtime_error&) {
        }
    });
    readRecord<graph::State>(slot, raw, [](const graph::State& s) {
        checkStable(s);
        if (s.getKey().size() > graph::State::MAX_KEY_LENGTH) {
            std::abort();
        }
    });
    readRecord<graph::Property>(slot, raw, [](const graph::Property& p) { checkStableSize(p); });
    inflate(raw);

    std::free(slot);
    return 0;
}
