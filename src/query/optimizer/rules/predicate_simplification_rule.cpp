/*
 * Shrinks filter predicates and the chains of filters that hold them. rewrite goes bottom-up, so a
 * filter meets an input that is already simplified; it runs simplifyExpr on its own predicate,
 * then drops itself, merges with the filter below, or is rebuilt around the new predicate.
 * Expressions are not edited in place: a changed predicate is a new object, and an unchanged one
 * comes back as the same pointer.
 */
#include "query/optimizer/rules/predicate_simplification_rule.hpp"

#include "query/expressions/basic_expressions.hpp"
#include "query/logical/match_operators.hpp"
#include "query/optimizer/rewrite_children.hpp"

namespace graph::query::optimizer::rules {

using expressions::BinaryOperatorType;
using expressions::Expression;
using expressions::ExpressionType;
using logical::LogicalFilter;
using logical::LogicalOperator;

namespace {

// A null pointer and a literal that is not boolean both give false, so callers need no check of
// their own.
bool isBooleanLiteral(const Expression* e, bool value) {
    if (e == nullptr || e->getExpressionType() != ExpressionType::LITERAL) return false;
    const auto* literal = static_cast<const expressions::LiteralExpression*>(e);
    return literal->isBoolean() && literal->getBooleanValue() == value;
}

// Operands belong to their parent expression, so a part that is to outlive the parent has to be
// copied.
std::shared_ptr<Expression> cloneShared(const Expression* e) { return std::shared_ptr<Expression>(e->clone()); }

}  // namespace

std::shared_ptr<Expression> PredicateSimplificationRule::simplifyExpr(std::shared_ptr<Expression> e) {
    if (!e) return e;
    if (e->getExpressionType() == ExpressionType::UNARY_OP) {
        const auto* outer = static_cast<const expressions::UnaryOpExpression*>(e.get());
        const Expression* operand = outer->getOperand();
        if (outer->getOp() == expressions::UnaryOperatorType::NOT && operand != nullptr &&
            operand->getExpressionType() == ExpressionType::UNARY_OP) {
            const auto* inner = static_cast<const expressions::UnaryOpExpression*>(operand);
            if (inner->getOp() == expressions::UnaryOperatorType::NOT) {
                // The inner NOT falls away with the outer one; if it has no operand there is
                // nothing to return in its place, and e is kept.
                return inner->getOperand() != nullptr ? cloneShared(inner->getOperand()) : e;
            }
        }
        return e;
    }
    if (e->getExpressionType() != ExpressionType::BINARY_OP) return e;
    const auto* binary = static_cast<const expressions::BinaryOpExpression*>(e.get());
    const Expression* left = binary->getLeft();
    const Expression* right = binary->getRight();
    if (binary->getOp() == BinaryOperatorType::AND) {
        // One false decides an AND whatever the other side is, even null, so this test comes
        // before those that return the other side.
        if (isBooleanLiteral(left, false) || isBooleanLiteral(right, false)) {
            return std::make_shared<expressions::LiteralExpression>(false);
        }
        if (isBooleanLiteral(left, true) && right != nullptr) return cloneShared(right);
        if (isBooleanLiteral(right, true) && left != nullptr) return cloneShared(left);
    } else if (binary->getOp() == BinaryOperatorType::OR) {
        if (isBooleanLiteral(left, true) || isBooleanLiteral(right, true)) {
            return std::make_shared<expressions::LiteralExpression>(true);
        }
        if (isBooleanLiteral(left, false) && right != nullptr) return cloneShared(right);
        if (isBooleanLiteral(right, false) && left != nullptr) return cloneShared(left);
    }
    return e;
}

std::unique_ptr<LogicalOperator> PredicateSimplificationRule::apply(std::unique_ptr<LogicalOperator> root,
                                                                    const Statistics& /*stats*/) {
    return rewrite(std::move(root));
}

std::unique_ptr<LogicalOperator> PredicateSimplificationRule::rewrite(std::unique_ptr<LogicalOperator> op) {
    op = rewriteChildren(std::move(op), [this](auto child) { return rewrite(std::move(child)); });
    if (!op || op->getType() != logical::LogicalOpType::Filter) return op;
    auto* filter = static_cast<LogicalFilter*>(op.get());

    std::shared_ptr<Expression> s = simplifyExpr(filter->predicate);
    // The input takes the filter's place. A predicate that is constantly false stays as a filter.
    if (isBooleanLiteral(s.get(), true)) return filter->detachChild(0);

    LogicalOperator* input = filter->child.get();
    if (input != nullptr && input->getType() == logical::LogicalOpType::Filter && s) {
        auto* below = static_cast<LogicalFilter*>(input);
        if (below->predicate) {
            // Predicates are compared by their text. If equal, the lower filter alone does the
            // work and the upper one goes.
            if (s->toString() == below->predicate->toString()) return filter->detachChild(0);
            auto merged = std::make_shared<expressions::BinaryOpExpression>(
                s->clone(), BinaryOperatorType::AND, below->predicate->clone());
            // The lower filter has already absorbed those under it, so filters a, b and c from top
            // to bottom end as a AND (b AND c). Simplifying again folds a constant that the merge
            // brought to the top node.
            return std::make_unique<LogicalFilter>(below->detachChild(0), simplifyExpr(std::move(merged)));
        }
    }
    // A pointer comparison is enough, since simplifyExpr returns its argument when nothing
    // changed.
    if (s != filter->predicate) return std::make_unique<LogicalFilter>(filter->detachChild(0), std::move(s));
    return op;
}

}  // namespace graph::query::optimizer::rules
