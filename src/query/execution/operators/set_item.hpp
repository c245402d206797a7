#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// One item of SET and of MERGE's ON CREATE / ON MATCH lists. kind 0 sets
// variable.key = value, 1 adds the label key, 2 merges the map value into
// the entity's properties. Copies share the expression.
struct SetItem {
    int32_t kind = 0;
    std::string variable;
    std::string key;
    std::shared_ptr<expressions::Expression> value;
};

}  // namespace graph::query::execution::operators
