// SET, REMOVE, DELETE, RETURN, WITH, UNWIND and CALL.
#include <cctype>
#include <stdexcept>

#include "CypherParser.h"
#include "cypher/helpers/ast_extractor.hpp"
#include "cypher/helpers/expression_builder.hpp"
#include "cypher/ir/cypher_ast_builder.hpp"
#include "query/expressions/expression.hpp"

namespace graph::query::ir {

using parser::cypher::helpers::AstExtractor;
using parser::cypher::helpers::ExpressionBuilder;

namespace {

// v.k of SET and REMOVE: a property written directly on a variable. Other
// forms would write or remove some other property than the one named.
std::pair<std::string, std::string> variableAndKey(CypherParser::PropertyExpressionContext* property,
                                                   const std::string& clause) {
    auto keys = property->propertyKeyName();
    if (!property->atom() || !property->atom()->variable() || keys.size() != 1) {
        throw std::runtime_error(clause + " " + property->getText() +
                                 " is not supported: " + clause + " takes a property of a variable, as in n.key.");
    }
    return {AstExtractor::extractVariable(property->atom()->variable()), AstExtractor::nameOf(keys[0])};
}

// SKIP and LIMIT counts: one integer literal, optionally signed.
std::optional<int64_t> readCount(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int base = 10;
    if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    } else if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'o' || text[at + 1] == 'O')) {
        base = 8;
        at += 2;
    }
    if (at >= text.size()) return std::nullopt;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return std::nullopt;
    }
    try {
        std::string digits = (negative ? "-" : "") + text.substr(at);
        return static_cast<int64_t>(std::stoll(digits, nullptr, base));
    } catch (const std::out_of_range&) {
        throw std::out_of_range("The integer literal " + text +
                                " is out of range: integers are 64-bit, from -9223372036854775808 to "
                                "9223372036854775807.");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int64_t countOf(CypherParser::ExpressionContext* expression, const std::string& clause) {
    auto count = readCount(expression ? expression->getText() : std::string());
    if (!count) throw std::runtime_error(clause + " requires an integer literal.");
    if (*count < 0) {
        throw std::runtime_error(clause + " requires a count of 0 or more, but " + expression->getText() +
                                 " was given.");
    }
    return *count;
}

// The column name of an item without AS: the text of its expression, a
// back-quoted name without its quotes.
std::string aliasOf(CypherParser::ExpressionContext* expression) {
    if (auto* atom = ExpressionBuilder::getAtomFromExpression(expression)) {
        if (atom->variable()) return AstExtractor::extractVariable(atom->variable());
    }
    return expression->getText();
}

ProjectionBody buildProjectionBody(CypherParser::ProjectionBodyContext* context) {
    ProjectionBody body;
    if (!context) return body;
    body.distinct = context->K_DISTINCT() != nullptr;
    auto* items = context->projectionItems();
    if (items && items->MULTIPLY()) {
        body.returnAll = true;
    } else if (items) {
        for (auto* item : items->projectionItem()) {
            ProjectionItem projection;
            projection.expression = ExpressionBuilder::buildExpression(item->expression());
            projection.alias = item->K_AS() ? AstExtractor::extractVariable(item->variable()) : aliasOf(item->expression());
            body.items.push_back(std::move(projection));
        }
    }
    if (auto* order = context->orderStatement()) {
        for (auto* sort : order->sortItem()) {
            SortItem key;
            key.expression = ExpressionBuilder::buildExpression(sort->expression());
            key.ascending = !(sort->K_DESC() || sort->K_DESCENDING());
            body.orderBy.push_back(std::move(key));
        }
    }
    if (auto* skip = context->skipStatement()) body.skip = countOf(skip->expression(), "SKIP");
    if (auto* limit = context->limitStatement()) body.limit = countOf(limit->expression(), "LIMIT");
    return body;
}

void readInvocation(CypherParser::ExplicitProcedureInvocationContext* invocation, CallClause& clause) {
    auto* name = invocation->procedureName();
    clause.procedureName = AstExtractor::extractQualifiedName(name->namespace_(), name->symbolicName());
    for (auto* argument : invocation->expression()) {
        ExpressionPtr tree = ExpressionBuilder::buildExpression(argument);
        clause.arguments.push_back(ExpressionBuilder::tryConstantValue(tree.get()).value_or(PropertyValue()));
        clause.argumentExpressions.push_back(std::move(tree));
    }
}

void readYieldItems(CypherParser::YieldItemsContext* items, CallClause& clause) {
    if (!items) return;
    for (auto* item : items->yieldItem()) {
        std::string variable = AstExtractor::extractVariable(item->variable());
        std::string field = item->procedureResultField() ? AstExtractor::nameOf(item->procedureResultField()) : variable;
        clause.yieldItems.emplace_back(std::move(field), std::move(variable));
    }
    if (items->where()) clause.where = ExpressionBuilder::buildExpression(items->where()->expression());
}

}  // namespace

