/*
 * Replaces each child of an operator by its rewritten form, in slot order; the child count is read
 * before the loop because an operator may list fewer children while one is detached.
 */
#include "query/optimizer/rewrite_children.hpp"

#include "query/logical/logical_operator.hpp"

namespace graph::query::optimizer {

std::unique_ptr<logical::LogicalOperator> rewriteChildren(std::unique_ptr<logical::LogicalOperator> op,
                                                          const RewriteStep& rewrite) {
    if (!op) return nullptr;
    const size_t count = op->getChildren().size();
    for (size_t i = 0; i < count; ++i) {
        op->setChild(i, rewrite(op->detachChild(i)));
    }
    return op;
}

}  // namespace graph::query::optimizer
