#pragma once

#include <memory>
#include <string>

namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::query::optimizer {

struct Statistics;

// One rewrite of a finished logical plan. apply takes the root and returns
// the root of the rewritten plan (the same operator, one from below it, a
// new one, or null for a null root); operators left out are destroyed. A
// rule never clones operators: it moves them with detachChild and setChild,
// builds new ones around them or changes fields in place. Rules keep no
// state between calls, so one rule object serves every plan, on any thread.
//
// The pass driver sees a change only when the root's own text changes; a
// rule with nothing to do returns the tree it was given.
class OptimizerRule {
public:
    virtual ~OptimizerRule() = default;
    virtual std::string getName() const = 0;
    virtual std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                            const Statistics& stats) = 0;
};

}  // namespace graph::query::optimizer
