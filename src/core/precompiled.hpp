#pragma once

// The headers most of the library's files include, compiled once for each
// part of it (see src/CMakeLists.txt). A file still includes what it uses;
// this only spares each object parsing the same headers again. Each layer's
// header adds its own to the one below.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
