#pragma once

namespace graph::query::ir {

struct ProjectionBody;

// The pass over a RETURN or WITH body before it is planned: marks the items
// that aggregate and, for a body without aggregation, makes ORDER BY keys
// that name an alias sort on the aliased expression; for an aggregating
// body, each part of a key written as one of its items reads that item's
// alias.
// Raises nothing.
class SemanticAnalyzer {
public:
    SemanticAnalyzer() = delete;
    static void analyzeProjection(ProjectionBody& body);
};

}  // namespace graph::query::ir
