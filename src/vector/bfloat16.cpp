/*
 * Converts whole vectors to and from the 16-bit stored form, component by component; 0.1f comes
 * back as 0.099609375, its low bits dropped.
 */
#include "vector/bfloat16.hpp"

namespace graph::vector {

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
