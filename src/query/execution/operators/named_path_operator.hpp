#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::execution::operators {

// Binds a path variable (p = (a)-[r]->(b)) as a list of maps, one per node
// and relationship the row binds to the pattern's variables, in path order:
// "_type" ("node" or "relationship"), "_id", and the entity's properties as
// the data manager reads them ("_type" and "_id" win over properties of the
// same names). Unbound variables add nothing.
//
// A relationship variable bound to a list of relationship maps (as the
// variable-length traversal binds it) adds every hop: each relationship and,
// between them, the node it leads to (these need the data manager). A hop
// list that is empty makes the path end where it started, so a repeated
// end node is not listed twice.
class NamedPathOperator : public PhysicalOperator {
public:
    // Relationship i follows node i. The child and the data manager may be
    // null; without a data manager the maps hold "_type" and "_id" only.
    NamedPathOperator(std::unique_ptr<PhysicalOperator> child, std::shared_ptr<storage::DataManager> dataManager,
                      std::string pathVariable, std::vector<std::string> nodeVariables,
                      std::vector<std::string> edgeVariables);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    PropertyValue nodeMap(int64_t id) const;
    PropertyValue relationshipMap(int64_t id) const;
    PropertyValue buildPath(const Record& record) const;

    std::unique_ptr<PhysicalOperator> child;
    std::shared_ptr<storage::DataManager> dataManager;
    std::string pathVariable;
    std::vector<std::string> nodeVariables;
    std::vector<std::string> edgeVariables;
};

}  // namespace graph::query::execution::operators
