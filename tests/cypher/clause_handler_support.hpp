/*
 * Turns a query string into one comparable line of text, or into the text of its failure. planOf
 * parses the query, HandlerFold passes one growing plan through the handlers in the order the
 * clauses are written, and describe prints the result recursively. planTextOf and failureOf wrap
 * that path for the tables of cases. std::logic_error is kept for broken test queries and passes
 * through failureOf, while other standard exceptions become text to compare.
 */
#pragma once

// Drives the direct clause handlers the way an outside caller does: parse
// the text, walk the tree, hand each clause context and the plan so far to
// its handler. Plans are compared as one line of text that lists every
// field of every operator, children in parentheses.
#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cypher/clauses/admin_clause_handler.hpp"
#include "cypher/clauses/reading_clause_handler.hpp"
#include "cypher/clauses/writing_clause_handler.hpp"
#include "grammar_fixture.hpp"
#include "query/expressions/expression.hpp"
#include "query/logical/logical_operators.hpp"

namespace graph::parser::cypher::test {

// One row of a plan table: a statement and the operator tree it must build.
struct PlanCase {
  // Both pointers are meant for string literals, which live as long as the program, so the copies
  // the test framework makes stay valid.
  const char* query;
  const char* plan;
};

// Test names show the query.
inline std::ostream& operator<<(std::ostream& os, const PlanCase& c) { return os << c.query; }

using query::logical::LogicalOperator;

// Quotes keep the string '1' apart from the number 1, which would otherwise print alike.
inline std::string valueText(const PropertyValue& value) {
  if (value.holds<std::string>()) return "'" + value.get<std::string>() + "'";
  return value.toString();
}

// A missing expression prints as "-", so it can't be mistaken for one whose text is empty.
inline std::string expressionText(const std::shared_ptr<query::expressions::Expression>& expression) {
  return expression ? expression->toString() : "-";
}

// Works on any range of key and value pairs and keeps the range's own order, so for filters passed
// in directly that order is part of what a test compares. Two pairs read as {id=1,name='a'}.
template <class Pairs>
std::string pairsText(const Pairs& pairs) {
  std::string text = "{";
  for (const auto& [key, value] : pairs) {
    // The text starts as the opening brace alone, so a length above 1 means a pair has already
    // been written.
    if (text.size() > 1) text += ",";
    text += key + "=" + valueText(value);
  }
  return text + "}";
}

// Unordered maps in key order.
inline std::string mapText(const PropertyMap& map) {
  // Copying into std::map sorts the keys. The order of a hash map isn't fixed, and expected
  // strings would break whenever it changed.
  return pairsText(std::map<std::string, PropertyValue>(map.begin(), map.end()));
}

inline std::string expressionMapText(const query::logical::ExpressionMap& map) {
  // Sorted for the same reason as in mapText, with the expressions already turned to text, so a
  // null one shows as "-" beside its key.
  std::map<std::string, std::string> sorted;
  for (const auto& [key, expression] : map) sorted[key] = expressionText(expression);
  std::string text = "{";
  for (const auto& [key, expression] : sorted) {
    if (text.size() > 1) text += ",";
    text += key + "=" + expression;
  }
  return text + "}";
}

// Keeps the order of the labels and puts a colon before each, giving :User:Admin for two and
// nothing for none, so the result can follow a variable name directly.
inline std::string labelsText(const std::vector<std::string>& labels) {
  std::string text;
  for (const auto& label : labels) text += ":" + label;
  return text;
}

// The separator goes in front of a name once there is text before it, so none trails at the end: a
// and b with "," give a,b.
inline std::string joined(const std::vector<std::string>& names, const char* separator = " ") {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

// kind 0 v.k=e, 1 v:L, 2 v+=e.
inline std::string itemText(int kind, const std::string& variable, const std::string& key,
                            const std::shared_ptr<query::expressions::Expression>& value) {
  // A label item has no use for a value. If a handler leaves one there, the "!" makes the text
  // differ from the expected n:L.
  if (kind == 1) return variable + ":" + key + (value ? "!" : "");
  // Likewise the key has no place in a += item, so a leftover key is printed after "!" instead of
  // being dropped.
  if (kind == 2) return variable + "+=" + expressionText(value) + (key.empty() ? "" : "!" + key);
  // Reached for kind 0 and for any kind not handled above.
  return variable + "." + key + "=" + expressionText(value);
}

// Prints the actions in stored order, since later ones may overwrite earlier ones; no actions give
// [].
inline std::string actionsText(const std::vector<query::logical::MergeSetAction>& actions) {
  std::vector<std::string> items;
  for (const auto& a : actions) items.push_back(itemText(a.kind, a.variable, a.key, a.value));
  return "[" + joined(items, ",") + "]";
}

// Declared ahead because childrenText and describe call each other.
inline std::string describe(const LogicalOperator* op);

inline std::string childrenText(const LogicalOperator* op) {
  std::vector<std::string> parts;
  // A null child keeps its place, so a join with one side missing reads as (null, ...) and not as
  // an operator with a single child.
  for (auto* child : op->getChildren()) parts.push_back(child ? describe(child) : "null");
  // An operator whose one child slot is empty prints like one with no children. That is why a call
  // at the start of a query reads Call[my.proc,,] with nothing after it.
  if (parts.empty() || (parts.size() == 1 && parts[0] == "null")) return "";
  return "(" + joined(parts, ", ") + ")";
}

inline std::string describe(const LogicalOperator* op) {
  using namespace query::logical;
  // Covers an empty plan, such as the one left by a statement made up of projections alone.
  if (!op) return "null";
  std::string fields;
  // The casts below are unchecked and rely on getType naming the operator's real class. A new
  // field shows up in tests once it is added to its case here, and the expected strings then
  // change with it.
  switch (op->getType()) {
    case LogicalOpType::NodeScan: {
      auto* o = static_cast<const LogicalNodeScan*>(op);
      // The filters print in stored order through pairsText, not sorted.
      fields = "NodeScan[" + o->variable + labelsText(o->labels) + " " + pairsText(o->propertyFilters) + "]";
      break;
    }
    case LogicalOpType::Filter:
      fields = "Filter[" + expressionText(static_cast<const LogicalFilter*>(op)->predicate) + "]";
      break;
    case LogicalOpType::Join: fields = "Join"; break;
    case LogicalOpType::Traversal: {
      auto* o = static_cast<const LogicalTraversal*>(op);
      // Target properties keep their stored order, while edge properties go through mapText and
      // come out sorted.
      fields = "Traversal[" + o->sourceVariable + "," + o->edgeVariable + "," + o->targetVariable + "," +
               o->edgeType + "," + o->direction + "," + labelsText(o->targetLabels) + "," +
               pairsText(o->targetProperties) + "," + mapText(o->edgeProperties) + "]";
      break;
    }
    case LogicalOpType::VarLengthTraversal: {
      auto* o = static_cast<const LogicalVarLengthTraversal*>(op);
      // The hop bounds print as min..max, so *1..3 reads 1..3. Edge properties have no slot in
      // this form.
      fields = "VarLength[" + o->sourceVariable + "," + o->edgeVariable + "," + o->targetVariable + "," +
               o->edgeType + "," + o->direction + "," + std::to_string(o->minHops) + ".." +
               std::to_string(o->maxHops) + "," + labelsText(o->targetLabels) + "," + pairsText(o->targetProperties) +
               "]";
      break;
    }
    case LogicalOpType::NamedPath: {
      auto* o = static_cast<const LogicalNamedPath*>(op);
      fields = "NamedPath[" + o->pathVariable + "," + joined(o->nodeVariables) + "," + joined(o->edgeVariables) + "]";
      break;
    }
    case LogicalOpType::OptionalMatch:
      fields = "OptionalMatch[" + joined(static_cast<const LogicalOptionalMatch*>(op)->optionalVariables) + "]";
      break;
    case LogicalOpType::SingleRow: fields = "SingleRow"; break;
    case LogicalOpType::CreateNode: {
      auto* o = static_cast<const LogicalCreateNode*>(op);
      // Properties held as values and properties held as expressions have separate slots, so a
      // test also fixes which of the two maps a handler filled.
      fields = "CreateNode[" + o->variable + labelsText(o->labels) + "," + mapText(o->properties) + "," +
               expressionMapText(o->propertyExpressions) + "]";
      break;
    }
    case LogicalOpType::CreateEdge: {
      auto* o = static_cast<const LogicalCreateEdge*>(op);
      fields = "CreateEdge[" + o->edgeVariable + ":" + o->edgeType + "," + o->sourceVariable + "->" +
               o->targetVariable + "," + mapText(o->properties) + "," + expressionMapText(o->propertyExpressions) +
               "]";
      break;
    }
    case LogicalOpType::MergeNode: {
      auto* o = static_cast<const LogicalMergeNode*>(op);
      // The ON CREATE actions come before the ON MATCH actions; both brackets print even when
      // empty, so swapped lists show up.
      fields = "MergeNode[" + o->variable + labelsText(o->labels) + "," + mapText(o->properties) + "," +
               expressionMapText(o->propertyExpressions) + "," + actionsText(o->onCreate) + "," +
               actionsText(o->onMatch) + "]";
      break;
    }
    case LogicalOpType::MergeEdge: {
      auto* o = static_cast<const LogicalMergeEdge*>(op);
      fields = "MergeEdge[" + o->sourceVariable + "," + o->edgeVariable + "," + o->targetVariable + "," +
               o->edgeType + "," + o->direction + "," + mapText(o->properties) + "," +
               expressionMapText(o->propertyExpressions) + "," + actionsText(o->onCreate) + "," +
               actionsText(o->onMatch) + "]";
      break;
    }
    case LogicalOpType::Set: {
      std::vector<std::string> items;
      for (const auto& i : static_cast<const LogicalSet*>(op)->items) {
        items.push_back(itemText(i.kind, i.variable, i.key, i.value));
      }
      fields = "Set[" + joined(items, ",") + "]";
      break;
    }
    case LogicalOpType::Delete: {
      auto* o = static_cast<const LogicalDelete*>(op);
      // Detach is shown in the operator's name, which keeps the brackets for the variables.
      fields = std::string(o->detach ? "DetachDelete[" : "Delete[") + joined(o->variables) + "]";
      break;
    }
    case LogicalOpType::Remove: {
      std::vector<std::string> items;
      for (const auto& i : static_cast<const LogicalRemove*>(op)->items) {
        // Kind 1 removes a label and other kinds remove a property. There is no value to print, so
        // itemText isn't used.
        items.push_back(i.kind == 1 ? i.variable + ":" + i.key : i.variable + "." + i.key);
      }
      fields = "Remove[" + joined(items, ",") + "]";
      break;
    }
    case LogicalOpType::CallProcedure: {
      auto* o = static_cast<const LogicalCallProcedure*>(op);
      std::vector<std::string> values;
      // Values and trees are printed side by side: the argument 1 + 2 gives the value 3 and the
      // tree (1 + 2), and a parameter $p gives null and $p.
      for (const auto& v : o->arguments) values.push_back(valueText(v));
      std::vector<std::string> trees;
      for (const auto& e : o->argumentExpressions) trees.push_back(expressionText(e));
      fields = "Call[" + o->procedureName + "," + joined(values, ";") + "," + joined(trees, ";") + "]";
      break;
    }
    case LogicalOpType::Project: {
      auto* o = static_cast<const LogicalProject*>(op);
      std::vector<std::string> items;
      for (const auto& i : o->items) items.push_back(expressionText(i.expression) + " AS " + i.alias);
      fields = std::string(o->distinct ? "ProjectDistinct[" : "Project[") + joined(items, ",") + "]";
      break;
    }
    case LogicalOpType::Unwind: {
      auto* o = static_cast<const LogicalUnwind*>(op);
      std::vector<std::string> values;
      for (const auto& v : o->listValues) values.push_back(valueText(v));
      // An empty second slot with an expression in the third means the list is worked out per row;
      // values with "-" mean it was known while planning.
      fields = "Unwind[" + o->alias + "," + joined(values, ";") + "," + expressionText(o->listExpression) + "]";
      break;
    }
    case LogicalOpType::ShowIndexes: fields = "ShowIndexes"; break;
    case LogicalOpType::ShowConstraints: fields = "ShowConstraints"; break;
    case LogicalOpType::DropIndex: {
      auto* o = static_cast<const LogicalDropIndex*>(op);
      fields = "DropIndex[" + o->name + "," + o->label + "," + o->property + "]";
      break;
    }
    case LogicalOpType::CreateIndex: {
      auto* o = static_cast<const LogicalCreateIndex*>(op);
      fields = "CreateIndex[" + o->name + "," + o->label + "," + joined(o->properties) + "]";
      break;
    }
    case LogicalOpType::CreateVectorIndex: {
      auto* o = static_cast<const LogicalCreateVectorIndex*>(op);
      fields = "CreateVectorIndex[" + o->name + "," + o->label + "," + o->property + "," +
               std::to_string(o->dimension) + "," + o->metric + "]";
      break;
    }
    case LogicalOpType::CreateConstraint: {
      auto* o = static_cast<const LogicalCreateConstraint*>(op);
      fields = "CreateConstraint[" + o->name + "," + o->entityType + "," + o->constraintType + "," + o->label + "," +
               joined(o->properties) + "," + o->propertyType + "]";
      break;
    }
    case LogicalOpType::DropConstraint: {
      auto* o = static_cast<const LogicalDropConstraint*>(op);
      // The flag prints as words, so DropConstraint[c,] and DropConstraint[c,if exists] differ in
      // more than a digit.
      fields = "DropConstraint[" + o->name + "," + (o->ifExists ? "if exists" : "") + "]";
      break;
    }
    // An operator without a case of its own shows just its type name. Its fields then go
    // unchecked, so give it a case before a test depends on them.
    default: fields = toString(op->getType()); break;
  }
  return fields + childrenText(op);
}

// Walks a parsed statement clause by clause, as an outside caller would.
class HandlerFold {
 public:
  using OperatorPtr = std::unique_ptr<LogicalOperator>;

  // Tries the clause types in turn and hands the first match to its handler. A matched clause
  // isn't searched further, because its handler gets the whole context; other nodes are just
  // passed through.
  void visit(antlr4::tree::ParseTree* tree) {
    using namespace clauses;
    if (auto* c = dynamic_cast<CypherParser::MatchStatementContext*>(tree)) {
      // Moving root hands the plan so far to the handler, and the returned tree takes its place.
      // For the first clause root is null, which tells the handler that nothing comes before it.
      root = c->K_OPTIONAL() ? ReadingClauseHandler::handleOptionalMatch(c, std::move(root), planner)
                             : ReadingClauseHandler::handleMatch(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::UnwindStatementContext*>(tree)) {
      root = ReadingClauseHandler::handleUnwind(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::StandaloneCallStatementContext*>(tree)) {
      root = ReadingClauseHandler::handleStandaloneCall(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::InQueryCallStatementContext*>(tree)) {
      root = ReadingClauseHandler::handleInQueryCall(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateStatementContext*>(tree)) {
      root = WritingClauseHandler::handleCreate(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::MergeStatementContext*>(tree)) {
      root = WritingClauseHandler::handleMerge(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::SetStatementContext*>(tree)) {
      root = WritingClauseHandler::handleSet(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::DeleteStatementContext*>(tree)) {
      root = WritingClauseHandler::handleDelete(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::RemoveStatementContext*>(tree)) {
      root = WritingClauseHandler::handleRemove(c, std::move(root), planner);
    } else if (auto* c = dynamic_cast<CypherParser::ShowIndexesStatementContext*>(tree)) {
      // Schema handlers take no earlier plan; from here to the constraint drops the result simply
      // replaces root.
      root = AdminClauseHandler::handleShowIndexes(c, planner);
    } else if (dynamic_cast<CypherParser::ShowConstraintsStatementContext*>(tree)) {
      root = AdminClauseHandler::handleShowConstraints(planner);
    } else if (auto* c = dynamic_cast<CypherParser::DropIndexByNameContext*>(tree)) {
      root = AdminClauseHandler::handleDropIndexByName(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::DropIndexByLabelContext*>(tree)) {
      root = AdminClauseHandler::handleDropIndexByLabel(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateIndexByLabelContext*>(tree)) {
      root = AdminClauseHandler::handleCreateIndexByLabel(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateIndexByPatternContext*>(tree)) {
      root = AdminClauseHandler::handleCreateIndexByPattern(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateVectorIndexContext*>(tree)) {
      root = AdminClauseHandler::handleCreateVectorIndex(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateNodeConstraintContext*>(tree)) {
      root = AdminClauseHandler::handleCreateNodeConstraint(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::CreateEdgeConstraintContext*>(tree)) {
      root = AdminClauseHandler::handleCreateEdgeConstraint(c, planner);
    } else if (auto* c = dynamic_cast<CypherParser::DropConstraintByNameContext*>(tree)) {
      // Both drop forms share one handler, and the boolean says whether IF EXISTS was written.
      root = AdminClauseHandler::handleDropConstraint(c->symbolicName()->getText(), false, planner);
    } else if (auto* c = dynamic_cast<CypherParser::DropConstraintIfExistsContext*>(tree)) {
      root = AdminClauseHandler::handleDropConstraint(c->symbolicName()->getText(), true, planner);
    } else if (dynamic_cast<CypherParser::ReturnStatementContext*>(tree) ||
               dynamic_cast<CypherParser::WithClauseContext*>(tree)) {
      // Projections have no direct handler.
    } else {
      // Children are visited left to right, so clauses reach their handlers in the order the query
      // states them. Leaves have no children, which ends the recursion.
      for (auto* child : tree->children) visit(child);
    }
  }

  // Null until a handler has run. The fold owns the plan between clauses, and planOf takes it out
  // at the end.
  OperatorPtr root;
  // Stays null and just fills the planner parameter of the handlers.
  const std::shared_ptr<query::QueryPlanner> planner;  // never read
};

// The plan of text; throws the first handler failure. A syntax error is a
// fault of the test itself.
inline std::unique_ptr<LogicalOperator> planOf(const std::string& text) {
  // The parse ends with this function while the plan lives on, so operators must not keep pointers
  // into the tree.
  ParsedQuery parsed(text);
  // Thrown before any handler runs, with the first parser error, so a mistyped query can't pass
  // for a handler's refusal.
  if (!parsed.ok()) throw std::logic_error("syntax error in test query: " + text + ": " + parsed.errors().front());
  HandlerFold fold;
  fold.visit(parsed.root());
  // root is a member rather than a local variable, so the unique_ptr has to be moved out
  // explicitly.
  return std::move(fold.root);
}

// The temporary plan lives until describe has returned its own string, so nothing in the result
// refers to freed operators.
inline std::string planTextOf(const std::string& text) { return describe(planOf(text).get()); }

// The failure's text, or "no error".
inline std::string failureOf(const std::string& text) {
  try {
    planOf(text);
  } catch (const std::logic_error&) {
    // Has to come before the general handler, which would also match a logic_error and turn a
    // broken test query into ordinary failure text. Any other logic_error, such as
    // std::out_of_range, escapes here too and fails the test.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Builds the expected refusal from its two varying parts, so "UNWIND" and "the bound variable x as
// its alias" give one full sentence. It must match the handlers' wording exactly, since tests
// compare the whole text.
inline std::string unsupportedText(const std::string& clause, const std::string& form) {
  return clause + ": " + form + " is not supported by the direct clause handlers";
}

}  // namespace graph::parser::cypher::test
