#pragma once

#include <memory>

namespace graph::storage {
class DataManager;
}
namespace graph::storage::constraints {
class ConstraintManager;
}
namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::algorithm {
class GraphProjectionManager;
}
namespace graph::query::optimizer {
class Optimizer;
}

namespace graph::query {

// What planning needs of one database: its managers, and the optimizer whose
// rule set serves every plan built through this planner. No member changes
// after construction.
class QueryPlanner {
public:
    QueryPlanner(std::shared_ptr<storage::DataManager> dataManager,
                 const std::shared_ptr<indexes::IndexManager>& indexManager,
                 std::shared_ptr<storage::constraints::ConstraintManager> constraintManager);
    ~QueryPlanner();
    QueryPlanner(const QueryPlanner&) = delete;
    QueryPlanner& operator=(const QueryPlanner&) = delete;

    const std::shared_ptr<storage::DataManager>& getDataManager() const { return dataManager_; }
    const std::shared_ptr<indexes::IndexManager>& getIndexManager() const { return indexManager_; }
    const std::shared_ptr<storage::constraints::ConstraintManager>& getConstraintManager() const {
        return constraintManager_;
    }
    // Null until graph projections exist.
    const std::shared_ptr<algorithm::GraphProjectionManager>& getProjectionManager() const {
        return projectionManager_;
    }
    optimizer::Optimizer* getOptimizer() const { return optimizer_.get(); }

private:
    std::shared_ptr<storage::DataManager> dataManager_;
    std::shared_ptr<indexes::IndexManager> indexManager_;
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_;
    std::unique_ptr<optimizer::Optimizer> optimizer_;
};

}  // namespace graph::query
