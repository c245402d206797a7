/*
 * Moves filter conditions down a plan towards the scans, so that rows are dropped early. The walk
 * rewrites children first, then splits a filter at its ANDs and tries to move each part below the
 * operator under it, depending on that operator's type and the variables the part reads. A part
 * that reaches a node scan may be absorbed as an equality or a range bound, and its filter then
 * disappears. What cannot move stays a filter where it stopped. Operators are moved, not copied,
 * so ownership passes through detachChild and setChild at every step.
 */
#include "query/optimizer/rules/filter_pushdown_rule.hpp"

#include <algorithm>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/value_comparison.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/optimizer/rewrite_children.hpp"

namespace graph::query::optimizer::rules {

using expressions::BinaryOperatorType;
using expressions::Expression;
using expressions::ExpressionType;
using logical::LogicalFilter;
using logical::LogicalOperator;
using logical::LogicalOpType;

namespace {

const expressions::BinaryOpExpression* asBinary(const Expression* e) {
    return e != nullptr && e->getExpressionType() == ExpressionType::BINARY_OP
               ? static_cast<const expressions::BinaryOpExpression*>(e)
               : nullptr;
}

// The extractors rely on this test: after it they cast the same node again to read its property
// name.
bool isPropertyOf(const Expression* e, const std::string& variable) {
    return e != nullptr && e->getExpressionType() == ExpressionType::PROPERTY_ACCESS &&
           static_cast<const expressions::VariableReferenceExpression*>(e)->getVariableName() == variable;
}

const expressions::LiteralExpression* asLiteral(const Expression* e) {
    return e != nullptr && e->getExpressionType() == ExpressionType::LITERAL
               ? static_cast<const expressions::LiteralExpression*>(e)
               : nullptr;
}

// A null expression gives an empty set. That is a subset of any set, so a condition that reads no
// variables passes every subset test below.
std::set<std::string> variablesOf(const Expression* e) {
    std::set<std::string> names;
    if (e != nullptr) expressions::ExpressionUtils::collectVariables(e, names);
    return names;
}

// A name the projection gives to anything but the variable of that name:
// below the projection the name means something else, or nothing.
bool renamesAny(const logical::LogicalProject& project, const std::set<std::string>& names) {
    for (const auto& item : project.items) {
        // Aliases the condition does not read cannot change its meaning, so they are skipped.
        if (names.count(item.alias) == 0) continue;
        const Expression* e = item.expression.get();
        // Passing n on as n is harmless; m AS n or n.age AS n gives the name another meaning.
        const bool same = e != nullptr && e->getExpressionType() == ExpressionType::VARIABLE &&
                          static_cast<const expressions::VariableReferenceExpression*>(e)->getVariableName() ==
                              item.alias;
        if (!same) return true;
    }
    return false;
}

bool isNumber(const PropertyValue& v) {
    return v.getType() == PropertyType::INTEGER || v.getType() == PropertyType::DOUBLE;
}

// The order of two bounds: integers and doubles by value, other values only
// within their own kind. Empty when the two do not compare; keeping either
// bound would then change the result.
std::optional<int> compareBounds(const PropertyValue& a, const PropertyValue& b) {
    // An integer and a double may be compared although their types differ; an integer and a string
    // may not.
    if (!(isNumber(a) && isNumber(b)) && a.getType() != b.getType()) return std::nullopt;
    return expressions::compareValues(a, b);
}

// Merges the bound into r. False, leaving r unchanged, when the bound does
// not compare with the one already there.
bool mergeBound(logical::RangePredicate& r, const PropertyValue& value, bool isLower, bool inclusive) {
    // References let the same code work on the lower or the upper bound.
    PropertyValue& current = isLower ? r.lower : r.upper;
    bool& currentInclusive = isLower ? r.lowerInclusive : r.upperInclusive;
    // A null value marks a bound that is not set yet, so the first one is taken as it is.
    if (current.getType() == PropertyType::NULL_TYPE) {
        current = value;
        currentInclusive = inclusive;
        return true;
    }
    const std::optional<int> order = compareBounds(current, value);
    if (!order) return false;
    // Tighter means a larger lower bound or a smaller upper one. With x > 5 stored, x > 7 compares
    // 5 with 7, gets a negative order and replaces it, while x > 3 changes nothing.
    const bool tighter = isLower ? *order < 0 : *order > 0;
    // At equal values the exclusive bound is the stricter one: x > 5 replaces x >= 5, but not the
    // other way round.
    if (tighter || (*order == 0 && !inclusive)) {
        current = value;
        currentInclusive = inclusive;
    }
    return true;
}

}  // namespace

// Appends the parts of nested ANDs from left to right: (a AND b) AND c gives a, b, c. Anything
// else, an OR included, is one part and keeps its original pointer, which pushPastFilter depends
// on.
void FilterPushdownRule::splitConjuncts(std::shared_ptr<Expression> e, std::vector<std::shared_ptr<Expression>>& out) {
    if (!e) return;
    const auto* binary = asBinary(e.get());
    if (binary != nullptr && binary->getOp() == BinaryOperatorType::AND) {
        // The AND node owns its operands and hands out raw pointers, so each one is cloned to get
        // an owner of its own.
        if (binary->getLeft() != nullptr) splitConjuncts(std::shared_ptr<Expression>(binary->getLeft()->clone()), out);
        if (binary->getRight() != nullptr) splitConjuncts(std::shared_ptr<Expression>(binary->getRight()->clone()), out);
        return;
    }
    out.push_back(std::move(e));
}

std::set<std::string> FilterPushdownRule::outputVarSet(const LogicalOperator* op) {
    std::set<std::string> names;
    if (op == nullptr) return names;
    for (auto& name : op->getOutputVariables()) names.insert(std::move(name));
    return names;
}

bool FilterPushdownRule::subsetOf(const std::set<std::string>& a, const std::set<std::string>& b) {
    // std::includes needs both ranges sorted, which std::set guarantees.
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Accepts both n.key = literal and literal = n.key. key and value are written only when the result
// is true.
bool FilterPushdownRule::extractPropertyEquality(const Expression* e, const std::string& variable, std::string& key,
                                                 PropertyValue& value) {
    const auto* binary = asBinary(e);
    if (binary == nullptr || binary->getOp() != BinaryOperatorType::EQUAL) return false;
    for (const auto& [p, l] : {std::pair{binary->getLeft(), binary->getRight()},
                               std::pair{binary->getRight(), binary->getLeft()}}) {
        const auto* literal = asLiteral(l);
        // A null literal is refused, so a comparison with null remains a filter and is not stored
        // as a value to look up.
        if (!isPropertyOf(p, variable) || literal == nullptr || literal->isNull()) continue;
        key = static_cast<const expressions::VariableReferenceExpression*>(p)->getPropertyName();
        value = literal->getValue();
        return true;
    }
    return false;
}

// Reads a comparison between a property and a literal as one bound of a range. The outputs are set
// only when the result is true.
bool FilterPushdownRule::extractPropertyRange(const Expression* e, const std::string& variable, std::string& key,
                                              PropertyValue& value, bool& isLower, bool& inclusive) {
    const auto* binary = asBinary(e);
    if (binary == nullptr) return false;
    const BinaryOperatorType op = binary->getOp();
    if (op != BinaryOperatorType::LESS_THAN && op != BinaryOperatorType::GREATER_THAN &&
        op != BinaryOperatorType::LESS_EQUAL && op != BinaryOperatorType::GREATER_EQUAL) {
        return false;
    }
    for (const bool swapped : {false, true}) {
        const Expression* p = swapped ? binary->getRight() : binary->getLeft();
        const auto* literal = asLiteral(swapped ? binary->getLeft() : binary->getRight());
        if (!isPropertyOf(p, variable) || literal == nullptr) continue;
        // Only integers, doubles and strings become bounds; other literals, null among them, leave
        // the condition as a filter.
        if (!literal->isInteger() && !literal->isDouble() && !literal->isString()) continue;
        key = static_cast<const expressions::VariableReferenceExpression*>(p)->getPropertyName();
        value = literal->getValue();
        // The property stands left of op, or right of it when swapped.
        const bool greater = op == BinaryOperatorType::GREATER_THAN || op == BinaryOperatorType::GREATER_EQUAL;
        // With the literal on the left the direction turns round: 5 < n.age has op LESS_THAN, so
        // greater is false and, being swapped, isLower becomes true, the same bound as n.age > 5.
        isLower = swapped ? !greater : greater;
        inclusive = op == BinaryOperatorType::LESS_EQUAL || op == BinaryOperatorType::GREATER_EQUAL;
        return true;
    }
    return false;
}

// Filters commute: the upper one moves below the lower one only when it
// then travels further down, so that two stuck filters never trade places.
std::unique_ptr<LogicalOperator> FilterPushdownRule::pushPastFilter(std::unique_ptr<LogicalOperator> op) {
    auto* upper = static_cast<LogicalFilter*>(op.get());
    auto* lower = static_cast<LogicalFilter*>(upper->child.get());
    if (lower->child == nullptr) return op;
    // A trial run: the upper condition is placed directly on the lower filter's input and pushed
    // from there. The predicate pointer is shared, not cloned, so that it can be recognized
    // afterwards.
    std::unique_ptr<LogicalOperator> moved =
        rewrite(std::make_unique<LogicalFilter>(lower->detachChild(0), upper->predicate));
    // The same pointer on top means the condition did not move. The trial filter is dropped, its
    // input goes back under the lower filter, and the original order stands.
    if (moved->getType() == LogicalOpType::Filter &&
        static_cast<LogicalFilter*>(moved.get())->predicate == upper->predicate) {
        lower->setChild(0, moved->detachChild(0));
        return op;
    }
    // The condition went further down or into a scan, so the lower filter takes the place of the
    // upper one, with the rewritten input beneath it. The old upper filter is destroyed on return.
    std::unique_ptr<LogicalOperator> kept = upper->detachChild(0);
    kept->setChild(0, std::move(moved));
    return kept;
}

std::unique_ptr<LogicalOperator> FilterPushdownRule::apply(std::unique_ptr<LogicalOperator> root,
                                                           const Statistics& /*stats*/) {
    return rewrite(std::move(root));
}

std::unique_ptr<LogicalOperator> FilterPushdownRule::rewrite(std::unique_ptr<LogicalOperator> op) {
    // Children go first, so filters further down have already sunk or been absorbed when this one
    // is examined.
    op = rewriteChildren(std::move(op), [this](auto child) { return rewrite(std::move(child)); });
    if (!op || op->getType() != LogicalOpType::Filter) return op;
    auto* filter = static_cast<LogicalFilter*>(op.get());
    // This copy keeps the predicate alive after the filter that held it is gone, and lets new
    // filters share it.
    const std::shared_ptr<Expression> p = filter->predicate;

    std::vector<std::shared_ptr<Expression>> conjuncts;
    splitConjuncts(p, conjuncts);
    // A single part needs no new filter; rebuilding it here would also make the recursion endless.
    if (conjuncts.size() >= 2) {
        std::unique_ptr<LogicalOperator> acc = filter->detachChild(0);
        // Wrapping from the last part to the first leaves the first one outermost: a AND b over X
        // becomes a filter on a above a filter on b above X. The repeated rewrite then pushes each
        // by itself, b before a.
        for (auto it = conjuncts.rbegin(); it != conjuncts.rend(); ++it) {
            acc = std::make_unique<LogicalFilter>(std::move(acc), *it);
        }
        return rewrite(std::move(acc));
    }

    const std::vector<LogicalOperator*> children = filter->getChildren();
    LogicalOperator* c = children.empty() ? nullptr : children[0];
    if (c == nullptr) return op;

    switch (c->getType()) {
        case LogicalOpType::Filter:
            return pushPastFilter(std::move(op));
        case LogicalOpType::Traversal:
        case LogicalOpType::VarLengthTraversal: {
            // A hop only extends its input rows: a condition on names its
            // input binds holds or fails the same before it, on fewer rows.
            const std::vector<LogicalOperator*> below = c->getChildren();
            if (below.empty() || below[0] == nullptr) return op;
            if (!subsetOf(variablesOf(p.get()), outputVarSet(below[0]))) return op;
            std::unique_ptr<LogicalOperator> hop = filter->detachChild(0);
            std::unique_ptr<LogicalOperator> input = hop->detachChild(0);
            // Only the new filter needs another rewrite; the rest of the input was handled by the
            // walk above.
            hop->setChild(0, rewrite(std::make_unique<LogicalFilter>(std::move(input), p)));
            return hop;
        }
        case LogicalOpType::Project: {
            auto* project = static_cast<logical::LogicalProject*>(c);
            const std::vector<LogicalOperator*> below = project->getChildren();
            if (below.empty() || below[0] == nullptr) return op;
            const std::set<std::string> vars = variablesOf(p.get());
            // The subset test is not enough by itself. If the input binds a and b and the
            // projection has a AS b, a condition on b passes it but would read a different b
            // below; renamesAny catches that.
            if (!subsetOf(vars, outputVarSet(below[0])) || renamesAny(*project, vars)) return op;
            std::unique_ptr<LogicalOperator> projection = filter->detachChild(0);
            std::unique_ptr<LogicalOperator> input = projection->detachChild(0);
            projection->setChild(0, std::make_unique<LogicalFilter>(std::move(input), p));
            // Walking the projection again reaches the filter now under it and pushes it further.
            // The recursion ends because each round places the filter lower.
            return rewrite(std::move(projection));
        }
        case LogicalOpType::Join: {
            const std::set<std::string> vars = variablesOf(p.get());
            const std::vector<LogicalOperator*> sides = c->getChildren();
            // The condition goes to the first side that binds all its variables, so one without
            // variables goes to slot 0. One that needs both sides stays above the join.
            for (size_t slot = 0; slot < 2 && slot < sides.size(); ++slot) {
                if (!subsetOf(vars, outputVarSet(sides[slot]))) continue;
                std::unique_ptr<LogicalOperator> join = filter->detachChild(0);
                std::unique_ptr<LogicalOperator> side = join->detachChild(slot);
                join->setChild(slot, std::make_unique<LogicalFilter>(std::move(side), p));
                return rewrite(std::move(join));
            }
            return op;
        }
        case LogicalOpType::NodeScan: {
            auto* scan = static_cast<logical::LogicalNodeScan*>(c);
            std::string key;
            PropertyValue value;
            // A number stays a filter, which the converter answers from an
            // index through a lookup.
            if (extractPropertyEquality(p.get(), scan->variable, key, value) && !isNumber(value)) {
                // The scan keeps one equality per key. For n.city = 'A' AND n.city = 'B' the
                // second part is absorbed first, and the other finds the key taken and remains a
                // filter, so both still apply.
                const bool taken = std::any_of(scan->propertyFilters.begin(), scan->propertyFilters.end(),
                                               [&](const auto& entry) { return entry.first == key; });
                if (!taken) {
                    scan->propertyFilters.emplace_back(key, std::move(value));
                    // The scan now carries the condition, so the scan replaces the filter, which
                    // is destroyed on return.
                    return filter->detachChild(0);
                }
            }
            bool isLower = false;
            bool inclusive = false;
            if (extractPropertyRange(p.get(), scan->variable, key, value, isLower, inclusive)) {
                auto entry = std::find_if(scan->rangePredicates.begin(), scan->rangePredicates.end(),
                                          [&](const auto& r) { return r.key == key; });
                if (entry != scan->rangePredicates.end()) {
                    // A bound that cannot be compared, such as n.x > 'a' after n.x > 5, stays a
                    // filter, so neither condition is lost.
                    if (!mergeBound(*entry, value, isLower, inclusive)) return op;
                } else {
                    // One entry per key collects both sides: n.age > 5 and n.age < 9 end up in the
                    // same predicate. The two sides are not checked against each other.
                    logical::RangePredicate fresh;
                    fresh.key = key;
                    mergeBound(fresh, value, isLower, inclusive);
                    scan->rangePredicates.push_back(std::move(fresh));
                }
                return filter->detachChild(0);
            }
            return op;
        }
        default:
            return op;
    }
}

}  // namespace graph::query::optimizer::rules
