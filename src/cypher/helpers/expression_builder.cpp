// Operator levels, folding and constant values.
#include "cypher/helpers/expression_builder.hpp"

#include <cctype>
#include <stdexcept>

#include "cypher/helpers/ast_extractor.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"
#include "query/cancel_source.hpp"
#include "query/query_context.hpp"

namespace graph::parser::cypher::helpers {

using namespace query::expressions;
using ExpressionPtr = ExpressionBuilder::ExpressionPtr;

namespace {

// Separates the six operators that chain, as in a < b < c, from those that fold into the operand
// on their left, such as IN or CONTAINS.
bool isComparisonToken(size_t type) {
    switch (type) {
        case CypherParser::EQ: case CypherParser::NEQ: case CypherParser::LT:
        case CypherParser::GT: case CypherParser::LTE: case CypherParser::GTE: return true;
        default: return false;
    }
}

// Two-word operators are known by their first token, K_STARTS or K_ENDS; the comparison loop skips
// the WITH after it. OR, XOR, AND and power have no entry because their builders name the operator
// themselves, so any other token here is a programming error.
BinaryOperatorType operatorOf(size_t type) {
    switch (type) {
        case CypherParser::PLUS: return BinaryOperatorType::ADD;
        case CypherParser::MINUS: return BinaryOperatorType::SUBTRACT;
        case CypherParser::MULTIPLY: return BinaryOperatorType::MULTIPLY;
        case CypherParser::DIVIDE: return BinaryOperatorType::DIVIDE;
        case CypherParser::MODULO: return BinaryOperatorType::MODULO;
        case CypherParser::EQ: return BinaryOperatorType::EQUAL;
        case CypherParser::NEQ: return BinaryOperatorType::NOT_EQUAL;
        case CypherParser::LT: return BinaryOperatorType::LESS_THAN;
        case CypherParser::GT: return BinaryOperatorType::GREATER_THAN;
        case CypherParser::LTE: return BinaryOperatorType::LESS_EQUAL;
        case CypherParser::GTE: return BinaryOperatorType::GREATER_EQUAL;
        case CypherParser::REGEX_MATCH: return BinaryOperatorType::REGEX_MATCH;
        case CypherParser::K_IN: return BinaryOperatorType::IN;
        case CypherParser::K_STARTS: return BinaryOperatorType::STARTS_WITH;
        case CypherParser::K_ENDS: return BinaryOperatorType::ENDS_WITH;
        case CypherParser::K_CONTAINS: return BinaryOperatorType::CONTAINS;
        default: throw std::logic_error("Unexpected operator token in an expression.");
    }
}

// The right operand of IN as a list literal written alone, or null.
CypherParser::ListLiteralContext* bareListLiteral(CypherParser::ArithmeticExpressionContext* operand) {
    // Each level must hold a single operand and the atom must stand without sign or accessor, so
    // [1] + x, -[1] and [[1]][0] all give null. Null sends makeIn to its general path.
    if (operand->powerExpression().size() != 1) return nullptr;
    auto* power = operand->powerExpression(0);
    if (power->unaryExpression().size() != 1) return nullptr;
    auto* unary = power->unaryExpression(0);
    if (unary->PLUS() || unary->MINUS() || !unary->accessor().empty() || !unary->atom()) return nullptr;
    return unary->atom()->listLiteral();
}

// An element of a constant IN list: a literal alone or a negated number.
std::optional<PropertyValue> inListElement(CypherParser::ExpressionContext* element) {
    // An atom that is no literal, such as a variable, is refused here. Only an element that is
    // more than a lone atom goes on to the search for a sign below.
    if (auto* atom = ExpressionBuilder::getAtomFromExpression(element)) {
        if (atom->literal()) return ExpressionBuilder::parseValue(atom->literal());
        return std::nullopt;
    }
    // -5: the only form with a sign that counts as a literal.
    auto* unaryText = element;
    // Goes down one precedence level at a time and gives up where a second operand or a NOT
    // appears: -5 gets through, while 1 - 5 and NOT -5 do not.
    if (!unaryText || !unaryText->orExpression()) return std::nullopt;
    auto* o = unaryText->orExpression();
    if (o->xorExpression().size() != 1) return std::nullopt;
    auto* x = o->xorExpression(0);
    if (x->andExpression().size() != 1) return std::nullopt;
    auto* a = x->andExpression(0);
    if (a->notExpression().size() != 1 || a->notExpression(0)->K_NOT()) return std::nullopt;
    auto* c = a->notExpression(0)->comparisonExpression();
    if (!c || c->children.size() != 1 || c->arithmeticExpression().size() != 1) return std::nullopt;
    auto* ar = c->arithmeticExpression(0);
    if (ar->powerExpression().size() != 1 || ar->powerExpression(0)->unaryExpression().size() != 1) {
        return std::nullopt;
    }
    auto* u = ar->powerExpression(0)->unaryExpression(0);
    if (!u->MINUS() || !u->accessor().empty() || !u->atom() || !u->atom()->literal()) return std::nullopt;
    auto* number = u->atom()->literal()->numberLiteral();
    if (!number) return std::nullopt;
    return AstExtractor::parseNegatedNumber(AstExtractor::textOf(number));
}

// Builds IN in one of two forms. A list literal written alone becomes a vector of constants, and
// any other operand becomes a list expression. The choice rests on the syntax alone, so x IN [a,
// 1] throws because of the variable a instead of falling back to the second form.
ExpressionPtr makeIn(ExpressionPtr left, CypherParser::ArithmeticExpressionContext* operand) {
    auto in = std::make_unique<InExpression>();
    in->setLeft(std::move(left));
    if (auto* list = bareListLiteral(operand)) {
        std::vector<PropertyValue> values;
        for (auto* element : list->expression()) {
            auto value = inListElement(element);
            if (!value) throw std::runtime_error("IN list only supports literal values");
            values.push_back(std::move(*value));
        }
        in->setValues(std::move(values));
    } else {
        in->setListExpression(ExpressionBuilder::buildArithmeticExpression(operand));
    }
    return in;
}

// Walks a tree and answers whether anything in it needs a row, parameters,
// the database, an aggregation or a fresh value per call.
class FoldableCheck : public ConstExpressionVisitor {
public:
    bool foldable = true;

