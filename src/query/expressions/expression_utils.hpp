#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query/logical/logical_agg_item.hpp"

namespace graph::query::expressions {

class Expression;
class FunctionCallExpression;

// Inspection and rewriting of expression trees without evaluating them:
// which names are aggregates, where aggregate calls sit, which variables a
// tree reads, and the extraction of aggregate calls into aggregate items.
class ExpressionUtils {
public:
    ExpressionUtils() = delete;

    // "count", "sum", "avg", "min", "max", "collect", "stdev", "stdevp",
    // "percentiledisc", "percentilecont".
    static const std::vector<std::string>& getAggregateFunctionNames();
    // Case-insensitive; namespaced names are never aggregates.
    static bool isAggregateFunction(const std::string& name);
    static bool containsAggregate(const Expression* expression);
    // The first aggregate call of the tree in child order, or null. With
    // nestedOnly, only a call that no projection can compute: one in the
    // condition or result of a list or pattern comprehension, a quantifier's
    // condition, a reduce step, an EXISTS condition or another aggregate's
    // arguments; place is then set to that construct ("a list
    // comprehension"). A comprehension's list stays open to aggregates: it
    // is computed once per row, outside the construct.
    static const FunctionCallExpression* findAggregate(const Expression* expression, bool nestedOnly,
                                                       std::string* place = nullptr);

    // Adds every variable name the tree reads (loop variables included:
    // there is no scoping). A shortest path adds both end variables, empty
    // ones too.
    static void collectVariables(const Expression* expression, std::set<std::string>& names);
    static void collectVariables(const Expression* expression, std::unordered_set<std::string>& names);
    // The names the tree reads from its row: names bound by a comprehension,
    // reduce, quantifier or pattern inside it are left out where they are
    // bound.
    static void collectFreeVariables(const Expression* expression, std::set<std::string>& names);
    // A copy of the tree in which each free name (or name.key, by its text)
    // that substitutions holds becomes a copy of its expression; name.key of
    // a name that stands for a bare name reads that name's key, of any other
    // expression it stays as written.
    static std::unique_ptr<Expression> substituteVariables(
        const Expression* expression, const std::unordered_map<std::string, const Expression*>& substitutions);
    // A copy of the tree in which each part whose text replacements holds
    // becomes a copy of its expression, the outermost part first, and
    // name.key of a name that stands for a bare name reads that name's key;
    // a part that reads a name bound inside the tree stays as written.
    static std::unique_ptr<Expression> substituteExpressions(
        const Expression* expression, const std::unordered_map<std::string, const Expression*>& replacements);

    // A copy of the tree in which every aggregate call becomes the variable
    // "__agg_" + counter, with one item appended per call and the counter
    // advanced. Aggregates are found at any depth, inside comprehensions,
    // reduce, quantifiers, map projections and patterns too; an aggregate's
    // own arguments are copied as they are. An aggregate whose arguments
    // read a variable that an enclosing comprehension, reduce, quantifier
    // or pattern binds cannot be computed before that construct runs: it
    // throws std::runtime_error.
    static std::unique_ptr<Expression> extractAndReplaceAggregates(
        const Expression* expression, std::vector<logical::LogicalAggItem>& aggregates, std::size_t& counter);
};

}  // namespace graph::query::expressions
