#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace graph::query::logical {

class LogicalOperator;

// One row per operator, depth first, a parent before its children, null
// child entries skipped: (two spaces per level of depth, then the type's
// name; the operator's own text). The rows of EXPLAIN.
std::vector<std::pair<std::string, std::string>> collectPlanRows(const LogicalOperator* root);

// The same, each operator's text followed by " [note]" where note(op) is
// not empty.
using PlanNote = std::function<std::string(const LogicalOperator*)>;
std::vector<std::pair<std::string, std::string>> collectPlanRows(const LogicalOperator* root, const PlanNote& note);

// The rows above as lines "<operator> <details>\n"; empty for a null root.
std::string planText(const LogicalOperator* root);

}  // namespace graph::query::logical