    // A null child, such as a missing ELSE or slice bound, leaves the answer as it is. Once
    // foldable is false it stays false, and the rest of the tree is not walked.
    void check(const Expression* expression) {
        if (foldable && expression) expression->accept(*this);
    }

    void visit(const LiteralExpression*) override {}
    void visit(const VariableReferenceExpression*) override { foldable = false; }
    void visit(const BinaryOpExpression* e) override {
        check(e->getLeft());
        check(e->getRight());
    }
    void visit(const UnaryOpExpression* e) override { check(e->getOperand()); }
    void visit(const FunctionCallExpression* e) override {
        // Names are compared in lower case, so RAND() and rand() are refused alike. Folding a
        // random or clock function would freeze one value into the query. For date and datetime
        // only the call without arguments reads the clock; with arguments, the arguments decide.
        std::string name = e->getFunctionName();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ExpressionUtils::isAggregateFunction(name) || name == "rand" || name == "randomuuid" ||
            name == "timestamp" || ((name == "date" || name == "datetime") && e->getArguments().empty())) {
            foldable = false;
            return;
        }
        for (const auto& argument : e->getArguments()) check(argument.get());
    }
    void visit(const CaseExpression* e) override {
        check(e->getTestExpression());
        for (const auto& branch : e->getBranches()) {
            check(branch.whenExpression.get());
            check(branch.thenExpression.get());
        }
        check(e->getElseExpression());
    }
    // Values taken from a bare list literal are constants already, so only the two expressions
    // need a look.
    void visit(const InExpression* e) override {
        check(e->getLeft());
        check(e->getListExpression());
    }
    void visit(const ListSliceExpression* e) override {
        check(e->getListExpression());
        check(e->getStartExpression());
        check(e->getEndExpression());
    }
    // Loop variables count as variables: conservative, never wrong.
    void visit(const ListComprehensionExpression*) override { foldable = false; }
    void visit(const ListLiteralExpression* e) override {
        for (const auto& element : e->getElements()) check(element.get());
        for (const auto& entry : e->getEntries()) check(entry.second.get());
    }
    void visit(const IsNullExpression* e) override { check(e->getOperand()); }
    // Quantifiers and reduce bind loop variables, EXISTS and the pattern forms need the graph, and
    // a parameter has no value yet, so none of these is looked into.
    void visit(const QuantifierFunctionExpression*) override { foldable = false; }
    void visit(const ExistsExpression*) override { foldable = false; }
    void visit(const PatternComprehensionExpression*) override { foldable = false; }
    void visit(const ReduceExpression*) override { foldable = false; }
    void visit(const ParameterExpression*) override { foldable = false; }
    void visit(const ShortestPathExpression*) override { foldable = false; }
    void visit(const MapProjectionExpression*) override { foldable = false; }
};

// A constant node for value, or null when no node holds such a value.
ExpressionPtr constantNode(const PropertyValue& value) {
    // A LiteralExpression built without a value stands for null.
    if (value.isNull()) return std::make_unique<LiteralExpression>();
    if (value.holds<bool>()) return std::make_unique<LiteralExpression>(value.get<bool>());
    if (value.holds<int64_t>()) return std::make_unique<LiteralExpression>(value.get<int64_t>());
    if (value.holds<double>()) return std::make_unique<LiteralExpression>(value.get<double>());
    if (value.holds<std::string>()) return std::make_unique<LiteralExpression>(value.get<std::string>());
    if (value.holds<PropertyValue::List>() || value.holds<PropertyValue::Map>()) {
        return std::make_unique<ListLiteralExpression>(value);
    }
    return nullptr;
}

}  // namespace

