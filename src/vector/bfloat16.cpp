#include "vector/bfloat16.hpp"

#include <bit>

namespace graph::vector {

BFloat16::BFloat16(float value) : bits(static_cast<uint16_t>(std::bit_cast<uint32_t>(value) >> 16)) {}

BFloat16 BFloat16::fromBits(uint16_t bits) {
    BFloat16 b;
    b.bits = bits;
    return b;
}

float BFloat16::toFloat() const { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

std::vector<BFloat16> toBFloat16(const std::vector<float>& values) {
    std::vector<BFloat16> out;
    out.reserve(values.size());
    for (float v : values) out.emplace_back(v);
    return out;
}

std::vector<float> toFloat(const std::vector<BFloat16>& values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (BFloat16 v : values) out.push_back(v.toFloat());
    return out;
}

} // namespace graph::vector
