#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace graph::debug {

// The process-wide accumulator of named timings. Off until someone enables
// it; while off, addDuration costs one atomic load.
class PerfTrace {
public:
    struct Entry {
        uint64_t totalNs = 0;
        uint64_t count = 0;
    };

    static void setEnabled(bool enabled);
    static bool isEnabled();
    // Drops every entry.
    static void reset();
    // Hands every entry over and leaves the tracer empty, in one step.
    static std::unordered_map<std::string, Entry> snapshotAndReset();
    // Adds the nanoseconds and one call to the entry of the name while
    // tracing is enabled; an empty name records nothing.
    static void addDuration(std::string_view name, uint64_t nanoseconds);
};

}  // namespace graph::debug
