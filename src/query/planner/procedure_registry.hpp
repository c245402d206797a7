#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/planner/procedure_context.hpp"

namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::query::planner {

// Checks the CALL's argument values and builds the operator that yields the
// procedure's rows; usage errors leave it as std::runtime_error.
using ProcedureFactory = std::function<std::unique_ptr<execution::PhysicalOperator>(
    const ProcedureContext&, const std::vector<PropertyValue>&)>;

struct ProcedureEntry {
    ProcedureFactory factory;
    bool mutatesData = false;    // a plan calling it needs a write transaction
    bool mutatesSchema = false;  // a plan calling it changes the schema
};

// The procedures a query may CALL, by exact (dotted, case-sensitive) name,
// in ascending byte order. A constructed registry is empty; the process-wide
// instance is filled with the built-in procedures on its first use and only
// read afterwards, so any thread may look names up
// without a lock; registering later must not overlap any query.
class ProcedureRegistry {
public:
    static ProcedureRegistry& instance();

    ProcedureRegistry();
    ~ProcedureRegistry();
    ProcedureRegistry(const ProcedureRegistry&) = delete;
    ProcedureRegistry& operator=(const ProcedureRegistry&) = delete;

    // Adds the name, or replaces the factory and both flags held under it.
    void registerProcedure(const std::string& name, const ProcedureFactory& factory, bool mutatesData,
                           bool mutatesSchema);

    const std::map<std::string, ProcedureEntry>& getProcedures() const { return procedures_; }
    // Null when the name is not registered.
    const ProcedureEntry* find(const std::string& name) const;

private:
    std::map<std::string, ProcedureEntry> procedures_;
};

}  // namespace graph::query::planner
