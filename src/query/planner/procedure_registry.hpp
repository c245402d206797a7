#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::query::planner {

struct ProcedureContext;

// The procedures a query may CALL, by exact (dotted) name. Built once on
// first use and read-only afterwards, so any thread may look names up.
class ProcedureRegistry {
public:
    struct Entry {
        // Builds the procedure's physical operator; may be empty until the
        // procedures are registered.
        std::function<std::unique_ptr<execution::PhysicalOperator>(const ProcedureContext&)> factory;
        bool mutatesData = false;
        bool mutatesSchema = false;
    };

    static const ProcedureRegistry& instance();

    // Exact, case-sensitive; null when the name is not registered.
    const Entry* find(const std::string& name) const;

    ProcedureRegistry() = default;
    void add(std::string name, Entry entry);

private:
    std::map<std::string, Entry> entries_;
};

}  // namespace graph::query::planner
