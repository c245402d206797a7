#pragma once

#include <memory>
#include <string>

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::logical {

// One aggregate of the logical aggregate operator: the call that the
// projection's expression used, and the placeholder variable its result is
// bound to.
struct LogicalAggItem {
    std::string functionName;                               // lower case
    std::shared_ptr<expressions::Expression> argument;      // null for count(*)
    std::string alias;                                      // "__agg_" + counter
    bool distinct = false;
    std::shared_ptr<expressions::Expression> secondArgument;  // percentiles only
};

}  // namespace graph::query::logical
