#pragma once

// Every logical operator class.
#include "query/logical/control_operators.hpp"
#include "query/logical/create_merge_operators.hpp"
#include "query/logical/logical_operator.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/logical/schema_operators.hpp"
#include "query/logical/update_operators.hpp"
