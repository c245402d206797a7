/*
 * Creates nodes for the rows of an input, or a single one when it has no input. With an input,
 * next() pulls batches and fills three buffers that belong together: the new nodes, all records,
 * and for each node the index of its record. flushBuffer then stores the nodes in one call and
 * binds each into its record. Labels become tokens before any node is built, and property values
 * are worked out per record. open() must come first, since it clears the flags and buffers of an
 * earlier run.
 */
#include "query/execution/operators/create_node_operator.hpp"

#include <algorithm>

#include "query/execution/operators/write_support.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {
constexpr const char* kClause = "CREATE";

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}
}  // namespace

CreateNodeOperator::CreateNodeOperator(
    std::shared_ptr<storage::DataManager> dataManager_, std::string variable_, std::vector<std::string> labels_,
    PropertyMap properties_,
    std::unordered_map<std::string, std::shared_ptr<expressions::Expression>> propertyExpressions_)
    : dataManager(std::move(dataManager_)),
      variable(std::move(variable_)),
      labels(std::move(labels_)),
      properties(std::move(properties_)),
      propertyExpressions(std::move(propertyExpressions_)) {}

void CreateNodeOperator::open() {
    executed = false;
    childExhausted = false;
    pendingNodes.clear();
    pendingRecords.clear();
    pendingNodeRows.clear();
    if (child) child->open();
}

void CreateNodeOperator::close() {
    if (child) child->close();
    pendingNodes.clear();
    pendingRecords.clear();
    pendingNodeRows.clear();
}

std::vector<std::string> CreateNodeOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    if (std::find(out.begin(), out.end(), variable) == out.end()) out.push_back(variable);
    return out;
}

std::string CreateNodeOperator::toString() const {
    return "CreateNode(var=" + variable + ", labels=" + joined(labels, ":") + ")";
}

std::vector<PhysicalOperator*> CreateNodeOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

void CreateNodeOperator::setChild(std::unique_ptr<PhysicalOperator> op) { child = std::move(op); }

// Nulls go last, after the overlay, so a computed null also takes out the literal of its key:
// literals {a: 1, b: 2} with b computed as null leave {a: 1}.
PropertyMap CreateNodeOperator::resolveProperties(const Record& record) const {
    PropertyMap out(properties.begin(), properties.end());
    for (const auto& [key, expression] : propertyExpressions) {
        out.insert_or_assign(key, write_support::evaluate(*this, expression.get(), record, dataManager.get()));
    }
    return write_support::withoutNulls(std::move(out));
}

Node CreateNodeOperator::buildNode(const std::vector<int64_t>& tokens) const {
    Node node(0, 0);
    write_support::addLabels(node, tokens, variable, kClause);
    return node;
}

RecordBatch CreateNodeOperator::flushBuffer() {
    if (pendingRecords.empty()) return std::nullopt;
    // Storing moves a node's map into its property record; the binding
    // keeps what was written.
    std::vector<PropertyMap> maps;
    maps.reserve(pendingNodes.size());
    for (const Node& node : pendingNodes) maps.push_back(node.getProperties());
    if (!pendingNodes.empty()) dataManager->addNodes(pendingNodes);
    for (size_t i = 0; i < pendingNodes.size(); ++i) {
        // pendingNodeRows leads from node to record, as the two lists differ in length once a
        // bound record passes through: with the first of three records bound, it holds {1, 2} and
        // node 0 goes into record 1.
        Record& record = pendingRecords[pendingNodeRows[i]];
        // The saved copy goes back only where the store left the map empty; a node that still has
        // its properties keeps them.
        if (pendingNodes[i].getProperties().empty()) pendingNodes[i].setProperties(std::move(maps[i]));
        record.setNode(variable, std::move(pendingNodes[i]));
    }
    std::vector<Record> out = std::move(pendingRecords);
    pendingNodes.clear();
    pendingNodeRows.clear();
    // A moved-from vector has no guaranteed content, hence the clear of pendingRecords too; the
    // next call must find it empty to report the end.
    pendingRecords.clear();
    return out;
}

RecordBatch CreateNodeOperator::next() {
    std::vector<int64_t> tokens;
    tokens.reserve(labels.size());
    for (const auto& label : labels) tokens.push_back(dataManager->getOrCreateTokenId(label));

    if (!child) {
        if (executed) return std::nullopt;
        // Stored with its properties in one write, so validators see them.
        std::vector<Node> created{buildNode(tokens)};
        PropertyMap props = resolveProperties(Record{});
        created.front().setProperties(props);
        dataManager->addNodes(created);
        created.front().setProperties(std::move(props));
        Record record;
        record.setNode(variable, created.front());
        executed = true;
        return std::vector<Record>{std::move(record)};
    }

    while (true) {
        // Once the input has ended it is not asked again: the first flush hands out what is left,
        // the next finds no records and returns the end.
        if (childExhausted) return flushBuffer();
        RecordBatch batch = child->next();
        if (!batch) {
            childExhausted = true;
            return flushBuffer();
        }
        for (Record& record : *batch) {
            if (queryContext != nullptr) queryContext->checkGuard();
            const auto binding = write_support::bindingOf(record, variable, kClause);
            if (binding == write_support::Binding::Node) {
                // Passes through in its place among the records buffered.
                pendingRecords.push_back(std::move(record));
                continue;
            }
            if (binding != write_support::Binding::Unbound) {
                throw std::runtime_error("CREATE cannot use variable '" + variable +
                                         "': it is null, not a node (an OPTIONAL MATCH found nothing).");
            }
            Node node = buildNode(tokens);
            PropertyMap props = resolveProperties(record);
            if (!props.empty()) node.setProperties(std::move(props));
            pendingNodes.push_back(std::move(node));
            // Taken before the push below, so the size is the index this record is about to get.
            pendingNodeRows.push_back(pendingRecords.size());
            pendingRecords.push_back(std::move(record));
        }
        // Checked only between input batches, so an output batch can exceed kBatchSize: if that is
        // 1000, two inputs of 600 records leave as one of 1200.
        if (pendingRecords.size() >= kBatchSize) return flushBuffer();
    }
}

}  // namespace graph::query::execution::operators
