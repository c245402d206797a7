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

// MERGE of one node pattern: per record, the first node carrying every
// label and every match property with an equal value (same alternative, no
// widening: a stored 1.0 does not match 1), else a new node with them; then
// ON MATCH or ON CREATE by the SET rules. Candidates come from the first
// match key with a property index that can answer the value, else the label
// index, else a scan of every id. Match properties may be computed per
// record (MERGE (u:User {id: row.id})).
class MergeNodeOperator : public PhysicalOperator {
public:
    MergeNodeOperator(std::shared_ptr<storage::DataManager> dataManager,
                      std::shared_ptr<indexes::IndexManager> indexManager, std::string variable,
                      std::vector<std::string> labels, PropertyMap properties,
                      std::vector<SetItem> onCreate, std::vector<SetItem> onMatch,
                      std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions = {});

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;
    void setChild(std::unique_ptr<PhysicalOperator> op) override;

    void processMerge(Record& record);
    // Applies the items in order to the record (the node is bound under
    // variable); other variables of the record may be changed too.
    void applyUpdates(int64_t nodeId, const std::vector<SetItem>& items, Record& record);

private:
    std::vector<int64_t> candidates(const PropertyMap& match) const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    std::unique_ptr<PhysicalOperator> child;
    std::string variable;
    std::vector<std::string> labels;
    PropertyMap properties;
    std::vector<SetItem> onCreate;
    std::vector<SetItem> onMatch;
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions;
    bool executed = false;
    std::vector<int64_t> labelTokenIds;
};

}  // namespace graph::query::execution::operators
