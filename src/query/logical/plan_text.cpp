/*
 * Flattens an operator tree into indented rows of text. Both collectPlanRows overloads share one
 * depth-first walk, and planText joins the resulting rows into lines.
 */
#include "query/logical/plan_text.hpp"

#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// An explicit stack: a 100-hop chain is 100 levels deep, and plans of long
// patterns must not run out of call stack.
std::vector<std::pair<std::string, std::string>> collectPlanRows(const LogicalOperator* root) {
    // A default-made PlanNote holds no callable and tests false in the walk, so no operator gets a
    // note.
    return collectPlanRows(root, PlanNote());
}

std::vector<std::pair<std::string, std::string>> collectPlanRows(const LogicalOperator* root, const PlanNote& note) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::pair<const LogicalOperator*, std::size_t>> pending;
    // A null root leaves the stack empty, and the result is an empty list.
    if (root) pending.emplace_back(root, 0);
    while (!pending.empty()) {
        // The pair is copied out, not referenced, because pop_back destroys the stack entry on the
        // next line.
        auto [op, depth] = pending.back();
        pending.pop_back();
        std::string details = op->toString();
        if (note) {
            const std::string extra = note(op);
            if (!extra.empty()) details += " [" + extra + "]";
        }
        // An operator at depth 2 is indented by four spaces, the root by none.
        rows.emplace_back(std::string(depth * 2, ' ') + toString(op->getType()), std::move(details));
        auto children = op->getChildren();
        // Pushed in reverse because the stack pops the last entry first: for children left and
        // right, left ends on top, and its whole subtree is listed before right.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (*it) pending.emplace_back(*it, depth + 1);
        }
    }
    return rows;
}

std::string planText(const LogicalOperator* root) {
    std::string text;
    for (const auto& [name, details] : collectPlanRows(root)) {
        text += name + " " + details + "\n";
    }
    return text;
}

}  // namespace graph::query::logical
