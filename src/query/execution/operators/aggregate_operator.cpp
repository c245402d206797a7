#include "query/execution/operators/aggregate_operator.hpp"

#include <utility>

#include "query/expressions/basic_expressions.hpp"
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
      dataManager_(dataManager) {}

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
    finished_ = false;
    accumulators_ = freshAccumulators();
}

void AggregateOperator::close() {
    if (child_) child_->close();
    accumulators_.clear();
    groups_.clear();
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

void AggregateOperator::updateAccumulators(const Record& record,
                                           std::vector<std::unique_ptr<AggregateAccumulator>>& list) const {
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        const auto& item = aggregateItems_[i];
        if (!item.expression) {
            if (item.function == 0) list[i]->update(PropertyValue(int64_t{1}));
            continue;
        }
        if (const PropertyValue* value = expressions::ExpressionEvaluationHelper::peekProperty(item.expression.get(), record)) {
            list[i]->update(*value);
            continue;
        }
        list[i]->update(evaluate(item.expression.get(), record));
    }
}

RecordBatch AggregateOperator::next() {
    if (finished_) return std::nullopt;
    const size_t g = groupByItems_.size();
    for (;;) {
        RecordBatch batch = child_->next();
        if (!batch) break;
        if (queryContext != nullptr) queryContext->checkGuard();
        for (const Record& record : *batch) {
            if (g == 0) {
                updateAccumulators(record, accumulators_);
                continue;
            }
            RecordFingerprint& key = probe_;
            key.values.clear();
            for (size_t j = 0; j < g; ++j) {
                const expressions::Expression* expr = groupByItems_[j].expression.get();
                if (const std::string* name = bareVariable(expr)) {
                    if (const Node* node = record.findNode(*name)) {
                        key.values.emplace_back(node->getId());
                        continue;
                    }
                    if (const Edge* edge = record.findEdge(*name)) {
                        key.values.emplace_back(edge->getId());
                        continue;
                    }
                }
                if (const PropertyValue* value = expressions::ExpressionEvaluationHelper::peekProperty(expr, record)) {
                    key.values.push_back(*value);
                    continue;
                }
                key.values.push_back(expr != nullptr ? evaluate(expr, record) : PropertyValue());
            }
            key.computeHash();
            auto it = groups_.find(key);
            if (it == groups_.end()) {
                GroupData data;
                data.accumulators = freshAccumulators();
                data.groupValues = key.values;
                data.groupNodes.resize(g);
                data.groupEdges.resize(g);
                // The group binds the entity of its first row; the key holds its id.
                for (size_t j = 0; j < g; ++j) {
                    const std::string* name = bareVariable(groupByItems_[j].expression.get());
                    if (name == nullptr) continue;
                    data.groupNodes[j] = record.shareNode(*name);
                    if (!data.groupNodes[j]) data.groupEdges[j] = record.shareEdge(*name);
                }
                it = groups_.emplace(key, std::move(data)).first;
            }
            updateAccumulators(record, it->second.accumulators);
        }
    }

    std::vector<Record> output;
    if (g == 0) {
        Record r;
        for (size_t i = 0; i < aggregateItems_.size(); ++i)
            r.setValue(aggregateItems_[i].alias, accumulators_[i]->getResult());
        output.push_back(std::move(r));
    } else {
        output.reserve(groups_.size());
        for (auto& [key, data] : groups_) {
            Record r;
            for (size_t j = 0; j < g; ++j) {
                const std::string& alias = groupByItems_[j].alias;
                if (data.groupNodes[j]) {
                    r.setNode(alias, data.groupNodes[j]);
                } else if (data.groupEdges[j]) {
                    r.setEdge(alias, data.groupEdges[j]);
                } else {
                    r.setValue(alias, data.groupValues[j]);
                }
            }
            for (size_t i = 0; i < aggregateItems_.size(); ++i)
                r.setValue(aggregateItems_[i].alias, data.accumulators[i]->getResult());
            output.push_back(std::move(r));
        }
    }
    finished_ = true;
    return output;
}

}  // namespace graph::query::execution::operators
