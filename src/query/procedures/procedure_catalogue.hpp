#pragma once

#include <string>
#include <vector>

#include "query/planner/procedure_registry.hpp"

namespace graph::query::procedures {

struct CatalogueEntry {
    std::string name;
    planner::ProcedureFactory factory;
    bool mutatesData = false;
    bool mutatesSchema = false;
};

// The built-in procedures in registration order.
const std::vector<CatalogueEntry>& builtinProcedures();

// Registers the built-in procedures with their flags and factories, in
// catalogue order. Every factory checks and converts the CALL's argument
// values before it builds anything; a usage error is a std::runtime_error
// naming the procedure and its parameters.
void registerBuiltinProcedures(planner::ProcedureRegistry& registry);

}  // namespace graph::query::procedures
