/*
 * Turns input rows into rows of the listed columns and can drop repeats. next takes one of four
 * paths: a pooled build for large batches, replacement in place for smaller ones, and for DISTINCT
 * either projectDistinct or, when an alias repeats, a loop that projects first and keys
 * afterwards. Both DISTINCT paths share seenFingerprints_, which must last from open to close, and
 * reuse the probe members row after row, so they run on one thread. projectInto and
 * projectDistinct must resolve a column alike.
 */
#include "query/execution/operators/project_operator.hpp"

#include <utility>

#include "query/execution/pool_tasks.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

namespace {
// Smallest batch split over the pool; 4095 rows still run on the calling thread.
constexpr size_t kParallelThreshold = 4096;
}

ProjectOperator::ProjectOperator(std::unique_ptr<PhysicalOperator> child, std::vector<ProjectItem> items,
                                 bool distinct, storage::DataManager* dataManager)
    : child_(std::move(child)), items_(std::move(items)), distinct_(distinct), dataManager_(dataManager) {
    // Compares each alias with those before it: for a, b, a the pair i = 2, j = 0 clears the flag.
    for (size_t i = 0; i < items_.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (items_[i].alias == items_[j].alias) uniqueAliases_ = false;
    // readers_[i] belongs to items_[i]. The readers are made from raw pointers, which stay valid
    // because items_ owns the expressions.
    for (const auto& item : items_) readers_.emplace_back(item.expression.get());
}

ProjectOperator::~ProjectOperator() = default;

void ProjectOperator::open() {
    // Keys left from an earlier run would make this one drop rows it has not yet returned.
    seenFingerprints_.clear();
    if (child_) child_->open();
}

void ProjectOperator::close() {
    if (child_) child_->close();
    // A kept tree holds no rows of its last run; only DISTINCT keeps any.
    if (!distinct_) return;
    seenFingerprints_ = {};
    probe_ = {};
    scratch_.clear();
    keyNodes_.clear();
    keyEdges_.clear();
}

// Without DISTINCT a smaller batch leaves in the very vector the child delivered, so spent rows
// are offered back to the child.
void ProjectOperator::recycle(std::vector<Record>&& spent) {
    if (child_) child_->recycle(std::move(spent));
}

std::vector<std::string> ProjectOperator::getOutputVariables() const {
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const auto& item : items_) names.push_back(item.alias);
    return names;
}

std::string ProjectOperator::toString() const {
    std::string text = "Project(";
    if (distinct_) text += "DISTINCT ";
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) text += ", ";
        const std::string expr = items_[i].expression ? items_[i].expression->toString() : std::string();
        text += expr;
        // An alias equal to the expression's text is not repeated: n.name under its own name
        // prints once.
        if (items_[i].alias != expr) text += " AS " + items_[i].alias;
    }
    return text + ")";
}

std::vector<PhysicalOperator*> ProjectOperator::getChildren() const {
    if (!child_) return {};
    return {child_.get()};
}

Record ProjectOperator::projectRecord(const Record& input) const {
    Record out;
    projectInto(input, out);
    return out;
}

void ProjectOperator::projectInto(const Record& input, Record& out) const {
    out.clear();
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    for (const auto& item : items_) {
        const expressions::Expression* expr = item.expression.get();
        // A bare variable is looked up as node, then edge, then value, and the shared handle is
        // passed on. A name bound as none of these falls through to the general evaluation below.
        if (expr != nullptr && expr->getExpressionType() == expressions::ExpressionType::VARIABLE) {
            const auto& name = static_cast<const expressions::VariableReferenceExpression*>(expr)->getVariableName();
            if (Record::SharedNode node = input.shareNode(name)) {
                out.setNode(item.alias, std::move(node));
                continue;
            }
            if (Record::SharedEdge edge = input.shareEdge(name)) {
                out.setEdge(item.alias, std::move(edge));
                continue;
            }
            if (const PropertyValue* value = input.findValue(name)) {
                out.setValue(item.alias, *value);
                continue;
            }
        }
        if (const PropertyValue* found = expressions::ExpressionEvaluationHelper::peekProperty(expr, input)) {
            expressions::bindValue(out, item.alias, *found, dataManager_);
            continue;
        }
        PropertyValue value;
        if (expr != nullptr) value = expressions::ExpressionEvaluationHelper::evaluate(expr, input, dataManager_, parameters);
        // A node or relationship taken out of a list or map is bound as one
        // again, for the patterns and writes after this projection.
        expressions::bindValue(out, item.alias, std::move(value), dataManager_);
    }
}

ProjectOperator::RecordFingerprint ProjectOperator::buildFingerprint(const Record& projected) const {
    RecordFingerprint f;
    fillFingerprint(projected, f);
    return f;
}

void ProjectOperator::fillFingerprint(const Record& projected, RecordFingerprint& f) const {
    // One slot per column, assigned in place: a reused key never grows.
    if (f.values.size() != items_.size()) f.values.assign(items_.size(), PropertyValue());
    for (size_t i = 0; i < items_.size(); ++i) {
        const std::string& alias = items_[i].alias;
        if (const Node* node = projected.findNode(alias)) {
            f.values[i] = PropertyValue(node->getId());
        } else if (const Edge* edge = projected.findEdge(alias)) {
            f.values[i] = PropertyValue(edge->getId());
        } else if (const PropertyValue* value = projected.findValue(alias)) {
            f.values[i] = *value;
        } else {
            // Written explicitly because a reused key still holds the previous row's value in this
            // slot.
            f.values[i] = PropertyValue();
        }
    }
    // Has to follow the last slot assignment, or a reused key would keep the hash of the row
    // before.
    f.computeHash();
}

