#include "query/query_planner.hpp"

#include "query/optimizer/optimizer.hpp"

namespace graph::query {

// The optimizer gets the seven default rules and no statistics source, so
// every rule sees all-zero statistics.
QueryPlanner::QueryPlanner(std::shared_ptr<storage::DataManager> dataManager,
                           const std::shared_ptr<indexes::IndexManager>& indexManager,
                           std::shared_ptr<storage::constraints::ConstraintManager> constraintManager)
    : dataManager_(std::move(dataManager)),
      indexManager_(indexManager),
      constraintManager_(std::move(constraintManager)),
      optimizer_(std::make_unique<optimizer::Optimizer>(indexManager_)) {}

QueryPlanner::~QueryPlanner() = default;

}  // namespace graph::query