// Replaces a whole tree by one constant node when it can be evaluated now, so 2 + 3 becomes the
// literal 5. A null tree or one that is constant already comes back at once. If no value is found,
// or no node can hold it, the caller gets its own tree back, so the result can be used without a
// check.
ExpressionPtr ExpressionBuilder::foldConstant(ExpressionPtr expression) {
    if (!expression || ListLiteralExpression::isConstantExpression(expression.get())) return expression;
    auto value = ExpressionBuilder::tryFoldValue(expression.get());
    if (!value) return expression;
    if (auto node = constantNode(*value)) return node;
    return expression;
}

// Looks only at the kinds of node in the tree and evaluates nothing, so a true answer does not
// promise that the evaluation will succeed.
bool ExpressionBuilder::isFoldable(const Expression* expression) {
    if (!expression) return false;
    FoldableCheck check;
    check.check(expression);
    return check.foldable;
}

// Literals and constant lists hand out their stored value without an evaluator. Anything else is
// evaluated against an empty record, which works only because isFoldable has ruled out variables
// and parameters first. An empty optional means that no constant was found, whereas a constant
// null is a present value holding null.
std::optional<PropertyValue> ExpressionBuilder::tryConstantValue(const Expression* expression) {
    if (!expression) return std::nullopt;
    if (expression->getExpressionType() == ExpressionType::LITERAL) {
        return static_cast<const LiteralExpression*>(expression)->getValue();
    }
    if (expression->getExpressionType() == ExpressionType::LIST_LITERAL) {
        auto* list = static_cast<const ListLiteralExpression*>(expression);
        // A list that is not constant falls through to the general path, where its elements may
        // still fold.
        if (list->isConstant()) return list->getListValue();
    }
    if (!isFoldable(expression)) return std::nullopt;
    try {
        query::execution::Record record;
        EvaluationContext context(record);
        ExpressionEvaluator evaluator(context);
        return evaluator.evaluate(expression);
    } catch (const std::exception&) {
        // Left to fail, with its own message, when the query runs.
        return std::nullopt;
    }
}

std::optional<PropertyValue> ExpressionBuilder::tryFoldValue(const Expression* expression) {
    // A cancel request made before the work starts stops it at the guard's
    // first test, after 1024 counted steps.
    query::CancelSource giveUp;
    query::QueryGuard budget(0, 0, &giveUp);
    giveUp.cancel();
    // Declared last so that it ends first: the scope is given the address of the guard, and the
    // guard that of the cancel source.
    const query::GuardScope scope(&budget);
    return tryConstantValue(expression);
}

