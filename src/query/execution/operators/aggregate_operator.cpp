#include "query/execution/operators/aggregate_operator.hpp"

#include <utility>

#include "query/execution/operators/node_scan_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

namespace {

const char* functionName(AggregateFunctionKind kind) {
    static const char* const names[] = {"count",  "sum",    "avg",            "min",           "max",
                                        "collect", "stdev", "stdevp", "percentiledisc", "percentilecont"};
    return kind >= 0 && kind < 10 ? names[kind] : "unknown";
}

const std::string* bareVariable(const expressions::Expression* expression) {
    if (expression == nullptr || expression->getExpressionType() != expressions::ExpressionType::VARIABLE) return nullptr;
    return &static_cast<const expressions::VariableReferenceExpression*>(expression)->getVariableName();
}

}  // namespace

AggregateOperator::AggregateOperator(std::unique_ptr<PhysicalOperator> child, std::vector<AggregateItem> aggregateItems,
                                     std::vector<GroupByItem> groupByItems, storage::DataManager* dataManager)
    : child_(std::move(child)),
      aggregateItems_(std::move(aggregateItems)),
      groupByItems_(std::move(groupByItems)),
      dataManager_(dataManager) {
    for (const auto& item : groupByItems_) groupSources_.emplace_back(item.expression.get());
    for (const auto& item : aggregateItems_) argumentSources_.emplace_back(item.expression.get());
    probe_.resize(groupByItems_.size());
    probeScratch_.resize(groupByItems_.size());
}

AggregateOperator::ValueSource::ValueSource(const expressions::Expression* e)
    : expression(e), bareVariable(operators::bareVariable(e)), property(e) {}

AggregateOperator::~AggregateOperator() = default;

std::vector<std::unique_ptr<AggregateAccumulator>> AggregateOperator::freshAccumulators() const {
    std::vector<std::unique_ptr<AggregateAccumulator>> list;
    list.reserve(aggregateItems_.size());
    for (const auto& item : aggregateItems_) list.push_back(makeAccumulator(item.function, item.distinct, item.percentile));
    return list;
}

void AggregateOperator::open() {
    for (const auto& item : aggregateItems_)
        if (item.function == 8 || item.function == 9) checkPercentile(item.percentile);
    if (child_) child_->open();
    accumulators_.clear();
    groups_.clear();
    groupIndex_.clear();
    finished_ = false;
    accumulators_ = freshAccumulators();
}

void AggregateOperator::close() {
    if (child_) child_->close();
    accumulators_.clear();
    groups_.clear();
    groupIndex_.clear();
}

std::vector<std::string> AggregateOperator::getOutputVariables() const {
    std::vector<std::string> names;
    for (const auto& g : groupByItems_) names.push_back(g.alias);
    for (const auto& a : aggregateItems_) names.push_back(a.alias);
    return names;
}

std::string AggregateOperator::toString() const {
    std::string text = "Aggregate(";
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        const auto& item = aggregateItems_[i];
        if (i > 0) text += ", ";
        const std::string expr = item.expression ? item.expression->toString() : std::string();
        text += std::string(functionName(item.function)) + "(" + expr + ")";
        if (!item.alias.empty() && item.expression && item.alias != expr) text += " AS " + item.alias;
    }
    return text + ")";
}

PropertyValue AggregateOperator::evaluate(const expressions::Expression* expression, const Record& record) const {
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluate(expression, record, dataManager_, parameters);
}

const PropertyValue* AggregateOperator::read(ValueSource& source, const Record& record, PropertyValue& scratch) const {
    if (source.bareVariable != nullptr) {
        // The evaluator's order for a bare variable: node, edge, value. An
        // entity is read as a reference, so collect(n) keeps nodes.
        if (Record::SharedNode node = record.shareNode(*source.bareVariable)) {
            scratch = PropertyValue(EntityReference(std::move(node)));
            return &scratch;
        }
        if (Record::SharedEdge edge = record.shareEdge(*source.bareVariable)) {
            scratch = PropertyValue(EntityReference(std::move(edge)));
            return &scratch;
        }
        if (const PropertyValue* value = record.findValue(*source.bareVariable)) return value;
    } else if (const PropertyValue* value = source.property.peek(record)) {
        return value;
    }
    scratch = source.expression != nullptr ? evaluate(source.expression, record) : PropertyValue();
    return &scratch;
}

void AggregateOperator::updateAccumulators(const Record& record,
                                           std::vector<std::unique_ptr<AggregateAccumulator>>& list) {
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        if (aggregateItems_[i].expression == nullptr) {
            if (aggregateItems_[i].function == 0) list[i]->update(one_);
            continue;
        }
        list[i]->update(*read(argumentSources_[i], record, argumentScratch_));
    }
}

