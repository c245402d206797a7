/*
 * Turns a logical plan into the tree of physical operators that runs it. convert picks a method by
 * operator type, and that method converts the inputs through convert again, so the physical tree
 * is built from the leaves up while the logical one is only read. The methods are const but pass
 * facts to each other through members: the injector pending for a body, the row bounds for sorts
 * and the lookups chosen for scans. Such an entry has to be set before the subtree that uses it is
 * converted, and the order in which inputs are converted matters too.
 */
#include "query/physical_plan_converter.hpp"

#include <atomic>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "index/index_manager.hpp"
#include "query/execution/operators/call_subquery_operator.hpp"
#include "query/execution/operators/cartesian_product_operator.hpp"
#include "query/execution/operators/explain_operator.hpp"
#include "query/execution/operators/foreach_operator.hpp"
#include "query/execution/operators/limit_operator.hpp"
#include "query/execution/operators/load_csv_operator.hpp"
#include "query/execution/operators/named_path_operator.hpp"
#include "query/execution/operators/optional_match_operator.hpp"
#include "query/execution/operators/profile_operator.hpp"
#include "query/execution/operators/record_injector_operator.hpp"
#include "query/execution/operators/single_row_operator.hpp"
#include "query/execution/operators/skip_operator.hpp"
#include "query/execution/operators/transaction_control_operator.hpp"
#include "query/execution/operators/union_operator.hpp"
#include "query/execution/operators/unwind_operator.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/logical/logical_operators.hpp"
#include "query/planner/procedure_registry.hpp"
#include "storage/graph/token_registry.hpp"