// Entry to a chain of methods, one per precedence level: or, xor, and, not, comparison,
// arithmetic, power, unary. Each builds its operands by calling the next, so the operator that
// binds loosest ends up at the root. A null context or a missing first level throws here, while
// the levels from or to unary answer a null context with null.
ExpressionPtr ExpressionBuilder::buildExpression(CypherParser::ExpressionContext* context) {
    if (!context) throw std::runtime_error("Invalid expression tree: null context");
    if (!context->orExpression()) throw std::runtime_error("Invalid expression: missing OrExpression");
    return buildOrExpression(context->orExpression());
}

// Grows the tree to the left: a OR b OR c becomes (a OR b) OR c. A single operand is returned
// without a node for this level, so a plain value passes through unwrapped. The XOR and AND levels
// work the same way.
ExpressionPtr ExpressionBuilder::buildOrExpression(CypherParser::OrExpressionContext* context) {
    if (!context) return nullptr;
    auto operands = context->xorExpression();
    if (operands.empty()) return nullptr;
    ExpressionPtr tree = buildXorExpression(operands[0]);
    for (size_t i = 1; i < operands.size(); ++i) {
        tree = std::make_unique<BinaryOpExpression>(std::move(tree), BinaryOperatorType::OR,
                                                    buildXorExpression(operands[i]));
    }
    return tree;
}

ExpressionPtr ExpressionBuilder::buildXorExpression(CypherParser::XorExpressionContext* context) {
    if (!context) return nullptr;
    auto operands = context->andExpression();
    if (operands.empty()) return nullptr;
    ExpressionPtr tree = buildAndExpression(operands[0]);
    for (size_t i = 1; i < operands.size(); ++i) {
        tree = std::make_unique<BinaryOpExpression>(std::move(tree), BinaryOperatorType::XOR,
                                                    buildAndExpression(operands[i]));
    }
    return tree;
}

ExpressionPtr ExpressionBuilder::buildAndExpression(CypherParser::AndExpressionContext* context) {
    if (!context) return nullptr;
    auto operands = context->notExpression();
    if (operands.empty()) return nullptr;
    ExpressionPtr tree = buildNotExpression(operands[0]);
    for (size_t i = 1; i < operands.size(); ++i) {
        tree = std::make_unique<BinaryOpExpression>(std::move(tree), BinaryOperatorType::AND,
                                                    buildNotExpression(operands[i]));
    }
    return tree;
}

ExpressionPtr ExpressionBuilder::buildNotExpression(CypherParser::NotExpressionContext* context) {
    if (!context) return nullptr;
    ExpressionPtr tree = buildComparisonExpression(context->comparisonExpression());
    // NOT wraps the finished comparison, so NOT a = b means NOT (a = b).
    if (context->K_NOT()) tree = std::make_unique<UnaryOpExpression>(UnaryOperatorType::NOT, std::move(tree));
    return tree;
}

