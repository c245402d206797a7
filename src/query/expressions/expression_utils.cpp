/*
 * Answers questions about expression trees and rewrites them: which names a tree reads, where its
 * aggregate calls are, and what it looks like with aggregates, names or whole subexpressions
 * replaced. The read-only walks share one child iterator, forEachChild, and add their own handling
 * for the node types that carry names or open a scope. The rewrites share AggregateExtractor,
 * which rebuilds the tree from the bottom up and leaves the input untouched; a public call creates
 * its own extractor, and the constructor chosen decides what gets replaced. While it descends, the
 * extractor tracks the variables bound by enclosing constructs, so that a loop variable is not
 * mistaken for an outer name.
 */
#include "query/expressions/expression_utils.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"

namespace graph::query::expressions {

namespace {

// Works on its own copy, so the caller's string keeps its spelling. The cast to unsigned char is
// needed because std::tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lowerCase(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Calls visit for each child in a fixed order; absent children are skipped.
template <class Visit>
void forEachChild(const Expression* expression, Visit&& visit) {
    // Optional parts such as a missing ELSE or WHERE arrive here as null, so visitors passed to
    // forEachChild may dereference the child without a test.
    auto each = [&visit](const Expression* child) {
        if (child) visit(child);
    };
    switch (expression->getExpressionType()) {
        case ExpressionType::FUNCTION_CALL:
            for (const auto& a : static_cast<const FunctionCallExpression*>(expression)->getArguments()) each(a.get());
            break;
        case ExpressionType::BINARY_OP: {
            const auto* e = static_cast<const BinaryOpExpression*>(expression);
            each(e->getLeft());
            each(e->getRight());
            break;
        }
        case ExpressionType::UNARY_OP: each(static_cast<const UnaryOpExpression*>(expression)->getOperand()); break;
        case ExpressionType::IS_NULL: each(static_cast<const IsNullExpression*>(expression)->getOperand()); break;
        case ExpressionType::CASE: {
            const auto* e = static_cast<const CaseExpression*>(expression);
            each(e->getTestExpression());
            // WHEN comes before THEN here, the reverse of the order in rewriteCase. A search
            // therefore meets an aggregate in the condition first, while extraction numbers the
            // one in the result first.
            for (const auto& b : e->getBranches()) {
                each(b.whenExpression.get());
                each(b.thenExpression.get());
            }
            each(e->getElseExpression());
            break;
        }
        case ExpressionType::LIST_SLICE: {
            const auto* e = static_cast<const ListSliceExpression*>(expression);
            each(e->getListExpression());
            each(e->getStartExpression());
            each(e->getEndExpression());
            break;
        }
        case ExpressionType::LIST_COMPREHENSION: {
            const auto* e = static_cast<const ListComprehensionExpression*>(expression);
            each(e->getListExpression());
            each(e->getWhereExpression());
            each(e->getProjectionExpression());
            break;
        }
        case ExpressionType::IN: {
            const auto* e = static_cast<const InExpression*>(expression);
            each(e->getLeft());
            each(e->getListExpression());
            break;
        }
        case ExpressionType::MAP_PROJECTION:
            for (const auto& item : static_cast<const MapProjectionExpression*>(expression)->getItems()) {
                each(item.expression.get());
            }
            break;
        case ExpressionType::REDUCE: {
            const auto* e = static_cast<const ReduceExpression*>(expression);
            each(e->getInitialExpression());
            each(e->getListExpression());
            each(e->getExpression());
            break;
        }
        case ExpressionType::QUANTIFIER_FUNCTION: {
            const auto* e = static_cast<const QuantifierFunctionExpression*>(expression);
            each(e->getListExpression());
            each(e->getWhereExpression());
            break;
        }
        case ExpressionType::EXISTS: each(static_cast<const ExistsExpression*>(expression)->getWhereExpression()); break;
        case ExpressionType::PATTERN_COMPREHENSION: {
            const auto* e = static_cast<const PatternComprehensionExpression*>(expression);
            each(e->getWhereExpression());
            each(e->getProjectionExpression());
            break;
        }
        case ExpressionType::LIST_LITERAL: {
            const auto* e = static_cast<const ListLiteralExpression*>(expression);
            // Elements and map entries are both walked without asking which form the literal has;
            // a form that is not in use simply contributes no children.
            for (const auto& element : e->getElements()) each(element.get());
            for (const auto& entry : e->getEntries()) each(entry.second.get());
            break;
        }
        // Types without a case count as leaves. A new expression type with children needs a case
        // here, or the walks built on this function will silently miss names and aggregates below
        // it.
        default: break;
    }
}

// Gathers names with no regard to scope: for [x IN xs | x + y] the result holds x, xs and y,
// although x is bound by the comprehension itself. Use collectFreeVariables when bound names must
// stay out. It is a template so that ordered and unordered sets share one walk.
template <class Set>
void collectInto(const Expression* expression, Set& names) {
    if (!expression) return;
    switch (expression->getExpressionType()) {
        case ExpressionType::VARIABLE:
        case ExpressionType::PROPERTY_ACCESS:
            // A property access adds just the owner's name, so n.age yields n.
            names.insert(static_cast<const VariableReferenceExpression*>(expression)->getVariableName());
            return;
        case ExpressionType::SHORTEST_PATH: {
            const auto* e = static_cast<const ShortestPathExpression*>(expression);
            // The two ends are plain strings and not child expressions, so forEachChild would
            // never report them.
            names.insert(e->startVariable);
            names.insert(e->endVariable);
            return;
        }
        case ExpressionType::MAP_PROJECTION:
            // This adds the projected variable and then breaks instead of returning, because the
            // items can hold expressions that read further names.
            names.insert(static_cast<const MapProjectionExpression*>(expression)->getVariableName());
            break;
        case ExpressionType::EXISTS: {
            const auto& source = static_cast<const ExistsExpression*>(expression)->getSourceVariable();
            // An empty source means the pattern names no start variable; inserting it would put an
            // empty name into the set.
            if (!source.empty()) names.insert(source);
            break;
        }
        case ExpressionType::PATTERN_COMPREHENSION: {
            const auto& source = static_cast<const PatternComprehensionExpression*>(expression)->getSourceVariable();
            if (!source.empty()) names.insert(source);
            break;
        }
        default: break;
    }
    forEachChild(expression, [&names](const Expression* child) { collectInto(child, names); });
}

// Rewrites a tree, replacing aggregate calls; `bound` holds the variables
// that enclosing constructs of the tree bind, with the construct's name.
// Without aggregates it copies calls as they are and only tracks names: the
// free names (read outside any construct that binds them) go to `free` when
// given, and a free name in `substitutions` is replaced by a copy of its
// expression.
class AggregateExtractor {
public:
    using Substitutions = std::unordered_map<std::string, const Expression*>;

