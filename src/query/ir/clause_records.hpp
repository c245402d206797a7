#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::ir {

// One plain record per clause, filled by CypherASTBuilder from the parse
// tree and read by the plan builder. Records hold names as written (back
// quotes removed), constants as values and everything computed per row as
// shared expression trees; never a parse-tree pointer. Lists keep the order
// of the query text.
//
// Vocabularies shared with the plan builder:
//   relationship direction  "out", "in", "both"
//   SET item kind           0 property, 1 label, 2 map merge
//   REMOVE item kind        0 property, 1 label
//   constraint type         "unique", "not_null", "property_type", "node_key"
//   constraint entity       "node", "edge"
//   vector metric default   "L2"
//   open range bounds       1 and no upper bound (the largest 32-bit value)

using ExpressionPtr = std::shared_ptr<expressions::Expression>;

inline constexpr int32_t OPEN_RANGE_MIN_HOPS = 1;
inline constexpr int32_t OPEN_RANGE_MAX_HOPS = std::numeric_limits<int32_t>::max();

struct NodePatternAST {
    std::string variable;
    std::vector<std::string> labels;
    // Constant property values; a key written twice occurs twice.
    std::vector<std::pair<std::string, PropertyValue>> properties;
    // Values computed per row; one occurrence of a key is in one map only.
    std::unordered_map<std::string, ExpressionPtr> propertyExpressions;
};

struct RelationshipPatternAST {
    std::string variable;
    std::string type;
    std::string direction = "both";
    PropertyMap properties;
    std::unordered_map<std::string, ExpressionPtr> propertyExpressions;
    bool variableLength = false;
    int32_t minHops = 1;
    int32_t maxHops = 1;
};

struct PatternChainAST {
    RelationshipPatternAST relationship;
    NodePatternAST node;
};

struct PatternPartAST {
    std::string pathVariable;  // MATCH only
    NodePatternAST startNode;
    std::vector<PatternChainAST> chain;
};

struct MatchClause {
    std::vector<PatternPartAST> patternParts;
    ExpressionPtr where;
    bool optional = false;
};

struct CreateClause {
    std::vector<PatternPartAST> patternParts;
};

struct SetItemAST {
    int32_t kind = 0;
    std::string variable;
    std::string key;  // kind 0 property key, kind 1 label, kind 2 empty
    ExpressionPtr value;  // null for kind 1
};

struct MergeClause {
    PatternPartAST pattern;
    std::vector<SetItemAST> onCreate;
    std::vector<SetItemAST> onMatch;
};

struct SetClause {
    std::vector<SetItemAST> items;
};

struct RemoveItemAST {
    int32_t kind = 0;
    std::string variable;
    std::string key;
};

struct RemoveClause {
    std::vector<RemoveItemAST> items;
};

struct DeleteClause {
    std::vector<std::string> expressions;  // the variables deleted
    bool detach = false;
};

struct ProjectionItem {
    ExpressionPtr expression;
    std::string alias;
    bool containsAggregate = false;  // set by the projection analysis
    bool isAggregateCall = false;    // set by the projection analysis
};

struct SortItem {
    ExpressionPtr expression;
    bool ascending = true;
};

struct ProjectionBody {
    std::vector<ProjectionItem> items;
    std::vector<SortItem> orderBy;
    std::optional<int64_t> skip;   // never negative
    std::optional<int64_t> limit;  // never negative
    bool distinct = false;
    bool returnAll = false;
    bool hasAggregation = false;  // set by the projection analysis
};

struct WithClause {
    ProjectionBody body;
    ExpressionPtr where;
};

// Exactly one of listExpression and listValues carries the list: the values
// when the list is a literal of constants only, else the expression.
struct UnwindClause {
    std::string alias;
    ExpressionPtr listExpression;
    std::vector<PropertyValue> listValues;
};

struct CallClause {
    std::string procedureName;
    // Each argument's constant value, null where the argument is computed
    // per row; argumentExpressions[i] always holds argument i's tree.
    std::vector<PropertyValue> arguments;
    bool standalone = false;
    // (result field, variable) per YIELD item.
    std::vector<std::pair<std::string, std::string>> yieldItems;
    std::vector<ExpressionPtr> argumentExpressions;
    ExpressionPtr where;  // the WHERE after the YIELD items
};

struct ShowIndexesClause {};
struct ShowConstraintsClause {};

struct DropIndexClause {
    std::string name;
    std::string label;
    std::string property;
};

struct CreateIndexClause {
    std::string name;
    std::string label;
    std::vector<std::string> properties;
};

struct CreateVectorIndexClause {
    std::string name;
    std::string label;
    std::string property;
    int32_t dimension = 0;  // at least 1 once built
    std::string metric = "L2";
};

struct CreateConstraintClause {
    std::string name;
    std::string entityType;
    std::string constraintType;
    std::string label;
    std::vector<std::string> properties;
    std::string propertyType;
};

struct DropConstraintClause {
    std::string name;
    bool ifExists = false;
};

}  // namespace graph::query::ir