namespace graph::query {

using execution::PhysicalOperator;
using execution::operators::RecordInjectorOperator;
using logical::LogicalOpType;
namespace ops = execution::operators;

namespace {

// Whether running the subtree changes data: an operator that stops pulling
// it early must still drain it, or rows it never pulls lose their writes.
bool writesData(const logical::LogicalOperator* op) {
    // An absent input writes nothing, so callers may pass optional children directly.
    if (op == nullptr) return false;
    // LOAD CSV counts as mutating for the transaction it needs, but reading
    // fewer of its rows loses nothing.
    if (op->getType() != LogicalOpType::LoadCsv && logical::isDataMutatingOp(op->getType())) return true;
    // One writing operator at any depth is enough. A LOAD CSV gets here as well, so its input is
    // still searched for writes.
    for (const logical::LogicalOperator* child : op->getChildren()) {
        if (writesData(child)) return true;
    }
    return false;
}

// Shared by all converters in the process, hence atomic.
std::atomic<uint64_t> environmentChanges{0};

}  // namespace

// Each part only grows, so the sum moves whenever one of them does.
uint64_t PhysicalPlanConverter::environmentGeneration(const indexes::IndexManager* indexManager) {
    // The acquire load pairs with the release in environmentChanged: whoever sees the new count
    // also sees what was written before that call.
    uint64_t generation = environmentChanges.load(std::memory_order_acquire) + storage::TokenRegistry::generation();
    // Without an index manager the schema part is missing, so sums taken with and without one
    // cannot be compared.
    if (indexManager != nullptr) generation += indexManager->getSchemaGeneration();
    return generation;
}

// Call this after the change is in place; a reader that sees the new count may act on it at once.
void PhysicalPlanConverter::environmentChanged() { environmentChanges.fetch_add(1, std::memory_order_acq_rel); }

PhysicalPlanConverter::PhysicalPlanConverter(std::shared_ptr<storage::DataManager> dataManager,
                                             std::shared_ptr<indexes::IndexManager> indexManager,
                                             std::shared_ptr<storage::constraints::ConstraintManager> constraintManager,
                                             std::shared_ptr<algorithm::GraphProjectionManager> projectionManager,
                                             uint64_t planCacheHits, uint64_t planCacheMisses, ParameterMap parameters)
    : dataManager_(std::move(dataManager)),
      indexManager_(std::move(indexManager)),
      constraintManager_(std::move(constraintManager)),
      projectionManager_(std::move(projectionManager)),
      planCacheHits_(planCacheHits),
      planCacheMisses_(planCacheMisses),
      parameters_(std::move(parameters)) {}

// Defaulted here, where RecordInjectorOperator is a complete type, which destroying the pending
// injector requires.
PhysicalPlanConverter::~PhysicalPlanConverter() = default;

// A null operator is an error, so methods whose input is optional have to test it before they call
// this.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convert(const logical::LogicalOperator* op) const {
    if (op == nullptr) throw std::invalid_argument("PhysicalPlanConverter::convert: null logical operator");
    // The first call gets the root, so chooseNarrowLoads sees the whole plan before any part of it
    // is converted. The flag is set beforehand, and the recursive calls for the inputs skip this
    // step.
    if (!narrowChosen_) {
        narrowChosen_ = true;
        chooseNarrowLoads(op);
    }
    switch (op->getType()) {
        case LogicalOpType::NodeScan: {
            // Lookups are keyed by the address of the logical scan. A scan without an entry is
            // converted with a null lookup.
            const auto lookup = scanLookups_.find(op);
            return convertNodeScan(op, nullptr, lookup == scanLookups_.end() ? nullptr : &lookup->second);
        }
        case LogicalOpType::Filter:
            return convertFilter(op);
        case LogicalOpType::Project:
            return convertProject(op);
        case LogicalOpType::Aggregate:
            return convertAggregate(op);
        case LogicalOpType::Sort:
            return convertSort(op);
        case LogicalOpType::Limit:
            return convertLimit(op);
        case LogicalOpType::Skip:
            return convertSkip(op);
        case LogicalOpType::Join:
            return convertJoin(op);
        case LogicalOpType::OptionalMatch:
            return convertOptionalMatch(op);
        case LogicalOpType::Traversal:
            return convertTraversal(op);
        case LogicalOpType::VarLengthTraversal:
            return convertVarLengthTraversal(op);
        case LogicalOpType::Unwind:
            return convertUnwind(op);
        case LogicalOpType::Union:
            return convertUnion(op);
        case LogicalOpType::SingleRow:
            return convertSingleRow(op);
        case LogicalOpType::CreateNode:
            return convertCreateNode(op);
        case LogicalOpType::CreateEdge:
            return convertCreateEdge(op);
        case LogicalOpType::Set:
            return convertSet(op);
        case LogicalOpType::Delete:
            return convertDelete(op);
        case LogicalOpType::Remove:
            return convertRemove(op);
        case LogicalOpType::MergeNode:
            return convertMergeNode(op);
        case LogicalOpType::MergeEdge:
            return convertMergeEdge(op);
        case LogicalOpType::CreateIndex:
            return convertCreateIndex(op);
        case LogicalOpType::DropIndex:
            return convertDropIndex(op);
        case LogicalOpType::ShowIndexes:
            return convertShowIndexes(op);
        case LogicalOpType::CreateVectorIndex:
            return convertCreateVectorIndex(op);
        case LogicalOpType::CreateConstraint:
            return convertCreateConstraint(op);
        case LogicalOpType::DropConstraint:
            return convertDropConstraint(op);
        case LogicalOpType::ShowConstraints:
            return convertShowConstraints(op);
        case LogicalOpType::TransactionControl:
            return convertTransactionControl(op);
        case LogicalOpType::CallProcedure:
            return convertCallProcedure(op);
        case LogicalOpType::Explain:
            return convertExplain(op);
        case LogicalOpType::Profile:
            return convertProfile(op);
        case LogicalOpType::Foreach:
            return convertForeach(op);
        case LogicalOpType::CallSubquery:
            return convertCallSubquery(op);
        case LogicalOpType::LoadCsv:
            return convertLoadCsv(op);
        case LogicalOpType::NamedPath:
            return convertNamedPath(op);
        default:
            break;  // the configuration, vector and path kinds run through CALL
    }
    throw std::runtime_error("PhysicalPlanConverter: unsupported logical operator type: " +
                             logical::toString(op->getType()));
}

