#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace graph::vector {

// The stored form of one vector component: the upper half of the float's
// bit pattern (sign, exponent, seven mantissa bits). Narrowing truncates
// toward zero; widening is exact.
struct BFloat16 {
    uint16_t bits = 0;

    BFloat16() = default;
    explicit BFloat16(float value) : bits(static_cast<uint16_t>(std::bit_cast<uint32_t>(value) >> 16)) {}
    static BFloat16 fromBits(uint16_t bits) {
        BFloat16 b;
        b.bits = bits;
        return b;
    }

    // Inline: graph walks widen every component they read.
    float toFloat() const { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }
};

std::vector<BFloat16> toBFloat16(const std::vector<float>& values);
std::vector<float> toFloat(const std::vector<BFloat16>& values);

} // namespace graph::vector
