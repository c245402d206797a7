/*
 * Keeps procedure factories and their mutation flags in a map by name, for lookup when a plan is
 * built.
 */
#include "query/planner/procedure_registry.hpp"

#include <utility>

#include "query/execution/physical_operator.hpp"

namespace graph::query::planner {

ProcedureRegistry::ProcedureRegistry() = default;

ProcedureRegistry::~ProcedureRegistry() = default;

void ProcedureRegistry::registerProcedure(const std::string& name, const ProcedureFactory& factory,
                                          bool mutatesData, bool mutatesSchema) {
    // Copied before the map is touched, so a copy that throws leaves no entry without a factory.
    ProcedureFactory copy = factory;
    ProcedureEntry& entry = procedures_[name];
    entry.factory = std::move(copy);
    entry.mutatesData = mutatesData;
    entry.mutatesSchema = mutatesSchema;
}

const ProcedureEntry* ProcedureRegistry::find(const std::string& name) const {
    auto it = procedures_.find(name);
    // The pointer stays valid while other names are added, since map nodes do not move.
    return it == procedures_.end() ? nullptr : &it->second;
}

}  // namespace graph::query::planner