    // Extraction mode: aggregate calls are moved into the caller's list and numbered from the
    // caller's counter. Both are borrowed and must outlive the extractor.
    AggregateExtractor(std::vector<logical::LogicalAggItem>& aggregates, std::size_t& counter)
        : aggregates_(&aggregates), counter_(&counter) {}
    // Name mode: either pointer may be null. With a set, free names are recorded; with a map, free
    // names are replaced. Aggregate calls stay in the tree as ordinary calls.
    AggregateExtractor(std::set<std::string>* free, const Substitutions* substitutions)
        : free_(free), substitutions_(substitutions) {}
    // Text mode: whole subexpressions are looked up by their toString() text, so the map's keys
    // must be spelled exactly as toString() writes them.
    explicit AggregateExtractor(const Substitutions* texts) : texts_(texts) {}

    // Returns a new tree owned by the caller, or null for null, which lets optional parts be
    // passed through without a test. The order in which children are rewritten matters in
    // extraction mode, because it fixes the alias numbers.
    std::unique_ptr<Expression> rewrite(const Expression* expression) {
        if (!expression) return nullptr;
        // The lookup comes before the descent, so the largest matching subexpression wins and its
        // parts are not examined. A subexpression that reads a bound variable is passed over: with
        // a replacement for x.a, the x.a inside [x IN xs | x.a] stays, since that x is the loop's
        // own.
        if (texts_ && !readsBound(expression)) {
            auto it = texts_->find(expression->toString());
            // The inserted copy is returned as it is and not searched again, so a replacement that
            // contains its own key cannot cause endless rewriting. A null entry counts as no
            // replacement.
            if (it != texts_->end() && it->second) return it->second->clone();
            if (expression->getExpressionType() == ExpressionType::PROPERTY_ACCESS) {
                // name.key of a name that stands for a bare name reads that name's key.
                const auto* e = static_cast<const VariableReferenceExpression*>(expression);
                // For example, if p maps to the bare variable n and p.age has no entry of its own,
                // p.age becomes n.age. When p maps to anything but a bare variable, the access
                // goes on to the switch below.
                auto owner = texts_->find(e->getVariableName());
                if (owner != texts_->end() && owner->second &&
                    owner->second->getExpressionType() == ExpressionType::VARIABLE) {
                    return std::make_unique<VariableReferenceExpression>(
                        static_cast<const VariableReferenceExpression*>(owner->second)->getVariableName(),
                        e->getPropertyName());
                }
            }
        }
        switch (expression->getExpressionType()) {
            case ExpressionType::VARIABLE:
            case ExpressionType::PROPERTY_ACCESS:
                return rewriteVariable(static_cast<const VariableReferenceExpression*>(expression));
            case ExpressionType::SHORTEST_PATH: {
                const auto* e = static_cast<const ShortestPathExpression*>(expression);
                // The ends are strings, so noting them here is what brings them into the free
                // names; there is no child expression to rewrite, and a clone completes the case.
                noteRead(e->startVariable);
                noteRead(e->endVariable);
                return e->clone();
            }
            case ExpressionType::FUNCTION_CALL:
                return rewriteCall(static_cast<const FunctionCallExpression*>(expression));
            case ExpressionType::BINARY_OP: {
                const auto* e = static_cast<const BinaryOpExpression*>(expression);
                // The sides are rewritten in separate statements because C++ leaves the evaluation
                // order of function arguments open. This way sum(a) + count(b) with the counter at
                // 0 reliably becomes __agg_0 + __agg_1.
                auto left = rewrite(e->getLeft());
                auto right = rewrite(e->getRight());
                return std::make_unique<BinaryOpExpression>(std::move(left), e->getOp(), std::move(right));
            }
            case ExpressionType::UNARY_OP: {
                const auto* e = static_cast<const UnaryOpExpression*>(expression);
                return std::make_unique<UnaryOpExpression>(e->getOp(), rewrite(e->getOperand()));
            }
            case ExpressionType::IS_NULL: {
                const auto* e = static_cast<const IsNullExpression*>(expression);
                return std::make_unique<IsNullExpression>(rewrite(e->getOperand()), e->isNegated());
            }
            case ExpressionType::CASE: return rewriteCase(static_cast<const CaseExpression*>(expression));
            case ExpressionType::IN: {
                const auto* e = static_cast<const InExpression*>(expression);
                auto copy = std::make_unique<InExpression>();
                copy->setLeft(rewrite(e->getLeft()));
                // IN has two forms: a list expression, which may contain something to rewrite, or
                // a fixed set of values, which is copied over unchanged.
                if (e->getListExpression()) {
                    copy->setListExpression(rewrite(e->getListExpression()));
                } else {
                    copy->setValues(e->getValues());
                }
                return copy;
            }
            case ExpressionType::LIST_SLICE: {
                const auto* e = static_cast<const ListSliceExpression*>(expression);
                auto list = rewrite(e->getListExpression());
                // The property form has a key in place of bounds, so it is rebuilt with its own
                // constructor before start and end are looked at.
                if (e->isPropertyAccess()) return std::make_unique<ListSliceExpression>(std::move(list), e->getPropertyKey());
                auto start = rewrite(e->getStartExpression());
                auto end = rewrite(e->getEndExpression());
                return std::make_unique<ListSliceExpression>(std::move(list), std::move(start), std::move(end),
                                                             e->isRange());
            }
            case ExpressionType::LIST_COMPREHENSION: {
                const auto* e = static_cast<const ListComprehensionExpression*>(expression);
                auto list = rewrite(e->getListExpression());
                // The binding starts after the list has been rewritten, because the list is
                // evaluated outside the loop. In [x IN x | x + 1] the x after IN is therefore a
                // free read, while the x in the projection is bound. Moving this line up would
                // lose that read.
                Binding binding(*this, e->getVariableName(), "list comprehension");
                auto where = rewrite(e->getWhereExpression());
                auto projection = rewrite(e->getProjectionExpression());
                return std::make_unique<ListComprehensionExpression>(e->getVariableName(), std::move(list),
                                                                     std::move(where), std::move(projection),
                                                                     e->getComprehensionType());
            }
            case ExpressionType::REDUCE: {
                const auto* e = static_cast<const ReduceExpression*>(expression);
                auto initial = rewrite(e->getInitialExpression());
                auto list = rewrite(e->getListExpression());
                // The initial value and the list are already rewritten, so just the step sees the
                // accumulator and the element as bound.
                Binding accumulator(*this, e->getAccumulatorName(), "reduce");
                Binding element(*this, e->getVariableName(), "reduce");
                auto step = rewrite(e->getExpression());
                return std::make_unique<ReduceExpression>(e->getAccumulatorName(), std::move(initial),
                                                          e->getVariableName(), std::move(list), std::move(step));
            }
            case ExpressionType::QUANTIFIER_FUNCTION: {
                const auto* e = static_cast<const QuantifierFunctionExpression*>(expression);
                auto list = rewrite(e->getListExpression());
                // The function name with parentheses is kept as the construct's description and
                // ends up in the message of rejectBoundVariables.
                Binding binding(*this, e->getVariableName(), e->getFunctionName() + "()");
                auto where = rewrite(e->getWhereExpression());
                return std::make_unique<QuantifierFunctionExpression>(e->getFunctionName(), e->getVariableName(),
                                                                      std::move(list), std::move(where));
            }
            case ExpressionType::MAP_PROJECTION: {
                const auto* e = static_cast<const MapProjectionExpression*>(expression);
                noteRead(e->getVariableName());
                auto copy = std::make_unique<MapProjectionExpression>(e->getVariableName());
                for (const auto& item : e->getItems()) {
                    copy->addItem(MapProjectionItem{item.itemType, item.key, rewrite(item.expression.get())});
                }
                return copy;
            }
            case ExpressionType::EXISTS: {
                const auto* e = static_cast<const ExistsExpression*>(expression);
                // The source variable comes from the surrounding row, so it is noted before the
                // target is bound; a pattern using one name for both still counts as reading the
                // outer one.
                noteRead(e->getSourceVariable());
                // WHERE is the only child expression of EXISTS, so without it there is nothing to
                // rewrite.
                if (!e->getWhereExpression()) return e->clone();
                Binding binding(*this, e->getTargetVariable(), "EXISTS pattern");
                auto where = rewrite(e->getWhereExpression());
                if (e->getSourceVariable().empty()) {
                    return std::make_unique<ExistsExpression>(e->getPatternText(), std::move(where));
                }
                return std::make_unique<ExistsExpression>(e->getPatternText(), e->getSourceVariable(),
                                                          e->getRelationshipType(), e->getTargetLabel(),
                                                          e->getDirection(), std::move(where), e->getTargetVariable());
            }
            case ExpressionType::PATTERN_COMPREHENSION: {
                const auto* e = static_cast<const PatternComprehensionExpression*>(expression);
                noteRead(e->getSourceVariable());
                // Target and relationship are both visible in WHERE and in the projection, so both
                // bindings must be alive while these are rewritten. An unnamed one has an empty
                // name and binds nothing.
                Binding binding(*this, e->getTargetVariable(), "pattern comprehension");
                Binding relationship(*this, e->getRelationshipVariable(), "pattern comprehension");
                auto where = rewrite(e->getWhereExpression());
                auto projection = rewrite(e->getProjectionExpression());
                auto copy = std::make_unique<PatternComprehensionExpression>(
                    e->getPatternText(), e->getSourceVariable(), e->getTargetVariable(), e->getRelationshipType(),
                    e->getTargetLabel(), e->getDirection(), std::move(projection), std::move(where));
                // The constructor does not take the relationship variable. Without this call the
                // copy would lose it, and reads of it in WHERE or the projection would no longer
                // refer to the pattern's relationship.
                copy->setRelationshipVariable(e->getRelationshipVariable());
                return copy;
            }
            case ExpressionType::LIST_LITERAL: {
                const auto* e = static_cast<const ListLiteralExpression*>(expression);
                if (e->isConstant()) return e->clone();
                if (e->isMap()) {
                    std::vector<ListLiteralExpression::MapEntry> entries;
                    for (const auto& [key, value] : e->getEntries()) entries.emplace_back(key, rewrite(value.get()));
                    return std::make_unique<ListLiteralExpression>(std::move(entries));
                }
                std::vector<std::unique_ptr<Expression>> elements;
                for (const auto& element : e->getElements()) elements.push_back(rewrite(element.get()));
                return std::make_unique<ListLiteralExpression>(std::move(elements));
            }
            // Remaining types are copied whole. A new type with children needs its own case,
            // otherwise aggregates and names inside it are carried over unseen.
            default: return expression->clone();
        }
    }

private:
    // Marks a variable as bound by an enclosing construct for its lifetime.
    class Binding {
    public:
        // Pushes onto a stack kept for the name, since nested constructs may bind the same name.
        // An empty name leaves name_ unset, which tells the destructor that there is nothing to
        // undo.
        Binding(AggregateExtractor& owner, const std::string& name, std::string construct) : owner_(owner) {
            if (name.empty()) return;
            name_ = name;
            owner_.bound_[name].push_back(std::move(construct));
        }
        ~Binding() {
            if (!name_) return;
            auto it = owner_.bound_.find(*name_);
            it->second.pop_back();
            // The entry has to go once its stack is empty, because lookups test only whether the
            // key exists; an empty stack left behind would keep the name bound for the rest of the
            // tree. With an outer construct still binding the name, the entry stays.
            if (it->second.empty()) owner_.bound_.erase(it);
        }
        // A copy would pop the same stack twice.
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        AggregateExtractor& owner_;
        std::optional<std::string> name_;
    };

