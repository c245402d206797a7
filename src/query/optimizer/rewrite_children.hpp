#pragma once

#include <functional>
#include <memory>

namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::query::optimizer {

using RewriteStep = std::function<std::unique_ptr<logical::LogicalOperator>(std::unique_ptr<logical::LogicalOperator>)>;

// The children-first walk five rules share: the children list is taken
// once, and for each slot position i in it the child is taken out with
// detachChild(i), passed through rewrite and put back with setChild(i, ...).
// The caller then examines the operator itself. Returns op (null for null).
std::unique_ptr<logical::LogicalOperator> rewriteChildren(std::unique_ptr<logical::LogicalOperator> op,
                                                          const RewriteStep& rewrite);

}  // namespace graph::query::optimizer
