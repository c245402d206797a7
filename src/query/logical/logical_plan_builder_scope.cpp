// What the names of a clause may refer to: columns named once, a name kept
// to one kind of entity, and expressions that read only names in scope.
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/ir/clause_records.hpp"
#include "query/logical/create_merge_operators.hpp"
#include "query/logical/logical_plan_builder_support.hpp"
#include "query/logical/match_operators.hpp"
#include "query/logical/projection_operators.hpp"
#include "query/query_error_messages.hpp"

namespace graph::query::ir::detail {

namespace {

using logical::LogicalOperator;
using logical::LogicalOpType;

// The words go straight into the message of requirePatternKinds. The switch has no default, so a
// compiler that checks enum switches can point out an EntityKind added without a word here; the
// return after it covers a value outside the enumerators.
const char* kindName(EntityKind kind) {
    switch (kind) {
        case EntityKind::Node: return "node";
        case EntityKind::Relationship: return "relationship";
        case EntityKind::Path: return "path";
        case EntityKind::Value: return "value";
    }
    return "value";
}

// The name a bare variable reference reads, else null.
const std::string* bareName(const expressions::Expression* expression) {
    // The pointer handed back refers to a string reached through the expression, not to a copy, so
    // it must not be kept longer than the expression.
    if (!expression || expression->getExpressionType() != expressions::ExpressionType::VARIABLE) return nullptr;
    return &static_cast<const expressions::VariableReferenceExpression*>(expression)->getVariableName();
}

// A later note for the same name replaces the earlier kind. Elements without a name are skipped
// here, so callers can pass a variable field on without testing it first.
void note(EntityKinds& kinds, const std::string& name, EntityKind kind) {
    if (!name.empty()) kinds[name] = kind;
}

// Whether an expression gives no node, relationship or path on any row. A
// function call, subscript, CASE or null may still give one (head(list),
// list[0]), so they are left open.
bool neverEntity(const expressions::Expression* expression) {
    using expressions::ExpressionType;
    // False means "not known", not "is an entity": with no expression to judge, the name stays
    // open.
    if (!expression) return false;
    switch (expression->getExpressionType()) {
        case ExpressionType::LITERAL:
            // The literal 1 can never be a node, but a null literal fits wherever an entity may be
            // absent. So 1 AS n makes n a value, while null AS n leaves n without a kind.
            return !static_cast<const expressions::LiteralExpression*>(expression)->isNull();
        case ExpressionType::LIST_LITERAL:
        case ExpressionType::LIST_COMPREHENSION:
        case ExpressionType::PATTERN_COMPREHENSION:
        case ExpressionType::MAP_PROJECTION:
        case ExpressionType::BINARY_OP:
        case ExpressionType::UNARY_OP:
        case ExpressionType::IS_NULL:
        case ExpressionType::IN:
        case ExpressionType::EXISTS: return true;
        // A type missing from the list above counts as open. This is the lenient side: a wrong
        // true would make requirePatternKinds refuse a valid pattern.
        default: return false;
    }
}

// A projected name keeps its kind when it passes a bare name on, and is a
// value when its expression can give no entity.
void carry(const EntityKinds& below, const expressions::Expression* expression, const std::string& alias,
           EntityKinds& kinds) {
    // There are three outcomes: a value, the kind of the name passed on, or no entry at all. A
    // name without an entry may later be used in a pattern as any kind, because
    // requirePatternKinds compares only names it finds.
    if (neverEntity(expression)) {
        note(kinds, alias, EntityKind::Value);
        return;
    }
    const std::string* name = bareName(expression);
    if (!name) return;
    // The lookup uses the source name and the note uses the alias. With n known as a node, n AS m
    // records m as a node and says nothing about n.
    auto it = below.find(*name);
    if (it != below.end()) note(kinds, alias, it->second);
}

}  // namespace

// Walks the plan from the root down and builds the map on the way back up. Scans, projections and
// aggregates return early with a fresh map, since their rows hold only what they bind or name
// themselves; the rest start from the kinds of their inputs.
EntityKinds entityKindsOf(const LogicalOperator* plan) {
    EntityKinds kinds;
    if (!plan) return kinds;
    switch (plan->getType()) {
        case LogicalOpType::NodeScan:
            note(kinds, static_cast<const logical::LogicalNodeScan*>(plan)->variable, EntityKind::Node);
            return kinds;
        case LogicalOpType::Project: {
            const auto* project = static_cast<const logical::LogicalProject*>(plan);
            // The kinds below serve for lookup only and are not merged into the result, so a name
            // the projection does not list loses its kind here.
            const EntityKinds below = entityKindsOf(project->child.get());
            for (const auto& item : project->items) carry(below, item.expression.get(), item.alias, kinds);
            return kinds;
        }
        case LogicalOpType::Aggregate: {
            const auto* aggregate = static_cast<const logical::LogicalAggregate*>(plan);
            const EntityKinds below = entityKindsOf(aggregate->child.get());
            // Expressions and aliases are parallel lists, paired by index. Testing both sizes
            // stops at the shorter one instead of reading past its end.
            for (size_t i = 0; i < aggregate->groupByExpressions.size() && i < aggregate->groupByAliases.size(); ++i) {
                carry(below, aggregate->groupByExpressions[i].get(), aggregate->groupByAliases[i], kinds);
            }
            // min and max may give an entity; the other aggregates never do.
            for (const auto& item : aggregate->aggregates) {
                // For count(x) AS c, c becomes a value and a later pattern node (c) is refused.
                // For min(n) AS m no entry is made, even where n is a known node, so m stays open.
                if (item.functionName != "min" && item.functionName != "max") {
                    note(kinds, item.alias, EntityKind::Value);
                }
            }
            return kinds;
        }
        default: break;
    }

    // Any other operator passes on what its inputs bind, as far as it
    // outputs those names, and adds its own.
    for (const LogicalOperator* child : plan->getChildren()) {
        // When two inputs bind the same name, the kind from the later child stands.
        for (const auto& [name, kind] : entityKindsOf(child)) kinds[name] = kind;
    }
    // The trimming must come before the operator's own names are noted below. It drops what an
    // input binds but this operator does not output, so such a name is free to be used again as
    // another kind.
    const auto outputs = plan->getOutputVariables();
    const std::set<std::string> visible(outputs.begin(), outputs.end());
    for (auto it = kinds.begin(); it != kinds.end();) {
        // erase returns the iterator after the removed entry. Advancing an erased iterator would
        // be undefined, so the loop header leaves the step to this line.
        it = visible.count(it->first) ? std::next(it) : kinds.erase(it);
    }
    switch (plan->getType()) {
        case LogicalOpType::Traversal: {
            const auto* hop = static_cast<const logical::LogicalTraversal*>(plan);
            note(kinds, hop->edgeVariable, EntityKind::Relationship);
            note(kinds, hop->targetVariable, EntityKind::Node);
            break;
        }
        case LogicalOpType::VarLengthTraversal: {
            const auto* hops = static_cast<const logical::LogicalVarLengthTraversal*>(plan);
            // The name of a variable-length hop gets the same kind as that of a single hop, so
            // using it later as a node is refused in the same way.
            note(kinds, hops->edgeVariable, EntityKind::Relationship);
            note(kinds, hops->targetVariable, EntityKind::Node);
            break;
        }
        case LogicalOpType::NamedPath:
            note(kinds, static_cast<const logical::LogicalNamedPath*>(plan)->pathVariable, EntityKind::Path);
            break;
        case LogicalOpType::CreateNode:
            note(kinds, static_cast<const logical::LogicalCreateNode*>(plan)->variable, EntityKind::Node);
            break;
        case LogicalOpType::CreateEdge:
            note(kinds, static_cast<const logical::LogicalCreateEdge*>(plan)->edgeVariable, EntityKind::Relationship);
            break;
        case LogicalOpType::MergeNode:
            note(kinds, static_cast<const logical::LogicalMergeNode*>(plan)->variable, EntityKind::Node);
            break;
        case LogicalOpType::MergeEdge:
            note(kinds, static_cast<const logical::LogicalMergeEdge*>(plan)->edgeVariable, EntityKind::Relationship);
            break;
        // Operators such as filters and joins introduce no names of their own, so the trimmed
        // kinds of their inputs are the whole answer.
        default: break;
    }
    return kinds;
}

// known is taken by value because the check adds the pattern's own names to it as it goes, and the
// caller's map must not change. For (a)-[a]->(b), the start node enters a as a node, and the
// relationship then fails with "Variable a is already bound as a node and cannot be used as a
// relationship."
void requirePatternKinds(const MatchClause& clause, EntityKinds known) {
    auto use = [&known](const std::string& name, EntityKind kind) {
        if (name.empty()) return;
        // emplace leaves an existing entry alone and returns it, so the first kind stands and is
        // the one compared. Repeating a name under the same kind passes, as in (a)-->(a). A name
        // known as a Value fails for every element, since no pattern position asks for that kind.
        auto [it, added] = known.emplace(name, kind);
        if (added || it->second == kind) return;
        throw std::runtime_error("Variable " + name + " is already bound as a " + kindName(it->second) +
                                 " and cannot be used as a " + kindName(kind) + ".");
    };
    for (const auto& part : clause.patternParts) {
        use(part.startNode.variable, EntityKind::Node);
        for (const auto& step : part.chain) {
            use(step.relationship.variable, EntityKind::Relationship);
            use(step.node.variable, EntityKind::Node);
        }
        // The path name is checked after the elements of its part, so if p names both the path and
        // a node inside it, the message reports p as already bound as a node.
        use(part.pathVariable, EntityKind::Path);
    }
}

void requireDistinctColumns(const ProjectionBody& body) {
    std::set<std::string> names;
    for (const auto& item : body.items) {
        // insert reports false in second when the alias is already there, so a.x AS v, b.y AS v
        // fails at the second item. Aliases are compared exactly, and an empty one counts like any
        // other.
        if (!names.insert(item.alias).second) {
            throw std::runtime_error("The column name " + item.alias +
                                     " is projected more than once; give each column its own name with AS.");
        }
    }
}

// Matching goes by the text toString gives, not by identity. With the item n.age AS a, the
// expression n.age + 1 comes back as a + 1, while a part that matches no item is left as written.
ExpressionPtr readColumns(const expressions::Expression* expression, const ProjectionBody& body) {
    std::vector<std::unique_ptr<expressions::VariableReferenceExpression>> columns;
    std::unordered_map<std::string, const expressions::Expression*> byText;
    for (const auto& item : body.items) {
        if (!item.expression) continue;
        // columns owns the references and byText only borrows them. The borrowed pointers stay
        // valid while the vector grows, because growth moves the owning pointers and not the
        // objects. Both containers end with this function, so the result must not refer to them.
        columns.push_back(std::make_unique<expressions::VariableReferenceExpression>(item.alias));
        // Of two items written alike the first names the column.
        byText.emplace(item.expression->toString(), columns.back().get());
    }
    return ExpressionPtr(expressions::ExpressionUtils::substituteExpressions(expression, byText));
}

void requireInScope(const expressions::Expression* expression, const std::vector<std::string>& visible,
                    const std::string& place, const std::string& source) {
    // An ordered set makes the error predictable: of several names out of scope, the
    // alphabetically first is reported. Names bound inside the expression itself, such as a
    // comprehension's variable, are not free and so are not checked.
    std::set<std::string> read;
    expressions::ExpressionUtils::collectFreeVariables(expression, read);
    const std::set<std::string> names(visible.begin(), visible.end());
    for (const auto& name : read) {
        if (names.count(name) == 0) {
            throw std::runtime_error(place + " reads " + name + ", which is not in scope there: only the columns of " +
                                     source + " are.");
        }
    }
}

bool carriesUnlistedNames(const LogicalOperator* plan) {
    if (!plan) return false;
    switch (plan->getType()) {
        case LogicalOpType::CallProcedure: return true;
        // The search stops at a projection because the rows above it hold just its listed columns,
        // whatever a procedure further down produced.
        case LogicalOpType::Project:
        case LogicalOpType::Aggregate: return false;
        default: break;
    }
    // One open branch is enough: a join of a scan with a procedure call carries unlisted names
    // too.
    for (const LogicalOperator* child : plan->getChildren()) {
        if (carriesUnlistedNames(child)) return true;
    }
    return false;
}

// Same walk as carriesUnlistedNames, looking for a SingleRow leaf. A filter over a SingleRow gives
// true; a Project between them gives false, because the injected names end at the projection.
bool keepsLeafRow(const LogicalOperator* plan) {
    if (!plan) return false;
    switch (plan->getType()) {
        case LogicalOpType::SingleRow: return true;
        case LogicalOpType::Project:
        case LogicalOpType::Aggregate: return false;
        default: break;
    }
    for (const LogicalOperator* child : plan->getChildren()) {
        if (keepsLeafRow(child)) return true;
    }
    return false;
}

void requireDefined(const std::string& name, const Scope& scope) {
    if (!scope.has(name)) throw std::runtime_error(QueryErrorMessages::undefinedVariable(name));
}

void requireDefined(const expressions::Expression* expression, const Scope& scope) {
    // An open scope accepts every name, so collecting the names would be wasted work. A null
    // expression reads nothing and passes.
    if (!expression || scope.open) return;
    std::set<std::string> read;
    expressions::ExpressionUtils::collectFreeVariables(expression, read);
    for (const auto& name : read) requireDefined(name, scope);
}

namespace {
// Builds text such as "Invalid use of the aggregating function count(…) in WHERE", where the
// escape is an ellipsis standing for the arguments. It never returns, so callers need no code
// after it.
[[noreturn]] void misplacedAggregate(const expressions::FunctionCallExpression* call, const std::string& place) {
    throw std::runtime_error("Invalid use of the aggregating function " + call->getFunctionName() + "(\u2026) in " +
                             place);
}
}  // namespace

void refuseAggregates(const expressions::Expression* expression, const std::string& place) {
    if (const auto* call = expressions::ExpressionUtils::findAggregate(expression, false)) {
        misplacedAggregate(call, place);
    }
}

void requireReadableValues(const std::unordered_map<std::string, ExpressionPtr>& properties, const Scope& scope) {
    for (const auto& [key, expression] : properties) {
        // Aggregates are tested before names, so a value that breaks both rules is reported for
        // its aggregate. The map has no fixed order, so which of several bad entries is reported
        // first is not determined.
        refuseAggregates(expression.get(), "a property map");
        requireDefined(expression.get(), scope);
    }
}

void refuseNestedAggregates(const expressions::Expression* expression) {
    // findAggregate fills place with where the nested call stands, unlike in refuseAggregates,
    // where the caller supplies the wording.
    std::string place;
    if (const auto* call = expressions::ExpressionUtils::findAggregate(expression, true, &place)) {
        misplacedAggregate(call, place);
    }
}

}  // namespace graph::query::ir::detail