// Converts a body that runs once for each outer row. The first SingleRow reached inside the body
// is replaced by a RecordInjectorOperator, and injector returns a pointer to it so that the
// enclosing operator can feed rows in. The pointer does not own: the injector belongs to the
// converted tree and lives as long as that does.
std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertBody(LogicalPtr body,
                                                                     RecordInjectorOperator*& injector) const {
    // An injector still pending from an enclosing body is dropped here; that
    // body then runs without one.
    bool taken = false;
    pendingInjector_ = std::make_unique<RecordInjectorOperator>();
    // This points at a local variable, so each way out of the function has to clear it.
    pendingTaken_ = &taken;
    RecordInjectorOperator* made = pendingInjector_.get();
    OperatorPtr converted;
    try {
        if (body != nullptr) converted = convert(body);
    } catch (...) {
        // A failed conversion must not leave an injector behind for the next SingleRow to pick up.
        pendingInjector_.reset();
        pendingTaken_ = nullptr;
        throw;
    }
    pendingInjector_.reset();
    pendingTaken_ = nullptr;
    // If no SingleRow took the injector, the reset above has destroyed it and made dangles, so the
    // caller gets null instead.
    injector = taken ? made : nullptr;
    return converted;
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertLimit(LogicalPtr op) const {
    const auto* limit = static_cast<const logical::LogicalLimit*>(op);
    // A sort below that feeds the limit row for row (past SKIP and
    // projections without DISTINCT) need keep no more than SKIP + LIMIT rows.
    uint64_t wanted = static_cast<uint64_t>(limit->count);
    LogicalPtr below = limit->child.get();
    while (below != nullptr) {
        if (below->getType() == LogicalOpType::Skip) {
            const auto count = static_cast<uint64_t>(static_cast<const logical::LogicalSkip*>(below)->count);
            // Skipped rows have to be sorted too: LIMIT 10 over SKIP 5 needs the first 15. The sum
            // stops at the largest value, because wrapping round would give a bound that is far
            // too small.
            wanted = count > UINT64_MAX - wanted ? UINT64_MAX : wanted + count;
            below = static_cast<const logical::LogicalSkip*>(below)->child.get();
        } else if (below->getType() == LogicalOpType::Project &&
                   !static_cast<const logical::LogicalProject*>(below)->distinct) {
            below = static_cast<const logical::LogicalProject*>(below)->child.get();
        } else {
            // Any other operator may drop or merge rows. With a filter in between, ten results can
            // take many more than ten sorted rows, so no bound may be passed through it.
            break;
        }
    }
    if (below == nullptr || below->getType() != LogicalOpType::Sort) below = nullptr;
    // The sort is reached while the child is being converted, so its bound has to be in the map
    // before that.
    if (below != nullptr) sortBounds_[below] = wanted;
    OperatorPtr input;
    try {
        input = convert(limit->child.get());
    } catch (...) {
        if (below != nullptr) sortBounds_.erase(below);
        throw;
    }
    // The entry goes with this conversion: a later plan may reuse the address.
    if (below != nullptr) sortBounds_.erase(below);
    // The last argument tells the limit whether its input writes, in which case it has to drain
    // the rows beyond the count.
    return std::make_unique<ops::LimitOperator>(std::move(input), limit->count, writesData(limit->child.get()));
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertSkip(LogicalPtr op) const {
    const auto* skip = static_cast<const logical::LogicalSkip*>(op);
    return std::make_unique<ops::SkipOperator>(convert(skip->child.get()), skip->count);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertJoin(LogicalPtr op) const {
    const auto* join = static_cast<const logical::LogicalJoin*>(op);
    // Left goes first: if a body's injector is pending, a SingleRow on the left takes it, and one
    // on the right becomes an ordinary SingleRowOperator.
    OperatorPtr left = convert(join->left.get());
    OperatorPtr right = convert(join->right.get());
    // The product applies no join condition. The flag covers the left input, whose writes would be
    // lost if its rows were not all pulled.
    return std::make_unique<ops::CartesianProductOperator>(std::move(left), std::move(right),
                                                           writesData(join->left.get()));
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertOptionalMatch(LogicalPtr op) const {
    const auto* optional = static_cast<const logical::LogicalOptionalMatch*>(op);
    // The input is converted before the pattern, so a pending injector goes to the input's
    // SingleRow if it has one.
    OperatorPtr input = convert(optional->input.get());
    OperatorPtr pattern = convert(optional->optionalPlan.get());
    // The predicate goes into the operator because it decides what counts as a match; a filter on
    // top would also remove rows that were kept with nulls for want of a match. The data manager
    // is passed as a plain pointer, so it has to outlive the operator.
    return std::make_unique<ops::OptionalMatchOperator>(std::move(input), std::move(pattern),
                                                        optional->optionalVariables, optional->predicate,
                                                        dataManager_.get());
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertUnwind(LogicalPtr op) const {
    const auto* unwind = static_cast<const logical::LogicalUnwind*>(op);
    OperatorPtr input = convert(unwind->child.get());
    // An expression takes precedence over the stored values; the fixed list is used when there is
    // no expression.
    if (unwind->listExpression) {
        return std::make_unique<ops::UnwindOperator>(std::move(input), unwind->alias, unwind->listExpression,
                                                     dataManager_);
    }
    return std::make_unique<ops::UnwindOperator>(std::move(input), unwind->alias, unwind->listValues);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertUnion(LogicalPtr op) const {
    const auto* unionOp = static_cast<const logical::LogicalUnion*>(op);
    OperatorPtr left = convert(unionOp->left.get());
    OperatorPtr right = convert(unionOp->right.get());
    return std::make_unique<ops::UnionOperator>(std::move(left), std::move(right), unionOp->all);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertSingleRow(LogicalPtr) const {
    // Moving the injector out leaves the member null, so one body gets at most one injector and
    // later SingleRows fall through to the plain operator.
    if (pendingInjector_) {
        if (pendingTaken_ != nullptr) *pendingTaken_ = true;
        // The flag belongs to the convertBody call in progress and is of no use once set.
        pendingTaken_ = nullptr;
        return std::move(pendingInjector_);
    }
    return std::make_unique<ops::SingleRowOperator>();
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertTransactionControl(LogicalPtr op) const {
    const auto* control = static_cast<const logical::LogicalTransactionControl*>(op);
    const auto command = static_cast<uint32_t>(control->command);
    // The cast to unsigned turns a negative value into a large one, so this single test lets
    // through just 0, 1 and 2.
    if (command > 2) throw std::runtime_error("PhysicalPlanConverter: unknown transaction command");
    return std::make_unique<ops::TransactionControlOperator>(control->command);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCallProcedure(LogicalPtr op) const {
    const auto* call = static_cast<const logical::LogicalCallProcedure*>(op);
    const planner::ProcedureEntry* entry = planner::ProcedureRegistry::instance().find(call->procedureName);
    // An entry without a factory cannot be run, so it is reported in the same way as an unknown
    // name.
    if (entry == nullptr || !entry->factory) {
        throw std::runtime_error("PhysicalPlanConverter: unknown procedure: " + call->procedureName);
    }

    // The call runs before any row exists, so an argument is a constant or
    // is computed from the execution's parameters now.
    std::vector<PropertyValue> arguments = call->arguments;
    // Constants keep their slots and the list grows to hold the computed values. With arguments
    // {5} and expressions {none, $p}, it grows to two slots; the 5 stays, and the second slot
    // receives the value of $p.
    if (arguments.size() < call->argumentExpressions.size()) arguments.resize(call->argumentExpressions.size());
    const execution::Record noRow;
    const expressions::EvaluationContext context(noRow, parameters_);
    // From here on the operator may hold values taken from this execution's parameters. The flag
    // is set whenever there are expressions, even if none of them reads a parameter.
    if (!call->argumentExpressions.empty()) parametersRead_ = true;
    for (size_t i = 0; i < call->argumentExpressions.size(); ++i) {
        const auto& expression = call->argumentExpressions[i];
        if (!expression) continue;
        std::set<std::string> names;
        expressions::ExpressionUtils::collectVariables(expression.get(), names);
        // There is no row to take a variable from, so the argument is refused before evaluation.
        // The set is ordered, so the message names the first variable alphabetically, and
        // arguments are counted from 1.
        if (!names.empty()) {
            throw std::runtime_error("PhysicalPlanConverter: argument " + std::to_string(i + 1) + " of procedure " +
                                     call->procedureName + " reads the variable " + *names.begin() +
                                     "; pass constants or parameters.");
        }
        expressions::ExpressionEvaluator evaluator(context);
        arguments[i] = evaluator.evaluate(expression.get());
    }

    planner::ProcedureContext procedureContext;
    procedureContext.dataManager = dataManager_;
    procedureContext.indexManager = indexManager_;
    procedureContext.projectionManager = projectionManager_;
    // These counts were fixed when the converter was constructed; the procedure does not see later
    // hits or misses.
    procedureContext.planCacheHits = planCacheHits_;
    procedureContext.planCacheMisses = planCacheMisses_;
    return entry->factory(procedureContext, arguments);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertExplain(LogicalPtr op) const {
    // Described, never converted: EXPLAIN works for kinds without conversion.
    const auto* explain = static_cast<const logical::LogicalExplain*>(op);
    const AccessNotes notes = describeAccess(explain->child.get());
    // The callback refers to the local notes, so it may be called only until this function
    // returns, that is, while the operator is being constructed. An operator without a note gets
    // an empty text.
    return std::make_unique<ops::ExplainOperator>(explain->child.get(), [&notes](LogicalPtr described) {
        const auto it = notes.find(described);
        return it == notes.end() ? std::string() : it->second;
    });
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertProfile(LogicalPtr op) const {
    const auto* profile = static_cast<const logical::LogicalProfile*>(op);
    // Unlike EXPLAIN, this converts the child for real, so a kind that convert does not support
    // throws here.
    return std::make_unique<ops::ProfileOperator>(convert(profile->child.get()));
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertForeach(LogicalPtr op) const {
    const auto* foreach = static_cast<const logical::LogicalForeach*>(op);
    // The input has to come before the body: a SingleRow in it may be waiting for the injector of
    // an enclosing body, which convertBody discards when it sets up its own.
    OperatorPtr input = foreach->input ? convert(foreach->input.get()) : nullptr;
    RecordInjectorOperator* injector = nullptr;
    OperatorPtr body = convertBody(foreach->body.get(), injector);
    // The injector is null if the body took none. It points into the body passed next to it, so
    // the operator may use it only as long as it keeps that body.
    return std::make_unique<ops::ForeachOperator>(std::move(input), foreach->variable, foreach->listExpression,
                                                  std::move(body), injector, dataManager_);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertCallSubquery(LogicalPtr op) const {
    const auto* call = static_cast<const logical::LogicalCallSubquery*>(op);
    OperatorPtr input = call->input ? convert(call->input.get()) : nullptr;
    RecordInjectorOperator* injector = nullptr;
    OperatorPtr subquery;
    // Only a subquery that imports variables needs the outer row handed in. Without imports it is
    // converted like any other plan, and injector stays null.
    if (!call->importedVariables.empty()) {
        subquery = convertBody(call->subquery.get(), injector);
    } else {
        if (call->subquery) subquery = convert(call->subquery.get());
        // Whatever is still pending from an enclosing body ends here, so a SingleRow converted
        // later gets the plain operator.
        pendingInjector_.reset();
        pendingTaken_ = nullptr;
    }
    return std::make_unique<ops::CallSubqueryOperator>(std::move(input), std::move(subquery), call->importedVariables,
                                                       call->returnedVariables, injector, call->inTransactions,
                                                       call->batchSize);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertLoadCsv(LogicalPtr op) const {
    const auto* load = static_cast<const logical::LogicalLoadCsv*>(op);
    OperatorPtr input = load->input ? convert(load->input.get()) : nullptr;
    // Unlike procedure arguments, the file expression is handed over unevaluated, so it may depend
    // on the rows of the input.
    return std::make_unique<ops::LoadCsvOperator>(std::move(input), load->fileExpression, load->variable,
                                                  load->withHeaders, load->fieldTerminator);
}

std::unique_ptr<PhysicalOperator> PhysicalPlanConverter::convertNamedPath(LogicalPtr op) const {
    const auto* path = static_cast<const logical::LogicalNamedPath*>(op);
    // A path without a child gets a null input, since convert would throw on it.
    OperatorPtr input = path->child ? convert(path->child.get()) : nullptr;
    return std::make_unique<ops::NamedPathOperator>(std::move(input), dataManager_, path->pathVariable,
                                                    path->nodeVariables, path->edgeVariables);
}

}  // namespace graph::query
