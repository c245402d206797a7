#pragma once

#include <sstream>
#include <string>

namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::debug {

// Renders a physical tree as indented text with box-drawing connectors, one
// operator's toString per line:
//
//   (empty line)
//   Execution Plan:
//   └── Root
//       ├── First child
//       └── Last child
//
// A null root renders as "Null Plan".
class PlanVisualizer {
public:
    static std::string visualize(const query::execution::PhysicalOperator* root);
    static void printRecursive(const query::execution::PhysicalOperator* op, std::string prefix, bool last,
                               std::ostringstream& out);
};

}  // namespace graph::debug
