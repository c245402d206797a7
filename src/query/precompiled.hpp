#pragma once

// The precompiled headers of the query side and the layers above it (see
// core/precompiled.hpp).

#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/query_context.hpp"
#include "storage/graph/precompiled.hpp"
