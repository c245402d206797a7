#pragma once

// The precompiled headers of the graph layer up to the indexes (see
// core/precompiled.hpp).

#include "core/precompiled.hpp"
#include "storage/graph/data_manager.hpp"
