#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "query/plan_cache.hpp"
#include "query/query_context.hpp"
#include "query/query_plan.hpp"
#include "query/query_result.hpp"

namespace graph::storage {
class FileStorage;
class DataManager;
}  // namespace graph::storage
namespace graph::storage::constraints {
class ConstraintManager;
}
namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::execution {
class PhysicalOperator;
}
namespace graph::parser {
class IQueryParser;
}
namespace graph::config {
class SystemConfigManager;
}
namespace graph::concurrent {
class ThreadPool;
}

namespace graph::query {

class QueryPlanner;

enum class Language : int32_t {
    Cypher = 0,  // the only language with a parser
};

// Query text in, result table out, for one open database. Owns the index
// and constraint managers, the planner, one parser per language and the plan
// cache. A query passes two stages: buildPlan (cache or parser) and
// executePlan (mode check, conversion, guarded execution).
//
// Thread safety: buildPlan, executePlan and execute may run on several
// threads at once. Parsing is serialised under parserMutex_; cache hits never
// wait for it. The pool, the configuration manager and the cancel source are
// set by the owning database before the first query and replaced only while
// nothing executes.
class QueryEngine {
public:
    // Builds and registers the index manager (observer and storage listener)
    // and the constraint manager (validator), then the planner. A failure
    // releases what was built and propagates. Destruction withdraws both
    // registrations, so a dropped engine frees the storage it held.
    explicit QueryEngine(std::shared_ptr<storage::FileStorage> storage);
    ~QueryEngine();
    QueryEngine(const QueryEngine&) = delete;
    QueryEngine& operator=(const QueryEngine&) = delete;

    // The cached plan of the exact text (a deep copy), or the parser's plan.
    // A schema-changing plan empties the cache first; a cacheable plan is
    // stored. Errors: "Unsupported query language." on a miss for a language
    // without a parser; the parser's own errors.
    QueryPlan buildPlan(const std::string& query, Language language = Language::Cypher);

    // Mode 2 refuses data and schema changes ("Read-only transaction cannot
    // execute write queries"); mode 1 refuses schema changes ("Read-write
    // transaction cannot execute schema-modifying queries"). The caller's
    // guard and depth are replaced by the configured limits, read afresh for
    // each execution. Nothing is caught: errors leave with no partial result.
    QueryResult executePlan(QueryPlan plan, const QueryContext& context);
    // The same, taking the context's parameters over instead of copying them.
    QueryResult executePlan(QueryPlan plan, QueryContext&& context);
    // The same into a result the caller keeps (its rows and columns are
    // replaced, their storage used again); after an error it holds no
    // result to read.
    void executePlan(QueryPlan plan, QueryContext&& context, QueryResult& into);

    // buildPlan then executePlan; the planning time is traced as "parse".
    QueryResult execute(const std::string& query, const QueryContext& context,
                        Language language = Language::Cypher);
    // With a default context: no parameters, mode 0, depth 50.
    QueryResult execute(const std::string& query, Language language = Language::Cypher);
    // A ready physical tree, with the pool but no context: no parameters,
    // no mode check, no guard.
    QueryResult execute(std::unique_ptr<execution::PhysicalOperator> root) const;

    // Makes the parser of a language over the engine's planner. The engine
    // knows its front ends only through this, so that the query layer never
    // depends on the languages built on it.
    using ParserFactory = std::function<std::shared_ptr<parser::IQueryParser>(std::shared_ptr<QueryPlanner>)>;
    // The factory is called on the language's first parse; a parser made
    // before is replaced.
    void setParserFactory(Language language, ParserFactory factory);

    // The parser of the language, made on first use. Caller holds parserMutex_.
    std::shared_ptr<parser::IQueryParser> getParser(Language language);

    // Set the base field on every operator reachable through getChildren,
    // depth first, pre-order.
    static void propagateThreadPool(execution::PhysicalOperator* root, concurrent::ThreadPool* pool);
    static void propagateQueryContext(execution::PhysicalOperator* root, const QueryContext* context);

    // Not owned; the owning database keeps them alive while queries run.
    void setThreadPool(concurrent::ThreadPool* pool) { threadPool_ = pool; }
    void setConfigManager(config::SystemConfigManager* configManager) { configManager_ = configManager; }
    // Cancel requests made there stop the executions running at the time.
    void setCancelSource(const CancelSource* cancel) { cancelSource_ = cancel; }
    concurrent::ThreadPool* getThreadPool() const { return threadPool_; }

    const std::shared_ptr<storage::FileStorage>& getStorage() const { return storage_; }
    const std::shared_ptr<storage::DataManager>& getDataManager() const { return dataManager_; }
    const std::shared_ptr<indexes::IndexManager>& getIndexManager() const { return indexManager_; }
    const std::shared_ptr<storage::constraints::ConstraintManager>& getConstraintManager() const {
        return constraintManager_;
    }
    const std::shared_ptr<QueryPlanner>& getPlanner() const { return planner_; }
    cache::PlanCache& getPlanCache() { return planCache_; }
    const cache::PlanCache& getPlanCache() const { return planCache_; }

    static constexpr size_t PLAN_CACHE_CAPACITY = 128;

private:
    void withdrawRegistrations() noexcept;

    std::shared_ptr<storage::FileStorage> storage_;
    std::shared_ptr<storage::DataManager> dataManager_;
    std::shared_ptr<indexes::IndexManager> indexManager_;
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_;
    std::shared_ptr<QueryPlanner> planner_;
    std::unordered_map<Language, std::shared_ptr<parser::IQueryParser>> parsers_;  // guarded by parserMutex_
    std::unordered_map<Language, ParserFactory> parserFactories_;                 // guarded by parserMutex_
    concurrent::ThreadPool* threadPool_ = nullptr;
    config::SystemConfigManager* configManager_ = nullptr;
    const CancelSource* cancelSource_ = nullptr;
    cache::PlanCache planCache_;
    // Guards parsers_, parserFactories_ and every parse: a parser's pipeline is not reentrant.
    std::mutex parserMutex_;
};

}  // namespace graph::query
