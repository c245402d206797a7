#pragma once

#include <cstdlib>

namespace qav::test {

// A positive count from the environment, for the long runs of a test;
// anything else (unset, zero, not a number) gives the fallback.
inline int envCount(const char* name, int fallback) {
    if (const char* env = std::getenv(name)) {
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    return fallback;
}

}  // namespace qav::test
