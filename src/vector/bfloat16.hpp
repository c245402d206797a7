#pragma once

#include <cstdint>
#include <vector>

namespace graph::vector {

// The stored form of one vector component: the upper half of the float's
// bit pattern (sign, exponent, seven mantissa bits). Narrowing truncates
// toward zero; widening is exact.
struct BFloat16 {
    uint16_t bits = 0;

    BFloat16() = default;
    explicit BFloat16(float value);
    static BFloat16 fromBits(uint16_t bits);

    float toFloat() const;
};

std::vector<BFloat16> toBFloat16(const std::vector<float>& values);
std::vector<float> toFloat(const std::vector<BFloat16>& values);

} // namespace graph::vector