    // True when the expression reads a name that an enclosing construct binds at this point.
    // Outside any construct the answer is known without walking the expression.
    bool readsBound(const Expression* expression) const {
        if (bound_.empty()) return false;
        std::set<std::string> read;
        collectInto(expression, read);
        for (const auto& name : read) {
            if (bound_.count(name) != 0) return true;
        }
        return false;
    }

    // Does nothing unless the extractor was given a set for free names, so the cases of rewrite
    // can call it in every mode.
    void noteRead(const std::string& name) {
        if (free_ && !name.empty() && bound_.count(name) == 0) free_->insert(name);
    }

    std::unique_ptr<Expression> rewriteVariable(const VariableReferenceExpression* e) {
        const std::string& name = e->getVariableName();
        // A bound name belongs to its construct: it is neither recorded as free nor substituted,
        // even if the map has an entry for it.
        if (bound_.count(name) != 0) return e->clone();
        noteRead(name);
        if (!substitutions_) return e->clone();
        if (e->hasProperty()) {
            // The full text is tried before the owner's name. With entries for n.age and for n,
            // where n maps to the variable m, n.age takes its own entry and n.name becomes m.name.
            auto whole = substitutions_->find(e->toString());
            if (whole != substitutions_->end() && whole->second) return whole->second->clone();
        }
        auto it = substitutions_->find(name);
        if (it == substitutions_->end() || !it->second) return e->clone();
        const Expression* target = it->second;
        if (!e->hasProperty()) return target->clone();
        // A property of a name that stands for another name; a property of
        // any other expression has no form here and stays as written.
        if (target->getExpressionType() == ExpressionType::VARIABLE) {
            return std::make_unique<VariableReferenceExpression>(
                static_cast<const VariableReferenceExpression*>(target)->getVariableName(), e->getPropertyName());
        }
        return e->clone();
    }

