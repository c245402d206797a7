/*
 * Reorders joins so that inputs expected to be small are joined first. The pass works bottom-up:
 * rewrite finishes the children, then takes a join apart with flatten into a list of inputs that
 * are not joins, ranks them by estimateCardinality and chains them into a new tree. Ownership
 * moves with the operators, from the old joins into the list and from there into the new joins.
 */
#include "query/optimizer/rules/join_reorder_rule.hpp"

#include <algorithm>

#include "query/logical/match_operators.hpp"
#include "query/optimizer/rewrite_children.hpp"
#include "query/optimizer/statistics.hpp"

namespace graph::query::optimizer::rules {

using logical::LogicalOperator;
using logical::LogicalOpType;

std::unique_ptr<LogicalOperator> JoinReorderRule::apply(std::unique_ptr<LogicalOperator> root,
                                                        const Statistics& stats) {
    return rewrite(std::move(root), stats);
}

// Goes left before right, so the list has the order of the plan, which the sort in rewrite keeps
// for ties. Null sides are skipped, so the list may end up empty.
void JoinReorderRule::flatten(std::unique_ptr<LogicalOperator> op, std::vector<std::unique_ptr<LogicalOperator>>& inputs) {
    if (!op) return;
    if (op->getType() != LogicalOpType::Join) {
        inputs.push_back(std::move(op));
        return;
    }
    flatten(op->detachChild(0), inputs);
    flatten(op->detachChild(1), inputs);
}

double JoinReorderRule::estimateCardinality(const LogicalOperator* op, const Statistics& stats) {
    const auto total = static_cast<double>(stats.totalNodes);
    if (op == nullptr) return total;
    if (op->getType() == LogicalOpType::NodeScan) {
        double estimate = total;
        // The smallest label count bounds the scan: with 1000 nodes in total and labels of 200 and
        // 50 nodes the estimate is 50. A label without an entry counts as the total and narrows
        // nothing.
        for (const auto& label : static_cast<const logical::LogicalNodeScan*>(op)->labels) {
            const auto entry = stats.labelStats.find(label);
            estimate = std::min(estimate, entry != stats.labelStats.end()
                                              ? static_cast<double>(entry->second.nodeCount)
                                              : total);
        }
        return estimate;
    }
    const std::vector<LogicalOperator*> children = op->getChildren();
    if (children.empty()) return 1.0;
    // Other operators multiply their inputs: a filter over a scan of 50 stays at 50, and inputs of
    // 50 and 20 give 1000.
    double product = 1.0;
    for (const LogicalOperator* child : children) product *= estimateCardinality(child, stats);
    return product > 0 ? product : total;
}

std::unique_ptr<LogicalOperator> JoinReorderRule::rewrite(std::unique_ptr<LogicalOperator> op, const Statistics& stats) {
    op = rewriteChildren(std::move(op), [this, &stats](auto child) { return rewrite(std::move(child), stats); });
    if (!op || op->getType() != LogicalOpType::Join) return op;

    std::vector<std::unique_ptr<LogicalOperator>> inputs;
    flatten(std::move(op), inputs);
    if (inputs.empty()) return nullptr;
    if (inputs.size() == 1) return std::move(inputs.front());

    std::vector<std::pair<double, std::unique_ptr<LogicalOperator>>> ranked;
    ranked.reserve(inputs.size());
    for (auto& input : inputs) {
        const double estimate = estimateCardinality(input.get(), stats);
        ranked.emplace_back(estimate, std::move(input));
    }
    // Equal estimates keep their order: the plan text must not depend on
    // the sort's tie handling.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Estimates 5, 20 and 100 become ((5 x 20) x 100).
    std::unique_ptr<LogicalOperator> acc = std::move(ranked.front().second);
    for (size_t i = 1; i < ranked.size(); ++i) {
        acc = std::make_unique<logical::LogicalJoin>(std::move(acc), std::move(ranked[i].second));
    }
    return acc;
}

}  // namespace graph::query::optimizer::rules
