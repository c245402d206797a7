#pragma once

#include <string>

#include "query/query_plan.hpp"

namespace graph::parser {

// The door through which the query engine hands query text of one language
// to its front end. Implementations serialise their own calls: the engine
// calls them from any thread and holds no lock around the call.
class IQueryParser {
public:
    virtual ~IQueryParser() = default;

    // The optimized logical plan of the text, with its four flags. Syntax
    // and planning errors are std::runtime_error with the front end's texts.
    virtual query::QueryPlan parseToLogical(const std::string& query) const = 0;
};

}  // namespace graph::parser