    std::unique_ptr<Expression> rewriteCall(const FunctionCallExpression* call) {
        const std::string name = lowerCase(call->getFunctionName());
        const auto& arguments = call->getArguments();
        // Outside extraction mode aggregates take this path too. In extraction mode an ordinary
        // call is kept and its arguments are searched, so coalesce(sum(x), 0) becomes
        // coalesce(__agg_0, 0) when the counter starts at 0.
        if (!aggregates_ || !ExpressionUtils::isAggregateFunction(name)) {
            std::vector<std::unique_ptr<Expression>> rewritten;
            rewritten.reserve(arguments.size());
            for (const auto& argument : arguments) rewritten.push_back(rewrite(argument.get()));
            return std::make_unique<FunctionCallExpression>(call->getFunctionName(), std::move(rewritten),
                                                            call->isDistinct());
        }
        // Checked before the counter moves and the item is stored, so a rejected call leaves no
        // entry of its own behind.
        rejectBoundVariables(call);
        // The counter belongs to the caller, so several expressions extracted with the same one
        // get distinct aliases: at 3 this call becomes __agg_3 and the next one __agg_4.
        const std::string alias = "__agg_" + std::to_string((*counter_)++);
        std::shared_ptr<Expression> argument;
        // The argument is cloned and not rewritten, so an aggregate nested in it stays there and
        // gets no item of its own. A call without arguments stores a null argument.
        if (!arguments.empty()) argument = arguments[0]->clone();
        std::shared_ptr<Expression> second;
        if ((name == "percentiledisc" || name == "percentilecont") && arguments.size() >= 2) {
            second = arguments[1]->clone();
        }
        // The item carries the lower-case name, so readers of the list can compare it directly:
        // COUNT is stored as count.
        aggregates_->push_back(logical::LogicalAggItem{name, std::move(argument), alias, call->isDistinct(),
                                                       std::move(second)});
        return std::make_unique<VariableReferenceExpression>(alias);
    }

