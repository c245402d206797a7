#pragma once

// Compiled once for the library's query side and the layers above it (see
// src/CMakeLists.txt): the standard headers and engine headers that most of
// those files include. Every file still includes what it uses; this only
// spares each object parsing the same headers again.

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
#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"
