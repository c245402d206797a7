/*
 * Draws an operator tree depth first, one line per operator, handing each child the prefix its
 * parent has built up.
 */
#include "query/plan_visualizer.hpp"

#include "query/execution/physical_operator.hpp"

namespace graph::debug {

std::string PlanVisualizer::visualize(const query::execution::PhysicalOperator* root) {
    if (root == nullptr) return "Null Plan";
    std::ostringstream out;
    out << "\nExecution Plan:\n";
    printRecursive(root, "", true, out);
    return out.str();
}

// prefix is a copy, so extending it for the children leaves the siblings' indent alone. op must
// not be null; visualize checks only the root.
void PlanVisualizer::printRecursive(const query::execution::PhysicalOperator* op, std::string prefix, bool last,
                                    std::ostringstream& out) {
    out << prefix;
    if (last) {
        out << "\u2514\u2500\u2500 ";
        prefix += "    ";
    } else {
        // More siblings follow, so the bar runs on through the lines of this operator's subtree.
        out << "\u251c\u2500\u2500 ";
        prefix += "\u2502   ";
    }
    out << op->toString() << '\n';
    const auto children = op->getChildren();
    for (size_t i = 0; i < children.size(); ++i) {
        printRecursive(children[i], prefix, i + 1 == children.size(), out);
    }
}

}  // namespace graph::debug
