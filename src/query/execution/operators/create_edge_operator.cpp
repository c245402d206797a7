/*
 * Adds one relationship per input row between two nodes the row already binds, and binds the new
 * edge in that row. next works a batch at a time in two passes: it first checks the ends and
 * evaluates the properties of every row, then stores all the edges in one call and writes them
 * back into the records. A bad row in the first pass throws before any edge of its batch is
 * stored.
 */
#include "query/execution/operators/create_edge_operator.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/edge.hpp"
#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

CreateEdgeOperator::CreateEdgeOperator(
    std::shared_ptr<storage::DataManager> dataManager_, std::string variable_, std::string edgeType_,
    PropertyMap properties_, std::string sourceVariable_,
    std::string targetVariable_,
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions_)
    : dataManager(std::move(dataManager_)),
      variable(std::move(variable_)),
      edgeType(std::move(edgeType_)),
      properties(std::move(properties_)),
      sourceVariable(std::move(sourceVariable_)),
      targetVariable(std::move(targetVariable_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

void CreateEdgeOperator::open() {
    if (child) child->open();
}

void CreateEdgeOperator::close() {
    if (child) child->close();
}

std::vector<std::string> CreateEdgeOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    // The child may already list the name, and it must not appear twice.
    if (std::find(out.begin(), out.end(), variable) == out.end()) out.push_back(variable);
    return out;
}

std::string CreateEdgeOperator::toString() const {
    return "CreateEdge(var=" + variable + ", type=" + edgeType + ", src=" + sourceVariable +
           ", tgt=" + targetVariable + ")";
}

std::vector<PhysicalOperator*> CreateEdgeOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

void CreateEdgeOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

// A node binding wins. Otherwise the lookups serve only to word the error, telling a null (as an
// unmatched optional pattern may leave) from another value, a relationship and a name that is not
// bound.
int64_t CreateEdgeOperator::endNodeId(const Record& record, const std::string& name) const {
    if (const Node* node = record.findNode(name)) return node->getId();
    const PropertyValue* value = record.findValue(name);
    const std::string why = value                   ? (value->isNull() ? "is null" : "is not a node")
                            : record.findEdge(name) ? "is a relationship"
                                                    : "is not bound";
    throw std::runtime_error("CREATE of a relationship needs a node at both ends, but '" + name + "' " + why + ".");
}

RecordBatch CreateEdgeOperator::next() {
    if (!child) return std::nullopt;
    RecordBatch batch = child->next();
    if (!batch) return std::nullopt;
    // One lookup serves the whole batch, as every edge made here has the same type.
    const int64_t typeToken = dataManager->getOrCreateTokenId(edgeType);
    // One write for the batch's edges, each with its properties, so that
    // validators see whole relationships and a rejection stores none.
    std::vector<Edge> created;
    created.reserve(batch->size());
    for (Record& record : *batch) {
        if (queryContext != nullptr) queryContext->checkGuard();
        const int64_t source = endNodeId(record, sourceVariable);
        const int64_t target = endNodeId(record, targetVariable);
        // A bound node is not enough: the id is also checked against the data manager before an
        // edge refers to it.
        write_support::requireStoredEnd(*dataManager, source, sourceVariable, "CREATE");
        write_support::requireStoredEnd(*dataManager, target, targetVariable, "CREATE");
        // The fixed properties go in first, so an expression with the same key replaces the fixed
        // value.
        PropertyMap props(properties.begin(), properties.end());
        for (const auto& [key, expression] : propertyExpressions) {
            props.insert_or_assign(key, write_support::evaluate(*this, expression.get(), record, dataManager.get()));
        }
        // Each record adds exactly one edge or throws, so created[i] always belongs to row i of
        // the batch; the write-back below depends on this.
        created.emplace_back(0, source, target, typeToken);
        created.back().setProperties(write_support::withoutNulls(std::move(props)));
    }
    // Storing moves each map into its property record; the binding keeps what was written.
    std::vector<PropertyMap> maps;
    maps.reserve(created.size());
    // The copies must be taken before addEdges, which leaves the edges without their maps.
    for (const Edge& edge : created) maps.push_back(edge.getProperties());
    dataManager->addEdges(created);
    for (size_t i = 0; i < created.size(); ++i) {
        // Puts the saved map back, so later operators can read the properties from the bound edge.
        created[i].setProperties(std::move(maps[i]));
        (*batch)[i].setEdge(variable, std::move(created[i]));
    }
    return batch;
}

}  // namespace graph::query::execution::operators