    // An aggregate runs over rows, where a loop variable has no value. In [x IN xs | sum(x)] the
    // argument reads x, so extraction fails with an exception instead of producing an item that
    // cannot be computed.
    void rejectBoundVariables(const FunctionCallExpression* call) const {
        if (bound_.empty()) return;
        std::set<std::string> read;
        for (const auto& argument : call->getArguments()) collectInto(argument.get(), read);
        for (const auto& variable : read) {
            auto it = bound_.find(variable);
            if (it == bound_.end()) continue;
            // The last entry of the stack is the innermost construct binding the name, which is
            // the one the argument would read from.
            throw std::runtime_error("Aggregate function " + call->toString() + " reads the variable " + variable +
                                     " that the enclosing " + it->second.back() +
                                     " binds, so it cannot be aggregated over the rows.");
        }
    }

    std::unique_ptr<Expression> rewriteCase(const CaseExpression* e) {
        // A CASE with a test expression and one without are different forms, so the constructor is
        // chosen by whether a test is present.
        auto copy = e->getTestExpression() ? std::make_unique<CaseExpression>(rewrite(e->getTestExpression()))
                                           : std::make_unique<CaseExpression>();
        for (const auto& branch : e->getBranches()) {
            // The result is rewritten before the condition, which shows in the aliases: in CASE
            // WHEN sum(a) > 0 THEN count(b) END with the counter at 0, count(b) gets __agg_0 and
            // sum(a) gets __agg_1.
            auto then = rewrite(branch.thenExpression.get());
            auto when = rewrite(branch.whenExpression.get());
            copy->addBranch(std::move(when), std::move(then));
        }
        if (e->getElseExpression()) copy->setElseExpression(rewrite(e->getElseExpression()));
        return copy;
    }