// Works in two passes: the first resolves each column to a pointer, the second binds the output
// from those pointers. Some point into input, which must therefore stay unchanged until the second
// pass ends.
void ProjectOperator::projectDistinct(const Record& input, std::vector<Record>& output) {
    const size_t n = items_.size();
    // Sized before the loop, since probeColumns_ takes addresses of these slots and a later resize
    // could move them.
    if (probe_.values.size() != n) probe_.values.assign(n, PropertyValue());
    probeColumns_.resize(n);
    // Reset to null for each row: a pointer left from the previous row would make the second pass
    // bind a value column as a node or edge.
    keyNodes_.assign(n, nullptr);
    keyEdges_.assign(n, nullptr);
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    // The same columns in the same order as projectInto, keyed as
    // fillFingerprint keys them.
    for (size_t i = 0; i < n; ++i) {
        const expressions::Expression* expr = items_[i].expression.get();
        PropertyValue& slot = probe_.values[i];
        const PropertyValue*& column = probeColumns_[i];
        // The default is the column's own slot; the branches that find the value inside the input
        // row redirect the pointer and copy nothing.
        column = &slot;
        if (expr != nullptr && expr->getExpressionType() == expressions::ExpressionType::VARIABLE) {
            const auto& name = static_cast<const expressions::VariableReferenceExpression*>(expr)->getVariableName();
            if (const Node* node = input.findNode(name)) {
                keyNodes_[i] = node;
                slot = PropertyValue(node->getId());
                continue;
            }
            if (const Edge* edge = input.findEdge(name)) {
                keyEdges_[i] = edge;
                slot = PropertyValue(edge->getId());
                continue;
            }
            if (const PropertyValue* value = input.findValue(name)) {
                column = value;
                continue;
            }
        }
        if (const PropertyValue* found = readers_[i].peek(input)) {
            column = found;
            continue;
        }
        slot = expr != nullptr ? expressions::ExpressionEvaluationHelper::evaluate(expr, input, dataManager_, parameters)
                               : PropertyValue();
    }
    // A repeated key ends here, before an output row exists: if the only column is node 7 twice,
    // the second row stops at this line.
    if (!seenFingerprints_.insert(probeColumns_.data(), n)) return;
    Record& out = output.emplace_back();
    for (size_t i = 0; i < n; ++i) {
        const std::string& alias = items_[i].alias;
        // Called only for columns with a key node or edge, which the first pass sets for variable
        // expressions alone, so the cast holds.
        const auto& name = [&]() -> const std::string& {
            return static_cast<const expressions::VariableReferenceExpression*>(items_[i].expression.get())
                ->getVariableName();
        };
        if (keyNodes_[i] != nullptr) {
            // The slot holds just the id, so the node is fetched again from the input to bind the
            // entity itself.
            out.setNode(alias, input.shareNode(name()));
        } else if (keyEdges_[i] != nullptr) {
            out.setEdge(alias, input.shareEdge(name()));
        } else {
            expressions::bindValue(out, alias, *probeColumns_[i], dataManager_);
        }
    }
}

RecordBatch ProjectOperator::next() {
    RecordBatch input = child_->next();
    if (!input) return std::nullopt;
    const std::vector<Record>& records = *input;
    const size_t n = records.size();
    // DISTINCT may keep nothing of many batches.
    if (distinct_ && queryContext != nullptr) queryContext->checkGuard(guardWork(n));
    // DISTINCT stays off the pool because its rows share one set and one probe. Here the output is
    // sized beforehand and each task writes only its own element.
    if (!distinct_ && poolIsParallel(threadPool) && n >= kParallelThreshold) {
        std::vector<Record> output(n);
        parallelForInCallerView(*threadPool, 0, n, [&](unsigned long i) { output[i] = projectRecord(records[i]); });
        return output;
    }
    if (!distinct_) {
        // Each row is replaced by its projection in the batch it came in:
        // a row's columns read that row alone.
        for (Record& row : *input) {
            projectInto(row, projected_);
            // projected_ receives the old input row, whose storage the next projectInto clears and
            // fills again.
            std::swap(row, projected_);
        }
        // It now holds the last input row: no binding of it stays here.
        projected_.clear();
        return input;
    }
    std::vector<Record> output;
    if (uniqueAliases_) {
        for (const Record& r : records) projectDistinct(r, output);
        return output;
    }
    // With a repeated alias, several columns write to one name, so the key is read back from the
    // finished row rather than from the separate expressions.
    for (const Record& r : records) {
        projectInto(r, scratch_);
        fillFingerprint(scratch_, probe_);
        probeColumns_.clear();
        for (const PropertyValue& value : probe_.values) probeColumns_.push_back(&value);
        if (!seenFingerprints_.insert(probeColumns_.data(), probeColumns_.size())) continue;
        // Copied, not moved, so scratch_ keeps its storage for the next row.
        output.push_back(scratch_);
    }
    // May be an empty batch when every row was a repeat; only nullopt marks the end.
    return output;
}

}  // namespace graph::query::execution::operators