std::vector<SetItemAST> CypherASTBuilder::extractSetItems(void* context) {
    auto* statement = static_cast<CypherParser::SetStatementContext*>(context);
    std::vector<SetItemAST> items;
    if (!statement) return items;
    for (auto* item : statement->setItem()) {
        if (auto* property = item->propertyExpression()) {
            SetItemAST set;
            std::tie(set.variable, set.key) = variableAndKey(property, "SET");
            set.value = ExpressionBuilder::buildExpression(item->expression());
            items.push_back(std::move(set));
        } else if (item->nodeLabels()) {
            for (auto& label : AstExtractor::extractLabels(item->nodeLabels())) {
                SetItemAST set;
                set.kind = 1;
                set.variable = AstExtractor::extractVariable(item->variable());
                set.key = std::move(label);
                items.push_back(std::move(set));
            }
        } else if (item->PLUS()) {
            const std::string variable = AstExtractor::extractVariable(item->variable());
            auto* atom = ExpressionBuilder::getAtomFromExpression(item->expression());
            auto* map = (atom && atom->literal()) ? atom->literal()->mapLiteral() : nullptr;
            if (map) {
                auto keys = map->propertyKeyName();
                auto values = map->expression();
                for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
                    SetItemAST set;
                    set.variable = variable;
                    set.key = AstExtractor::nameOf(keys[i]);
                    set.value = ExpressionBuilder::buildExpression(values[i]);
                    items.push_back(std::move(set));
                }
            } else {
                SetItemAST set;
                set.kind = 2;
                set.variable = variable;
                set.value = ExpressionBuilder::buildExpression(item->expression());
                items.push_back(std::move(set));
            }
        } else {
            const std::string variable = AstExtractor::extractVariable(item->variable());
            throw std::runtime_error("SET " + variable + " = ... (replacing every property) is not supported; use SET " +
                                     variable + " += {...} to merge properties, or SET " + variable +
                                     ".key = value.");
        }
    }
    return items;
}

SetClause CypherASTBuilder::buildSetClause(void* context) { return SetClause{extractSetItems(context)}; }

RemoveClause CypherASTBuilder::buildRemoveClause(void* context) {
    auto* statement = static_cast<CypherParser::RemoveStatementContext*>(context);
    RemoveClause clause;
    if (!statement) return clause;
    for (auto* item : statement->removeItem()) {
        if (auto* property = item->propertyExpression()) {
            RemoveItemAST remove;
            std::tie(remove.variable, remove.key) = variableAndKey(property, "REMOVE");
            clause.items.push_back(std::move(remove));
            continue;
        }
        for (auto& label : AstExtractor::extractLabels(item->nodeLabels())) {
            RemoveItemAST remove;
            remove.kind = 1;
            remove.variable = AstExtractor::extractVariable(item->variable());
            remove.key = std::move(label);
            clause.items.push_back(std::move(remove));
        }
    }
    return clause;
}

DeleteClause CypherASTBuilder::buildDeleteClause(void* context) {
    auto* statement = static_cast<CypherParser::DeleteStatementContext*>(context);
    DeleteClause clause;
    if (!statement) return clause;
    clause.detach = statement->K_DETACH() != nullptr;
    for (auto* target : statement->expression()) {
        auto* atom = ExpressionBuilder::getAtomFromExpression(target);
        if (!atom || !atom->variable()) {
            throw std::runtime_error("DELETE " + target->getText() +
                                     " is not supported: DELETE takes variables bound to nodes or relationships.");
        }
        clause.expressions.push_back(AstExtractor::extractVariable(atom->variable()));
    }
    return clause;
}

ProjectionBody CypherASTBuilder::buildReturnClause(void* context) {
    auto* statement = static_cast<CypherParser::ReturnStatementContext*>(context);
    return statement ? buildProjectionBody(statement->projectionBody()) : ProjectionBody{};
}

WithClause CypherASTBuilder::buildWithClause(void* context) {
    auto* statement = static_cast<CypherParser::WithClauseContext*>(context);
    WithClause clause;
    if (!statement) return clause;
    clause.body = buildProjectionBody(statement->projectionBody());
    if (statement->where()) clause.where = ExpressionBuilder::buildExpression(statement->where()->expression());
    return clause;
}

UnwindClause CypherASTBuilder::buildUnwindClause(void* context) {
    auto* statement = static_cast<CypherParser::UnwindStatementContext*>(context);
    UnwindClause clause;
    if (!statement) return clause;
    clause.alias = AstExtractor::extractVariable(statement->variable());
    clause.listValues = ExpressionBuilder::extractListFromExpression(statement->expression());
    if (clause.listValues.empty()) clause.listExpression = ExpressionBuilder::buildExpression(statement->expression());
    return clause;
}

CallClause CypherASTBuilder::buildStandaloneCallClause(void* context) {
    auto* statement = static_cast<CypherParser::StandaloneCallStatementContext*>(context);
    CallClause clause;
    clause.standalone = true;
    if (!statement) return clause;
    if (auto* invocation = statement->explicitProcedureInvocation()) {
        readInvocation(invocation, clause);
    } else if (auto* implicit = statement->implicitProcedureInvocation()) {
        // CALL name: a call without arguments.
        auto* name = implicit->procedureName();
        clause.procedureName = AstExtractor::extractQualifiedName(name->namespace_(), name->symbolicName());
    }
    readYieldItems(statement->yieldItems(), clause);
    return clause;
}

CallClause CypherASTBuilder::buildInQueryCallClause(void* context) {
    auto* statement = static_cast<CypherParser::InQueryCallStatementContext*>(context);
    CallClause clause;
    if (!statement) return clause;
    if (statement->explicitProcedureInvocation()) readInvocation(statement->explicitProcedureInvocation(), clause);
    readYieldItems(statement->yieldItems(), clause);
    return clause;
}

}  // namespace graph::query::ir
