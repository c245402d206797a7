#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "query/logical/transaction_command.hpp"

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
namespace graph::query::expressions {
class Expression;
}
namespace graph::query::execution {
class PhysicalOperator;
class Record;
}  // namespace graph::query::execution
namespace graph::query::execution::operators {
struct ProjectItem;
struct SortItem;
struct SetItem;
struct RemoveItem;
}  // namespace graph::query::execution::operators

namespace graph::query {

// What planning needs of one database: its managers, the graph projections
// named by its queries, and the optimizer whose rule set serves every plan
// built through this planner. No member changes after construction, so the
// factories may run on several threads at once.
//
// The factories build one physical operator each, wired to the managers it
// needs, for plans made without query text (the query builder). Operator
// arguments are taken over; everything else is copied.
class QueryPlanner {
public:
    using OperatorPtr = std::unique_ptr<execution::PhysicalOperator>;
    using PropertyMap = graph::PropertyMap;
    using ExpressionMap = std::unordered_map<std::string, std::shared_ptr<expressions::Expression>>;
    using RowPredicate = std::function<bool(const execution::Record&)>;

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
    const std::shared_ptr<algorithm::GraphProjectionManager>& getProjectionManager() const {
        return projectionManager_;
    }
    optimizer::Optimizer* getOptimizer() const { return optimizer_.get(); }

    // A property index on the key makes an index scan; else the node label
    // index makes a label scan; else a full scan. Extra labels get a
    // "MultiLabel(v)" filter, an unindexed key a "v.k == value (Residual)"
    // filter on top.
    OperatorPtr scanOp(const std::string& variable, const std::vector<std::string>& labels,
                       const std::string& key, const PropertyValue& value) const;
    OperatorPtr scanOp(const std::string& variable, const std::string& label, const std::string& key,
                       const PropertyValue& value) const;

    // Holds when the variable is a node whose property key equals the value;
    // integers and doubles compare by value, lists and maps element-wise.
    static RowPredicate propertyEquals(const std::string& variable, const std::string& key,
                                       const PropertyValue& value);

    OperatorPtr filterOp(OperatorPtr input, RowPredicate predicate, const std::string& description) const;
    OperatorPtr projectOp(OperatorPtr input, const std::vector<execution::operators::ProjectItem>& items,
                          bool distinct) const;
    OperatorPtr sortOp(OperatorPtr input, const std::vector<execution::operators::SortItem>& items) const;
    OperatorPtr limitOp(OperatorPtr input, int64_t count) const;
    OperatorPtr skipOp(OperatorPtr input, int64_t count) const;
    OperatorPtr unwindOp(OperatorPtr input, const std::string& alias, const std::vector<PropertyValue>& values) const;
    OperatorPtr unwindOp(OperatorPtr input, const std::string& alias,
                         std::shared_ptr<expressions::Expression> expression) const;
    OperatorPtr cartesianProductOp(OperatorPtr left, OperatorPtr right) const;
    // std::invalid_argument when either operator is absent.
    OperatorPtr optionalMatchOp(OperatorPtr input, OperatorPtr optional,
                                const std::vector<std::string>& requiredVariables) const;
    // Directions: "out", "in", "both".
    OperatorPtr traverseOp(OperatorPtr input, const std::string& sourceVariable, const std::string& edgeVariable,
                           const std::string& targetVariable, const std::string& edgeType,
                           const std::string& direction) const;
    OperatorPtr traverseVarLengthOp(OperatorPtr input, const std::string& sourceVariable,
                                    const std::string& targetVariable, const std::string& edgeType, int32_t minHops,
                                    int32_t maxHops, const std::string& direction) const;

    OperatorPtr createOp(const std::string& variable, const std::vector<std::string>& labels,
                         const PropertyMap& properties, ExpressionMap propertyExpressions) const;
    OperatorPtr createOp(const std::string& variable, const std::vector<std::string>& labels,
                         const PropertyMap& properties) const;
    OperatorPtr createOp(const std::string& variable, const std::string& label, const PropertyMap& properties) const;
    OperatorPtr createOp(const std::string& variable, const std::string& edgeType, const PropertyMap& properties,
                         const std::string& sourceVariable, const std::string& targetVariable) const;
    OperatorPtr mergeOp(const std::string& variable, const std::vector<std::string>& labels,
                        const PropertyMap& properties, const std::vector<execution::operators::SetItem>& onCreateItems,
                        const std::vector<execution::operators::SetItem>& onMatchItems) const;
    OperatorPtr mergeOp(const std::string& variable, const std::string& label, const PropertyMap& properties,
                        const std::vector<execution::operators::SetItem>& onCreateItems,
                        const std::vector<execution::operators::SetItem>& onMatchItems) const;
    OperatorPtr mergeEdgeOp(const std::string& sourceVariable, const std::string& edgeVariable,
                            const std::string& targetVariable, const std::string& edgeType,
                            const PropertyMap& properties, const std::string& direction,
                            const std::vector<execution::operators::SetItem>& onCreateItems,
                            const std::vector<execution::operators::SetItem>& onMatchItems) const;
    OperatorPtr setOp(OperatorPtr input, const std::vector<execution::operators::SetItem>& items) const;
    OperatorPtr removeOp(OperatorPtr input, const std::vector<execution::operators::RemoveItem>& items) const;
    OperatorPtr deleteOp(OperatorPtr input, const std::vector<std::string>& variables, bool detach) const;
    static OperatorPtr singleRowOp();
    OperatorPtr transactionControlOp(execution::operators::TransactionCommand command) const;
    // "Unknown procedure: <name>" for a name not registered (case-sensitive).
    OperatorPtr callProcedureOp(const std::string& name, const std::vector<PropertyValue>& arguments) const;

    OperatorPtr createIndexOp(const std::string& name, const std::string& label, const std::string& key) const;
    OperatorPtr dropIndexOp(const std::string& name) const;
    OperatorPtr dropIndexOp(const std::string& label, const std::string& key) const;
    OperatorPtr showIndexesOp() const;
    OperatorPtr createVectorIndexOp(const std::string& name, const std::string& label, const std::string& property,
                                    int32_t dimension, const std::string& metric) const;
    OperatorPtr createConstraintOp(const std::string& name, const std::string& entityType,
                                   const std::string& constraintType, const std::string& label,
                                   const std::vector<std::string>& properties,
                                   const std::string& propertyType) const;
    OperatorPtr dropConstraintOp(const std::string& name, bool ifExists) const;
    OperatorPtr showConstraintsOp() const;

private:
    std::shared_ptr<storage::DataManager> dataManager_;
    std::shared_ptr<indexes::IndexManager> indexManager_;
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_;
    std::unique_ptr<optimizer::Optimizer> optimizer_;
};

}  // namespace graph::query
