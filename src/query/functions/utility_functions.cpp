// timestamp and randomUUID.
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;

PropertyValue timestampFn(const Args&, const EvaluationContext&) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return PropertyValue(static_cast<int64_t>(nanos / 1'000'000));
}

// One engine per thread. Its whole state is seeded from the random device:
// a single 32-bit seed would allow only 2^32 streams, and threads or
// processes would soon repeat each other's identifiers.
struct UuidState {
    std::mt19937 engine;
    bool seeded = false;
};

PropertyValue randomUUIDFn(const Args&, const EvaluationContext&) {
    thread_local UuidState state;
    if (!state.seeded) {
        std::random_device device("default");
        std::array<std::uint32_t, std::mt19937::state_size> words;
        for (auto& w : words) w = device();
        std::seed_seq seeds(words.begin(), words.end());
        state.engine.seed(seeds);
        state.seeded = true;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string uuid(36, '-');
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (i == 14) {
            uuid[i] = '4';
        } else if (i == 19) {
            uuid[i] = kHex[8 + (state.engine() >> 30)];  // variant bits 10
        } else {
            uuid[i] = kHex[state.engine() >> 28];
        }
    }
    return PropertyValue(std::move(uuid));
}

}  // namespace

void registerUtilityFunctions(FunctionRegistry& registry) {
    add(registry, "timestamp", 0, 0, timestampFn);
    add(registry, "randomUUID", 0, 0, randomUUIDFn);
}

}  // namespace graph::query::expressions
