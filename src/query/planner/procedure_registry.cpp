#include "query/planner/procedure_registry.hpp"

namespace graph::query::planner {

const ProcedureRegistry& ProcedureRegistry::instance() {
    static const ProcedureRegistry registry;
    return registry;
}

const ProcedureRegistry::Entry* ProcedureRegistry::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

void ProcedureRegistry::add(std::string name, Entry entry) { entries_[std::move(name)] = std::move(entry); }

}  // namespace graph::query::planner
