#pragma once

// Compiled once for every test program (see tests/CMakeLists.txt): the test
// framework and the engine headers that most test files include. A test file
// still includes what it uses itself; this only spares each object parsing
// the same few hundred thousand lines again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "index/index_manager.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_result.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"
