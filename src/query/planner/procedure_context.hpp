#pragma once

#include <cstdint>
#include <memory>

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::algorithm {
class GraphProjectionManager;
}

namespace graph::query::planner {

// What the open database lends a procedure factory for one CALL. A factory
// copies the pointers its operator needs, so the operator keeps those
// components alive; any of them may be null outside the query engine.
struct ProcedureContext {
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager;
    uint64_t planCacheHits = 0;
    uint64_t planCacheMisses = 0;
};

}  // namespace graph::query::planner
