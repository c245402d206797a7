#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/operators/set_item.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// MERGE of one relationship between two bound nodes: the first active edge
// of the source node joining the two in the pattern's direction ("out",
// "in", anything else either way) with the type (empty: any) and equal match
// properties, else a new edge; then ON MATCH or ON CREATE by the SET rules.
class MergeEdgeOperator : public PhysicalOperator {
public:
    MergeEdgeOperator(std::shared_ptr<storage::DataManager> dataManager,
                      std::shared_ptr<indexes::IndexManager> indexManager, std::string sourceVariable,
                      std::string edgeVariable, std::string targetVariable, std::string edgeType,
                      PropertyMap properties, std::string direction,
                      std::vector<SetItem> onCreate, std::vector<SetItem> onMatch,
                      std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions = {});

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

    void processMergeEdge(Record& record);
    void applyEdgeUpdates(int64_t edgeId, const std::vector<SetItem>& items, Record& record);

private:
    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;  // held, not used
    std::unique_ptr<PhysicalOperator> child;
    std::string sourceVariable;
    std::string edgeVariable;
    std::string targetVariable;
    std::string edgeType;
    PropertyMap properties;
    std::string direction;
    std::vector<SetItem> onCreate;
    std::vector<SetItem> onMatch;
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions;
    bool executed = false;
    int64_t edgeTypeToken = 0;
};

}  // namespace graph::query::execution::operators
