#pragma once

#include <memory>
#include <string>

#include "query/optimizer/optimizer_rule.hpp"
#include <set>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::optimizer::rules {

// Splits conjunctions into one filter each, moves a filter below a
// projection, another filter or a hop, or into the join input that binds all
// its variables, and folds equality (numbers excepted) and range comparisons
// with a literal into the node scan below.
class FilterPushdownRule : public OptimizerRule {
public:

    std::string getName() const override { return "FilterPushdownRule"; }
    std::unique_ptr<logical::LogicalOperator> apply(std::unique_ptr<logical::LogicalOperator> root,
                                                    const Statistics& stats) override;

    static void splitConjuncts(std::shared_ptr<expressions::Expression> e,
                               std::vector<std::shared_ptr<expressions::Expression>>& out);
    static std::set<std::string> outputVarSet(const logical::LogicalOperator* op);
    static bool subsetOf(const std::set<std::string>& a, const std::set<std::string>& b);
    // variable.key = literal (either side); a null literal does not count:
    // an equality with null is never true, a scan filter on null would be.
    static bool extractPropertyEquality(const expressions::Expression* e, const std::string& variable,
                                        std::string& key, PropertyValue& value);
    // variable.key compared with an integer, double or string literal.
    static bool extractPropertyRange(const expressions::Expression* e, const std::string& variable,
                                     std::string& key, PropertyValue& value, bool& isLower, bool& inclusive);

private:
    std::unique_ptr<logical::LogicalOperator> rewrite(std::unique_ptr<logical::LogicalOperator> op);
    std::unique_ptr<logical::LogicalOperator> pushPastFilter(std::unique_ptr<logical::LogicalOperator> op);
};

}  // namespace graph::query::optimizer::rules