// Handles three shapes: BETWEEN as a pair of comparisons, predicate operators that wrap the
// operand so far, and comparisons that chain with AND. The chain 1 < x < 5 comes out as (1 < x)
// AND (x < 5), with x present in both tests.
ExpressionPtr ExpressionBuilder::buildComparisonExpression(CypherParser::ComparisonExpressionContext* context) {
    if (!context) return nullptr;
    auto operands = context->arithmeticExpression();
    if (operands.empty()) return nullptr;
    if (context->K_BETWEEN() && operands.size() == 3) {
        // The tested operand is needed in both comparisons and a node has a single owner, so its
        // context is built twice. 5 BETWEEN 1 AND 9 becomes 5 >= 1 AND 5 <= 9, with both ends
        // included.
        ExpressionPtr x = buildArithmeticExpression(operands[0]);
        ExpressionPtr lo = buildArithmeticExpression(operands[1]);
        ExpressionPtr hi = buildArithmeticExpression(operands[2]);
        ExpressionPtr x2 = buildArithmeticExpression(operands[0]);
        return std::make_unique<BinaryOpExpression>(
            std::make_unique<BinaryOpExpression>(std::move(x), BinaryOperatorType::GREATER_EQUAL, std::move(lo)),
            BinaryOperatorType::AND,
            std::make_unique<BinaryOpExpression>(std::move(x2), BinaryOperatorType::LESS_EQUAL, std::move(hi)));
    }

    // Predicate operators fold into the current operand; the six comparison
    // operators separate operands and chain pairwise.
    ExpressionPtr chain;    // the AND of the comparisons so far
    ExpressionPtr current;  // the operand being built
    std::optional<BinaryOperatorType> pendingComparison;
    ExpressionPtr leftOfComparison;
    size_t pendingToken = 0;  // token types start at 1
    // Closes the waiting comparison when another one follows. Its right operand is cloned before
    // the test takes ownership, because the same operand is the left side of the next comparison.
    // Does nothing when no comparison is waiting.
    auto finishComparison = [&]() {
        if (!pendingComparison) return;
        ExpressionPtr right = current->clone();
        ExpressionPtr test = std::make_unique<BinaryOpExpression>(std::move(leftOfComparison), *pendingComparison,
                                                                  std::move(current));
        chain = chain ? std::make_unique<BinaryOpExpression>(std::move(chain), BinaryOperatorType::AND, std::move(test))
                      : std::move(test);
        current = std::move(right);
        pendingComparison.reset();
    };
    for (auto* child : context->children) {
        if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(child)) {
            size_t type = terminal->getSymbol()->getType();
            // WITH follows an operator whose first word is already noted, and recording it would
            // overwrite K_STARTS or K_ENDS. IS, NOT and NULL come with no operand after them and
            // are settled after the loop.
            if (type == CypherParser::K_WITH || type == CypherParser::K_IS || type == CypherParser::K_NOT ||
                type == CypherParser::K_NULL) {
                continue;
            }
            pendingToken = type;
            continue;
        }
        auto* operandContext = dynamic_cast<CypherParser::ArithmeticExpressionContext*>(child);
        if (!operandContext) continue;
        // No operator is waiting, so this is the first operand.
        if (pendingToken == 0) {
            current = buildArithmeticExpression(operandContext);
            continue;
        }
        size_t type = pendingToken;
        pendingToken = 0;
        if (isComparisonToken(type)) {
            // The order of these steps matters: finishComparison leaves the clone in current,
            // which then moves to the left of the new comparison. In a < b < c the second operator
            // puts a < b into chain, and the copy of b becomes the left side of b < c.
            finishComparison();
            pendingComparison = operatorOf(type);
            leftOfComparison = std::move(current);
            current = buildArithmeticExpression(operandContext);
        } else if (type == CypherParser::K_IN) {
            // Only the operand being built is wrapped, so these operators bind tighter than a
            // comparison: a = b IN c becomes a = (b IN c).
            current = makeIn(std::move(current), operandContext);
        } else {
            current = std::make_unique<BinaryOpExpression>(std::move(current), operatorOf(type),
                                                           buildArithmeticExpression(operandContext));
        }
    }
    // The last comparison needs no clone, since nothing after it uses its right operand again.
    if (pendingComparison) {
        ExpressionPtr test = std::make_unique<BinaryOpExpression>(std::move(leftOfComparison), *pendingComparison,
                                                                  std::move(current));
        current = chain ? std::make_unique<BinaryOpExpression>(std::move(chain), BinaryOperatorType::AND,
                                                               std::move(test))
                        : std::move(test);
    }
    // The null test applies to the whole result so far, so a = b IS NULL asks whether a = b is
    // null. K_NOT here is the one inside IS NOT NULL; a leading NOT belongs to the level above.
    if (context->K_IS()) current = std::make_unique<IsNullExpression>(std::move(current), context->K_NOT() != nullptr);
    return current;
}

