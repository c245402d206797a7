#include "query/query_engine.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "index/constraint_manager.hpp"
#include "index/index_manager.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/i_query_parser.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/physical_tree_pool.hpp"
#include "query/query_executor.hpp"
#include "query/query_planner.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/system_config_manager.hpp"
#include "util/perf_trace.hpp"

namespace graph::query {

namespace {

constexpr int64_t DEFAULT_TIMEOUT_MS = 30000;
constexpr int64_t DEFAULT_MAX_MEMORY_MB = 0;
constexpr int64_t DEFAULT_MAX_VAR_LENGTH_DEPTH = 0;  // no limit

// A statement without RETURN ends in an update clause, whose operator is the
// plan's root: its rows carry the clause's variables but are not a result.
bool endsInUpdate(const logical::LogicalOperator& root) {
    switch (root.getType()) {
        case logical::LogicalOpType::CreateNode:
        case logical::LogicalOpType::CreateEdge:
        case logical::LogicalOpType::Set:
        case logical::LogicalOpType::Delete:
        case logical::LogicalOpType::Remove:
        case logical::LogicalOpType::MergeNode:
        case logical::LogicalOpType::MergeEdge:
        case logical::LogicalOpType::Foreach:
            return true;
        default:
            return false;
    }
}

}  // namespace

QueryEngine::QueryEngine(std::shared_ptr<storage::FileStorage> storage)
    : storage_(std::move(storage)), planCache_(PLAN_CACHE_CAPACITY) {
    dataManager_ = storage_->getDataManager();
    try {
        indexManager_ = std::make_shared<indexes::IndexManager>(storage_);
        indexManager_->initialize();
        constraintManager_ = std::make_shared<storage::constraints::ConstraintManager>(storage_, indexManager_);
        constraintManager_->initialize();
        dataManager_->getObserverManager().registerValidator(constraintManager_);
        planner_ = std::make_shared<QueryPlanner>(dataManager_, indexManager_, constraintManager_);
    } catch (...) {
        withdrawRegistrations();
        throw;
    }
}

QueryEngine::~QueryEngine() { withdrawRegistrations(); }

// The observer manager would otherwise keep both managers, and through them
// the storage, alive for as long as the data manager lives: a cycle.
void QueryEngine::withdrawRegistrations() noexcept {
    if (!dataManager_) return;
    auto& observers = dataManager_->getObserverManager();
    if (indexManager_) observers.unregisterObserver(indexManager_.get());
    if (constraintManager_) observers.unregisterValidator(constraintManager_.get());
}

void QueryEngine::setParserFactory(Language language, ParserFactory factory) {
    std::lock_guard lock(parserMutex_);
    parsers_.erase(language);
    parserFactories_[language] = std::move(factory);
}

std::shared_ptr<parser::IQueryParser> QueryEngine::getParser(Language language) {
    auto found = parsers_.find(language);
    if (found != parsers_.end()) return found->second;
    const auto factory = parserFactories_.find(language);
    if (factory == parserFactories_.end() || !factory->second) throw std::runtime_error("Unsupported query language.");
    auto parser = factory->second(planner_);
    parsers_.emplace(language, parser);
    return parser;
}

QueryPlan QueryEngine::buildPlan(const std::string& query, Language language) {
    if (auto cached = planCache_.get(query)) return std::move(*cached);

    QueryPlan plan;
    {
        std::lock_guard lock(parserMutex_);
        plan = getParser(language)->parseToLogical(query);
    }
    if (!plan.tree()) return plan;
    if (plan.mutatesSchema) {
        planCache_.clear();
        PhysicalPlanConverter::environmentChanged();
    }
    if (plan.cacheable) {
        if (!plan.mutatesData && !plan.mutatesSchema && planCache_.getCapacity() > 0) {
            plan.trees = std::make_shared<PhysicalTreePool>();
        }
        planCache_.put(query, plan);
    }
    return plan;
}

QueryResult QueryEngine::executePlan(QueryPlan plan, const QueryContext& context) {
    QueryContext copy = context;
    return executePlan(std::move(plan), std::move(copy));
}

QueryResult QueryEngine::executePlan(QueryPlan plan, QueryContext&& context) {
    QueryResult result;
    executePlan(std::move(plan), std::move(context), result);
    return result;
}

void QueryEngine::executePlan(QueryPlan plan, QueryContext&& context, QueryResult& result) {
    // The columns stay until the run names its own: a kept result of the
    // same statement needs no copy of them.
    result.rows.clear();
    result.executionTimeMs = 0.0;
    if (context.transactionMode == 2 && (plan.mutatesData || plan.mutatesSchema))
        throw std::runtime_error("Read-only transaction cannot execute write queries");
    if (context.transactionMode == 1 && plan.mutatesSchema)
        throw std::runtime_error("Read-write transaction cannot execute schema-modifying queries");
    const logical::LogicalOperator* const tree = plan.tree();
    if (tree == nullptr) {
        result.columns.clear();
        return;
    }
    // Operators keep ids from open to close; an automatic flush inside the
    // statement must not let a compaction move them.
    const storage::FileStorage::CompactionHold hold(*storage_);

    // A read may run a tree kept from an earlier run of the same cached
    // plan, in any transaction: a conversion reads only the plan, the
    // parameters and the environment, never the transaction. The
    // environment generation is read before the conversion, so a change
    // during it makes the tree stale.
    PhysicalTreePool* const trees =
        plan.trees && !plan.mutatesData && !plan.mutatesSchema ? plan.trees.get() : nullptr;
    const uint64_t generation =
        trees != nullptr ? PhysicalPlanConverter::environmentGeneration(indexManager_.get()) : 0;
    std::unique_ptr<PreparedTree> prepared = trees != nullptr ? trees->take(generation) : nullptr;
    bool keep = prepared != nullptr;
    // A kept tree's map, emptied by its last run, takes the parameters in
    // place; a conversion reads them from the context's own.
    const ParameterSource* const source = context.parameterSource;
    const bool fillTree = source != nullptr && keep;
    if (source != nullptr && !keep) source->fill(context.parameters);
    if (!prepared) {
        // Hits and misses are read now, so this plan's own lookup is counted.
        const PhysicalPlanConverter converter(dataManager_, indexManager_, constraintManager_,
                                              planner_->getProjectionManager(), planCache_.getHits(),
                                              planCache_.getMisses(), context.parameters);
        prepared = PreparedTree::of(converter.convert(tree), threadPool_);
        if (!prepared) {
            result.columns.clear();
            return;
        }
        keep = trees != nullptr && !converter.readParameters() && PhysicalTreePool::restartable(*prepared->root);
    } else {
        prepared->usePool(threadPool_);
    }

    int64_t timeoutMs = DEFAULT_TIMEOUT_MS;
    int64_t maxMemoryMb = DEFAULT_MAX_MEMORY_MB;
    int64_t maxDepth = DEFAULT_MAX_VAR_LENGTH_DEPTH;
    if (configManager_ != nullptr) {
        const config::SystemConfigManager::QueryLimits limits = configManager_->getQueryLimits();
        timeoutMs = limits.timeoutMs;
        maxMemoryMb = limits.maxMemoryMb;
        maxDepth = limits.maxVarLengthDepth;
    }
    // The deadline counts from here: planning and conversion are not timed.
    QueryGuard guard(timeoutMs, maxMemoryMb, cancelSource_);
    const GuardScope evaluationGuard(&guard);
    // Every operator of the tree reads this context.
    QueryContext& executionContext = *prepared->context;
    if (fillTree) {
        executionContext.parameters.clear();
        source->fill(executionContext.parameters);
    } else {
        executionContext.parameters = std::move(context.parameters);
    }
    executionContext.transactionMode = context.transactionMode;
    executionContext.guard = &guard;
    // A limit beyond 32 bits is no tighter than the longest writable bound.
    executionContext.maxVarLengthDepth =
        static_cast<int32_t>(std::clamp<int64_t>(maxDepth, 0, std::numeric_limits<int32_t>::max()));

    const bool update = endsInUpdate(*tree);
    // Constraints see each entity as the whole statement leaves it.
    storage::constraints::ConstraintStatement checks(plan.mutatesData ? constraintManager_.get() : nullptr);
    // A failed run throws past the give-back: its tree is destroyed as the
    // failure left it.
    QueryExecutor::run(*prepared->root, prepared->columns, dataManager_.get(), !update, result);
    if (!keep) prepared.reset();
    checks.finish();
    if (update) result.columns.clear();
    if (keep) {
        // An idle tree keeps no values of this run, nor the guard that ends with it.
        executionContext.parameters.clear();
        executionContext.guard = nullptr;
        trees->giveBack(std::move(prepared), generation,
                        PhysicalPlanConverter::environmentGeneration(indexManager_.get()));
    }
}

QueryResult QueryEngine::execute(const std::string& query, const QueryContext& context, Language language) {
    if (!debug::PerfTrace::isEnabled()) return executePlan(buildPlan(query, language), context);
    const auto start = std::chrono::steady_clock::now();
    QueryPlan plan = buildPlan(query, language);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    debug::PerfTrace::addDuration(
        "parse", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    return executePlan(std::move(plan), context);
}

QueryResult QueryEngine::execute(const std::string& query, Language language) {
    return execute(query, QueryContext{}, language);
}

QueryResult QueryEngine::execute(std::unique_ptr<execution::PhysicalOperator> root) const {
    const storage::FileStorage::CompactionHold hold(*storage_);
    if (threadPool_ != nullptr) propagateThreadPool(root.get(), threadPool_);
    return QueryExecutor::execute(std::move(root), dataManager_.get());
}

void QueryEngine::propagateThreadPool(execution::PhysicalOperator* root, concurrent::ThreadPool* pool) {
    if (root == nullptr) return;
    root->threadPool = pool;
    for (auto* child : root->getChildren()) propagateThreadPool(child, pool);
}

void QueryEngine::propagateQueryContext(execution::PhysicalOperator* root, const QueryContext* context) {
    if (root == nullptr) return;
    root->queryContext = context;
    for (auto* child : root->getChildren()) propagateQueryContext(child, context);
}

}  // namespace graph::query
