/*
 * Runs one query inside an open transaction and returns the outcome as a Result. The text becomes
 * a plan, the parameters and the read-only state go into a context, and the engine executes both
 * into a result object that is then finished with the elapsed milliseconds. An exception on the
 * way comes back as a failed Result.
 */
#include <chrono>
#include <stdexcept>
#include <utility>

#include "api/api_impl.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"

namespace qav {

Result Transaction::execute(const std::string& query) const { return execute(query, Params{}); }

Result Transaction::execute(const std::string& query, const Params& params) const {
    // Also guarantees that impl_ is set for everything below, since isActive is false without one.
    if (!isActive()) return Result(ResultImpl::failure("Transaction is not active"));
    try {
        using Clock = std::chrono::system_clock;
        const auto start = Clock::now();
        // Declared before context, which points to it until the plan has run.
        const ParamsSource parameters(params);
        graph::query::QueryContext context = toQueryContext(parameters);
        if (impl_->transaction.isReadOnly()) context.transactionMode = 2;
        graph::query::QueryEngine* const engine = impl_->database->queryEngine();
        if (engine == nullptr) throw std::runtime_error("Query engine not available");
        graph::query::QueryPlan plan = engine->buildPlan(query, graph::query::Language::Cypher);
        // Only a statement that writes needs its undo point.
        const bool writes = plan.mutatesData || plan.mutatesSchema;
        std::unique_ptr<ResultImpl> out = ResultImpl::reuse();
        // Can run only once, because it moves plan and context away; writes is therefore read from
        // the plan beforehand.
        const auto run = [&] { engine->executePlan(std::move(plan), std::move(context), out->queryResult); };
        if (writes) asStatement(impl_->transaction, run);
        else run();
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        out->finish(impl_->database->dataManager(), elapsed);
        return Result(std::move(out));
    } catch (const std::exception& e) {
        return Result(ResultImpl::failure(e.what()));
    } catch (...) {
        return Result(ResultImpl::failure("Unknown error"));
    }
}

}  // namespace qav