void AggregateOperator::addGroup(const Record& record, uint64_t hash) {
    const size_t g = groupByItems_.size();
    GroupData& data = groups_.emplace_back();
    data.accumulators = freshAccumulators();
    data.groupValues.reserve(g);
    for (const PropertyValue* value : probe_) data.groupValues.push_back(*value);
    data.groupNodes.resize(g);
    data.groupEdges.resize(g);
    // The group binds the entity of its first row; the key holds a reference.
    for (size_t j = 0; j < g; ++j) {
        const std::string* name = groupSources_[j].bareVariable;
        if (name == nullptr) continue;
        data.groupNodes[j] = record.shareNode(*name);
        if (!data.groupNodes[j]) data.groupEdges[j] = record.shareEdge(*name);
    }
    groupIndex_.insert(hash, groups_.size() - 1);
}

void AggregateOperator::accumulate(const Record& record) {
    const size_t g = groupByItems_.size();
    if (g == 0) {
        updateAccumulators(record, accumulators_);
        return;
    }
    for (size_t j = 0; j < g; ++j) probe_[j] = read(groupSources_[j], record, probeScratch_[j]);
    const uint64_t hash = fingerprintHash(probe_.data(), g);
    const auto same = [&](size_t position) {
        return fingerprintMatches<true>(groups_[position].groupValues, probe_.data(), g);
    };
    size_t position = groupIndex_.find(hash, same);
    if (position == FingerprintIndex::npos) {
        addGroup(record, hash);
        position = groups_.size() - 1;
    }
    updateAccumulators(record, groups_[position].accumulators);
}

NodeScanOperator* AggregateOperator::valueScanOf() const {
    auto* scan = dynamic_cast<NodeScanOperator*>(child_.get());
    if (scan == nullptr || !scan->getConfig().loadKeys) return nullptr;
    // The plan converter limits the loaded keys only where every use is a
    // v.key read, except a bare v counted: that one needs the node itself.
    const std::string& variable = scan->getConfig().variable;
    for (const auto* sources : {&groupSources_, &argumentSources_}) {
        for (const ValueSource& source : *sources) {
            if (source.bareVariable != nullptr && *source.bareVariable == variable) return nullptr;
        }
    }
    return scan;
}

void AggregateOperator::accumulateScanValues(NodeScanOperator& scan) {
    const std::vector<std::string>& keys = *scan.getConfig().loadKeys;
    const size_t width = keys.size();
    if (!scanNode_) {
        scanNode_ = std::make_shared<Node>();
        scanRow_.clear();
        scanRow_.setNode(scan.getConfig().variable, Record::SharedNode(scanNode_));
    }
    PropertyMap properties;
    size_t rows = 0;
    while (scan.nextValues(scanValues_, rows)) {
        if (queryContext != nullptr) queryContext->checkGuard();
        for (size_t r = 0; r < rows; ++r) {
            // The map keeps its entries' storage from row to row; a missing
            // value reads as null either way, so it is left out as the
            // node's own map would leave it.
            properties = scanNode_->takeProperties();
            for (size_t k = 0; k < width; ++k) {
                PropertyValue& value = scanValues_[r * width + k];
                if (value.isNull()) {
                    properties.erase(keys[k]);
                } else {
                    properties.insert_or_assign(keys[k], std::move(value));
                }
            }
            scanNode_->setProperties(std::move(properties));
            accumulate(scanRow_);
        }
    }
}

RecordBatch AggregateOperator::next() {
    if (finished_) return std::nullopt;
    const size_t g = groupByItems_.size();
    if (NodeScanOperator* scan = valueScanOf()) {
        accumulateScanValues(*scan);
    } else {
        for (;;) {
            RecordBatch batch = child_->next();
            if (!batch) break;
            if (queryContext != nullptr) queryContext->checkGuard();
            for (const Record& record : *batch) accumulate(record);
        }
    }

    std::vector<Record> output;
    if (g == 0) {
        Record r;
        for (size_t i = 0; i < aggregateItems_.size(); ++i)
            expressions::bindValue(r, aggregateItems_[i].alias, accumulators_[i]->getResult(), dataManager_);
        output.push_back(std::move(r));
    } else {
        output.reserve(groups_.size());
        for (auto& data : groups_) {
            Record r;
            for (size_t j = 0; j < g; ++j) {
                const std::string& alias = groupByItems_[j].alias;
                if (data.groupNodes[j]) {
                    r.setNode(alias, data.groupNodes[j]);
                } else if (data.groupEdges[j]) {
                    r.setEdge(alias, data.groupEdges[j]);
                } else {
                    expressions::bindValue(r, alias, data.groupValues[j], dataManager_);
                }
            }
            for (size_t i = 0; i < aggregateItems_.size(); ++i)
                expressions::bindValue(r, aggregateItems_[i].alias, data.accumulators[i]->getResult(), dataManager_);
            output.push_back(std::move(r));
        }
    }
    finished_ = true;
    return output;
}

}  // namespace graph::query::execution::operators
