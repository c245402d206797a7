#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/ir/clause_records.hpp"

namespace graph::query::logical {
class LogicalOperator;
}

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::planner {
class ProcedureRegistry;
}

namespace graph::query::ir {

namespace detail {
struct Scope;
}

// Turns the record of one clause and the plan built so far into the new plan
// root. One builder serves one statement: the visitor calls one build per
// clause in text order and copies the two flags into the query plan at the
// end. The flags only ever rise. Failures are std::runtime_error with the
// text a user sees.
class LogicalPlanBuilder {
public:
    using PlanPtr = std::unique_ptr<logical::LogicalOperator>;

    explicit LogicalPlanBuilder(const planner::ProcedureRegistry* registry = nullptr);

    bool mutatesData() const { return mutatesData_; }
    bool mutatesSchema() const { return mutatesSchema_; }

    // Variables that rows entering the next builds already bind although the
    // input plan does not list them, such as those of the row a FOREACH body
    // runs on. They count as bound like the input's output variables.
    void setOuterVariables(std::vector<std::string> names);
    // While set, the builds plan the body of a CALL subquery, whose WITH
    // clauses may import names of the outer row that no plan here lists.
    void setInSubqueryBody(bool inBody) { inSubqueryBody_ = inBody; }
    bool inSubqueryBody() const { return inSubqueryBody_; }
    // The outer names a CALL subquery imports: its body's rows carry them
    // until a projection drops them.
    void setImportedVariables(std::vector<std::string> names) { importedVariables_ = std::move(names); }
    const std::vector<std::string>& importedVariables() const { return importedVariables_; }

    // Refuses, before anything runs, an expression of a clause over input
    // that reads a name no earlier clause binds ("Undefined variable: b") or
    // calls an aggregate, which only RETURN and WITH compute; place names
    // the clause for the message.
    void requireReadable(const expressions::Expression* expression, const logical::LogicalOperator* input,
                         const std::string& place) const;

    PlanPtr buildMatch(const MatchClause& clause, PlanPtr input);
    PlanPtr buildCreate(const CreateClause& clause, PlanPtr input);
    PlanPtr buildMerge(const MergeClause& clause, PlanPtr input);
    PlanPtr buildReturn(const ProjectionBody& body, PlanPtr input);
    PlanPtr buildWith(const WithClause& clause, PlanPtr input);
    PlanPtr buildUnwind(const UnwindClause& clause, PlanPtr input);
    PlanPtr buildCall(const CallClause& clause, PlanPtr input);
    PlanPtr buildSet(const SetClause& clause, PlanPtr input);
    PlanPtr buildRemove(const RemoveClause& clause, PlanPtr input);
    PlanPtr buildDelete(const DeleteClause& clause, PlanPtr input);

    PlanPtr buildShowIndexes(const ShowIndexesClause& clause);
    PlanPtr buildShowConstraints(const ShowConstraintsClause& clause);
    PlanPtr buildCreateIndex(const CreateIndexClause& clause);
    PlanPtr buildDropIndex(const DropIndexClause& clause);
    PlanPtr buildCreateVectorIndex(const CreateVectorIndexClause& clause);
    PlanPtr buildCreateConstraint(const CreateConstraintClause& clause);
    PlanPtr buildDropConstraint(const DropConstraintClause& clause);

    // Wraps plan in one filter variable.key = expression per entry.
    static void addPropertyFilters(PlanPtr& plan, const std::string& variable,
                                   const std::unordered_map<std::string, ExpressionPtr>& properties);

private:
    using Bound = std::unordered_set<std::string>;

    // "__anon_" + a counter shared by every clause of the statement, so two
    // clauses never reuse one hidden name.
    std::string hiddenName();
    Bound boundBy(const logical::LogicalOperator* plan) const;
    // What a clause over plan may read.
    detail::Scope scopeOf(const logical::LogicalOperator* plan) const;
    // The names a MATCH clause reads, checked before it is built.
    void checkMatch(const MatchClause& clause, const logical::LogicalOperator* input) const;
    // Adds one filter per entry whose value reads only bound names (and the
    // element's own); the others wait in deferredFilters_ for the names the
    // rest of the clause, or the input of an optional match, binds.
    void addPatternFilters(PlanPtr& plan, const std::string& variable,
                           const std::unordered_map<std::string, ExpressionPtr>& properties, const Bound& bound,
                           std::initializer_list<std::string> local);

    // patternEdges: the relationships of the clause that input binds; the
    // part's own are appended.
    PlanPtr buildPatternPart(const PatternPartAST& part, PlanPtr input, Bound& bound,
                             std::vector<std::string>* nodeNames, std::vector<std::string>* edgeNames,
                             std::vector<std::string>& patternEdges);
    PlanPtr buildMatchParts(const MatchClause& clause, PlanPtr input, Bound& bound);
    PlanPtr buildProjection(const ProjectionBody& body, PlanPtr input);
    PlanPtr buildBody(const ProjectionBody& body, PlanPtr plan);
    // Refuses RETURN * or WITH * over rows that carry no name of the query.
    void requireNamesInScope(const logical::LogicalOperator& input, const std::string& clause) const;

    const planner::ProcedureRegistry* registry_;
    bool mutatesData_ = false;
    bool mutatesSchema_ = false;
    int anonCounter_ = 0;
    // Relationship names that a range of hops binds, as a list.
    std::unordered_set<std::string> rangeEdges_;
    std::vector<std::string> outerVariables_;
    bool inSubqueryBody_ = false;
    std::vector<std::string> importedVariables_;
    // Pattern filters of the clause being built that read names bound later.
    std::vector<ExpressionPtr> deferredFilters_;
};

}  // namespace graph::query::ir
