#pragma once

#include <memory>

namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::parser::cypher::helpers {

// Hangs the plan built so far under the next create operator.
class OperatorChain {
public:
    using OperatorPtr = std::unique_ptr<query::logical::LogicalOperator>;

    OperatorChain() = delete;

    // next, with existing as its only child when next creates a node or a
    // relationship (a child next already held is released). In every other
    // case, either argument null included, existing is released.
    static OperatorPtr chain(OperatorPtr existing, OperatorPtr next);
};

}  // namespace graph::parser::cypher::helpers