// Gives *, / and % precedence over + and -, all grouping to the left. In 1 + 2 * 3 - 4, the
// arrival of 2 closes 1 into sum, 2 * 3 collects in product, the arrival of 4 closes that to 1 +
// (2 * 3), and the step after the loop subtracts 4.
ExpressionPtr ExpressionBuilder::buildArithmeticExpression(CypherParser::ArithmeticExpressionContext* context) {
    if (!context) return nullptr;
    // One pass: products collect until a + or - closes them into the sum.
    ExpressionPtr sum;
    std::optional<BinaryOperatorType> sumOp;
    ExpressionPtr product;
    std::optional<BinaryOperatorType> pending;
    auto closeProduct = [&]() {
        if (!sum) {
            sum = std::move(product);
        } else {
            sum = std::make_unique<BinaryOpExpression>(std::move(sum), *sumOp, std::move(product));
        }
    };
    for (auto* child : context->children) {
        if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(child)) {
            pending = operatorOf(terminal->getSymbol()->getType());
            continue;
        }
        auto* operandContext = dynamic_cast<CypherParser::PowerExpressionContext*>(child);
        if (!operandContext) continue;
        ExpressionPtr operand = buildPowerExpression(operandContext);
        if (!product) {
            product = std::move(operand);
        } else if (*pending == BinaryOperatorType::ADD || *pending == BinaryOperatorType::SUBTRACT) {
            // sumOp still names the operator in front of the product being closed, so it may be
            // replaced only after this call.
            closeProduct();
            sumOp = pending;
            product = std::move(operand);
        } else {
            product = std::make_unique<BinaryOpExpression>(std::move(product), *pending, std::move(operand));
        }
    }
    if (product) closeProduct();
    return sum;
}

// Starts from the last operand and wraps towards the first, because power groups to the right: 2 ^
// 3 ^ 2 is 2 ^ (3 ^ 2) = 512, not 64.
ExpressionPtr ExpressionBuilder::buildPowerExpression(CypherParser::PowerExpressionContext* context) {
    if (!context) return nullptr;
    auto operands = context->unaryExpression();
    if (operands.empty()) return nullptr;
    ExpressionPtr tree = buildUnaryExpression(operands.back());
    // The test runs before the decrement, so the body sees size - 2 down to 0 and the unsigned
    // index cannot wrap inside it. A single operand skips the loop.
    for (size_t i = operands.size() - 1; i-- > 0;) {
        tree = std::make_unique<BinaryOpExpression>(buildUnaryExpression(operands[i]), BinaryOperatorType::POWER,
                                                    std::move(tree));
    }
    return tree;
}

// Accessors are applied before the sign, so -a[0] negates the element and not the list. A leading
// plus adds no node.
ExpressionPtr ExpressionBuilder::buildUnaryExpression(CypherParser::UnaryExpressionContext* context) {
    if (!context) return nullptr;
    // A negated number literal is read as one: the smallest integer has no
    // positive literal to negate.
    if (context->MINUS() && context->accessor().empty() && context->atom() && context->atom()->literal() &&
        context->atom()->literal()->numberLiteral()) {
        const PropertyValue value =
            AstExtractor::parseNegatedNumber(AstExtractor::textOf(context->atom()->literal()->numberLiteral()));
        if (value.holds<int64_t>()) return std::make_unique<LiteralExpression>(value.get<int64_t>());
        return std::make_unique<LiteralExpression>(value.get<double>());
    }
    ExpressionPtr operand;
    if (context->atom() && context->atom()->variable()) {
        operand = buildVariableOrProperty(context);
    } else {
        operand = buildAtomExpression(context->atom());
        // Accessors wrap from left to right, each reading from the result of the one before:
        // f(x).a[0] takes the key a first and then its first element.
        auto accessors = context->accessor();
        for (size_t i = 0; i < accessors.size(); ++i) {
            if (accessors[i]->DOT()) {
                operand = std::make_unique<ListSliceExpression>(
                    std::move(operand), AstExtractor::nameOf(accessors[i]->propertyKeyName()));
                continue;
            }
            operand = buildListSliceFromAccessor(accessors[i], std::move(operand));
        }
    }
    if (!context->MINUS()) return operand;
    // Catches an operand that turns out to be a literal once built, although it was not written as
    // a bare number. Folding the sign in keeps it a literal for later checks.
    if (operand && operand->getExpressionType() == ExpressionType::LITERAL) {
        auto* literal = static_cast<const LiteralExpression*>(operand.get());
        if (literal->isInteger()) {
            // Signed negation of the smallest integer would be undefined behaviour, so the
            // subtraction is done unsigned, where it wraps.
            return std::make_unique<LiteralExpression>(
                static_cast<int64_t>(0 - static_cast<uint64_t>(literal->getIntegerValue())));
        }
        if (literal->isDouble()) return std::make_unique<LiteralExpression>(-literal->getDoubleValue());
    }
    return std::make_unique<UnaryOpExpression>(UnaryOperatorType::MINUS, std::move(operand));
}

