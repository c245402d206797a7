#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

namespace graph::test {

// "07 00 2A" -> the three bytes: expected record images are written by hand
// in the tests, never produced by the encoder under test.
inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <class T>
std::string encode(const T& record) {
    std::ostringstream os;
    record.serialize(os);
    return os.str();
}

// A slot image in a heap block of exactly 256 bytes, so that a reader going
// past it shows under the address sanitizer. Longer input is cut.
inline std::unique_ptr<char[]> slotOf(const std::string& record) {
    auto slot = std::make_unique<char[]>(256);
    std::fill(slot.get(), slot.get() + 256, '\0');
    std::copy(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(record.size(), 256)),
              slot.get());
    return slot;
}

}  // namespace graph::test