    // These pointers are borrowed, and which of them are set selects the mode. aggregates_ and
    // counter_ are set together, so testing the first is enough before using the second.
    std::vector<logical::LogicalAggItem>* aggregates_ = nullptr;
    std::size_t* counter_ = nullptr;
    std::set<std::string>* free_ = nullptr;
    const Substitutions* substitutions_ = nullptr;
    const Substitutions* texts_ = nullptr;
    // Maps a bound name to the constructs binding it, outermost first. A key is present exactly
    // while some Binding for it is alive.
    std::map<std::string, std::vector<std::string>> bound_;
};

// The walk of findAggregate; inner names the construct the walk stands in,
// empty outside any.
const FunctionCallExpression* findAggregateIn(const Expression* expression, bool nestedOnly, const std::string& inner,
                                              std::string* place) {
    if (!expression) return nullptr;
    // Enters a construct but keeps the outermost description: for a reduce inside a list
    // comprehension, an aggregate in the step is reported as standing in the list comprehension.
    auto within = [&](const Expression* child, const std::string& construct) {
        return findAggregateIn(child, nestedOnly, inner.empty() ? construct : inner, place);
    };
    auto same = [&](const Expression* child) { return findAggregateIn(child, nestedOnly, inner, place); };
    const FunctionCallExpression* found = nullptr;
    switch (expression->getExpressionType()) {
        case ExpressionType::FUNCTION_CALL: {
            const auto* call = static_cast<const FunctionCallExpression*>(expression);
            // An ordinary function is not a construct, so its arguments are walked by the generic
            // code below with the place unchanged; abs(sum(x)) does not count as nested.
            if (!ExpressionUtils::isAggregateFunction(call->getFunctionName())) break;
            // With nestedOnly, an aggregate outside any construct is not a hit, but its arguments
            // are then searched as a construct. For sum(count(x)) the walk passes sum and returns
            // count, with the place naming the arguments of sum. place is written only on a hit.
            if (!nestedOnly || !inner.empty()) {
                if (place) *place = inner;
                return call;
            }
            const std::string construct = "the arguments of " + call->getFunctionName() + "(\u2026)";
            for (const auto& argument : call->getArguments()) {
                if ((found = within(argument.get(), construct))) return found;
            }
            return nullptr;
        }
        case ExpressionType::LIST_COMPREHENSION: {
            const auto* e = static_cast<const ListComprehensionExpression*>(expression);
            // The list is evaluated once, outside the loop, so an aggregate there is not nested:
            // with nestedOnly, [x IN collect(n) | x] gives no hit.
            if ((found = same(e->getListExpression()))) return found;
            if ((found = within(e->getWhereExpression(), "a list comprehension"))) return found;
            return within(e->getProjectionExpression(), "a list comprehension");
        }
        case ExpressionType::QUANTIFIER_FUNCTION: {
            const auto* e = static_cast<const QuantifierFunctionExpression*>(expression);
            if ((found = same(e->getListExpression()))) return found;
            return within(e->getWhereExpression(), "the condition of " + e->getFunctionName() + "(\u2026)");
        }
        case ExpressionType::REDUCE: {
            const auto* e = static_cast<const ReduceExpression*>(expression);
            if ((found = same(e->getInitialExpression()))) return found;
            if ((found = same(e->getListExpression()))) return found;
            return within(e->getExpression(), "the step of reduce(\u2026)");
        }
        case ExpressionType::EXISTS:
            return within(static_cast<const ExistsExpression*>(expression)->getWhereExpression(), "EXISTS");
        case ExpressionType::PATTERN_COMPREHENSION: {
            const auto* e = static_cast<const PatternComprehensionExpression*>(expression);
            if ((found = within(e->getWhereExpression(), "a pattern comprehension"))) return found;
            return within(e->getProjectionExpression(), "a pattern comprehension");
        }
        default: break;
    }
    forEachChild(expression, [&](const Expression* child) {
        // forEachChild cannot be stopped early, so later children are skipped by this test;
        // without it, a later result, even null, would overwrite the first hit.
        if (!found) found = same(child);
    });
    return found;
}

}  // namespace

// The names must stay in lower case, because isAggregateFunction lowers its argument and compares
// exactly. The list is built on first use and lives until the program ends, so the reference stays
// valid.
const std::vector<std::string>& ExpressionUtils::getAggregateFunctionNames() {
    static const std::vector<std::string> names = {"count",   "sum",    "avg",           "min",
                                                   "max",     "collect", "stdev",        "stdevp",
                                                   "percentiledisc", "percentilecont"};
    return names;
}

bool ExpressionUtils::isAggregateFunction(const std::string& name) {
    const auto& names = getAggregateFunctionNames();
    return std::find(names.begin(), names.end(), lowerCase(name)) != names.end();
}

// Finds aggregates at any depth, including inside comprehensions and other constructs; null
// contains none.
bool ExpressionUtils::containsAggregate(const Expression* expression) {
    if (!expression) return false;
    if (expression->getExpressionType() == ExpressionType::FUNCTION_CALL &&
        isAggregateFunction(static_cast<const FunctionCallExpression*>(expression)->getFunctionName())) {
        return true;
    }
    bool found = false;
    forEachChild(expression, [&found](const Expression* child) {
        if (!found) found = containsAggregate(child);
    });
    return found;
}

const FunctionCallExpression* ExpressionUtils::findAggregate(const Expression* expression, bool nestedOnly,
                                                             std::string* place) {
    return findAggregateIn(expression, nestedOnly, std::string(), place);
}

// Adds to the set without clearing it, so names from several expressions can be gathered in one.
// Names bound within the expression are included when they are read.
void ExpressionUtils::collectVariables(const Expression* expression, std::set<std::string>& names) {
    collectInto(expression, names);
}

void ExpressionUtils::collectVariables(const Expression* expression, std::unordered_set<std::string>& names) {
    collectInto(expression, names);
}

// Appends to the list, so items from earlier calls stay. If an aggregate reads a bound variable
// this throws, and items already added for the same expression remain in the list with the counter
// advanced.
std::unique_ptr<Expression> ExpressionUtils::extractAndReplaceAggregates(
    const Expression* expression, std::vector<logical::LogicalAggItem>& aggregates, std::size_t& counter) {
    AggregateExtractor extractor(aggregates, counter);
    return extractor.rewrite(expression);
}

// Runs a full rewrite for its side effect on the set and drops the resulting copy. For [x IN xs |
// x + y] it adds xs and y but not x.
void ExpressionUtils::collectFreeVariables(const Expression* expression, std::set<std::string>& names) {
    AggregateExtractor(&names, nullptr).rewrite(expression);
}

// Replacements happen in one pass and inserted copies are not visited again, so mapping a to b and
// b to a turns a + b into b + a.
std::unique_ptr<Expression> ExpressionUtils::substituteVariables(
    const Expression* expression, const std::unordered_map<std::string, const Expression*>& substitutions) {
    return AggregateExtractor(nullptr, &substitutions).rewrite(expression);
}

std::unique_ptr<Expression> ExpressionUtils::substituteExpressions(
    const Expression* expression, const std::unordered_map<std::string, const Expression*>& replacements) {
    return AggregateExtractor(&replacements).rewrite(expression);
}

}  // namespace graph::query::expressions