// The first dotted key is stored in the variable reference itself, and further accessors wrap it.
// So a.b is one reference with name and key, a.b.c puts a keyed ListSliceExpression around that,
// and a[0].b has a plain reference under two wrappers.
ExpressionPtr ExpressionBuilder::buildVariableOrProperty(CypherParser::UnaryExpressionContext* context) {
    if (!context || !context->atom()) throw std::runtime_error("Invalid variable or property expression");
    if (!context->atom()->variable()) throw std::runtime_error("Expected variable in expression");
    const std::string name = AstExtractor::extractVariable(context->atom()->variable());
    ExpressionPtr tree = std::make_unique<VariableReferenceExpression>(name);
    auto accessors = context->accessor();
    for (size_t i = 0; i < accessors.size(); ++i) {
        if (accessors[i]->DOT()) {
            const std::string key = AstExtractor::nameOf(accessors[i]->propertyKeyName());
            // Only the first accessor reads from the variable itself; later
            // ones read from whatever the accessors before them yield.
            if (i > 0) {
                tree = std::make_unique<ListSliceExpression>(std::move(tree), key);
            } else {
                // Replaces the plain reference made above, which nothing has wrapped yet at index
                // 0.
                tree = std::make_unique<VariableReferenceExpression>(name, key);
            }
        } else {
            tree = buildListSliceFromAccessor(accessors[i], std::move(tree));
        }
    }
    return tree;
}

// Takes ownership of list and wraps it in one bracket access, with the last constructor argument
// telling a slice from a single index. A dotted accessor gives null, so both callers handle DOT
// before they call this.
ExpressionPtr ExpressionBuilder::buildListSliceFromAccessor(CypherParser::AccessorContext* context,
                                                            ExpressionPtr list) {
    if (!context || context->DOT() || !context->LBRACK()) return nullptr;
    auto bounds = context->expression();
    if (!context->RANGE()) {
        ExpressionPtr index = bounds.empty() ? nullptr : buildExpression(bounds[0]);
        return std::make_unique<ListSliceExpression>(std::move(list), std::move(index), nullptr, false);
    }
    // Either bound may be left out, so a lone expression does not say which one it is; its
    // position relative to the range token does. In [..3] the 3 stands after the token and becomes
    // the end, while in [2..] the 2 becomes the start. An absent bound stays null.
    const size_t rangeIndex = context->RANGE()->getSymbol()->getTokenIndex();
    ExpressionPtr start;
    ExpressionPtr end;
    for (auto* bound : bounds) {
        if (bound->getStart()->getTokenIndex() < rangeIndex) {
            start = buildExpression(bound);
        } else {
            end = buildExpression(bound);
        }
    }
    return std::make_unique<ListSliceExpression>(std::move(list), std::move(start), std::move(end), true);
}

// Maps are read here because their values are full expressions, which AstExtractor does not
// evaluate. A repeated key keeps its last value, and a value that is not constant is stored as
// null.
PropertyValue ExpressionBuilder::parseValue(CypherParser::LiteralContext* context) {
    if (!context) return PropertyValue();
    if (auto* map = context->mapLiteral()) {
        PropertyValue::Map values;
        auto keys = map->propertyKeyName();
        auto expressions = map->expression();
        for (size_t i = 0; i < keys.size() && i < expressions.size(); ++i) {
            values.insert_or_assign(AstExtractor::nameOf(keys[i]), evaluateLiteralExpression(expressions[i]));
        }
        return PropertyValue(std::move(values));
    }
    return AstExtractor::parseValue(context);
}

// Returns the atom only if each level on the way down has exactly one child. Counting children,
// not just operands, also rules out signs, NOT, IS NULL and accessors: 5 gives its atom, while -5,
// NOT a and a.b give null.
CypherParser::AtomContext* ExpressionBuilder::getAtomFromExpression(CypherParser::ExpressionContext* context) {
    if (!context || !context->orExpression()) return nullptr;
    auto* o = context->orExpression();
    if (o->children.size() != 1 || o->xorExpression().size() != 1) return nullptr;
    auto* x = o->xorExpression(0);
    if (x->children.size() != 1 || x->andExpression().size() != 1) return nullptr;
    auto* a = x->andExpression(0);
    if (a->children.size() != 1 || a->notExpression().size() != 1) return nullptr;
    auto* n = a->notExpression(0);
    if (n->children.size() != 1 || !n->comparisonExpression()) return nullptr;
    auto* c = n->comparisonExpression();
    if (c->children.size() != 1 || c->arithmeticExpression().size() != 1) return nullptr;
    auto* ar = c->arithmeticExpression(0);
    if (ar->children.size() != 1 || ar->powerExpression().size() != 1) return nullptr;
    auto* p = ar->powerExpression(0);
    if (p->children.size() != 1 || p->unaryExpression().size() != 1) return nullptr;
    auto* u = p->unaryExpression(0);
    if (u->children.size() != 1 || !u->atom()) return nullptr;
    return u->atom();
}

// An expression without a constant value yields null, just like a written null, so the caller
// cannot tell the two apart. Errors raised while the tree is built are not caught here.
PropertyValue ExpressionBuilder::evaluateLiteralExpression(CypherParser::ExpressionContext* context) {
    if (!context) return PropertyValue();
    ExpressionPtr tree = buildExpression(context);
    return tryConstantValue(tree.get()).value_or(PropertyValue());
}

// Keeps one value per element, so positions are preserved: [1, x, 3] with a variable x gives 1,
// null, 3.
PropertyValue ExpressionBuilder::parseListLiteral(CypherParser::ListLiteralContext* context) {
    if (!context) return PropertyValue();
    PropertyValue::List values;
    for (auto* element : context->expression()) values.push_back(evaluateLiteralExpression(element));
    return PropertyValue(std::move(values));
}

// All or nothing: a single element without a constant value empties the result, so [1, x] yields
// the same as [] or as an expression that is no list literal. Elements are folded under the step
// limit of tryFoldValue.
std::vector<PropertyValue> ExpressionBuilder::extractListFromExpression(CypherParser::ExpressionContext* context) {
    auto* atom = getAtomFromExpression(context);
    if (!atom || !atom->listLiteral()) return {};
    std::vector<PropertyValue> values;
    for (auto* element : atom->listLiteral()->expression()) {
        ExpressionPtr tree = buildExpression(element);
        auto value = tryFoldValue(tree.get());
        if (!value) return {};
        values.push_back(std::move(*value));
    }
    return values;
}

// Strips a hex or octal prefix and reads the rest in that base: 0x10 is 16 and 0o10 is 8, while
// 010 has no prefix letter and is decimal 10. Only a range error is reworded to name the bound;
// text without digits still fails with std::invalid_argument.
int32_t ExpressionBuilder::parseHopBound(const std::string& text) {
    try {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            return std::stoi(text.substr(2), nullptr, 16);
        }
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
            return std::stoi(text.substr(2), nullptr, 8);
        }
        return std::stoi(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("The hop bound " + text + " is out of range: it is at most 2147483647.");
    }
}

bool ExpressionBuilder::isAggregateFunction(const std::string& name) { return ExpressionUtils::isAggregateFunction(name); }

bool ExpressionBuilder::containsAggregateFunction(const Expression* expression) {
    return ExpressionUtils::containsAggregate(expression);
}

}  // namespace graph::parser::cypher::helpers
