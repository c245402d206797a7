#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "api/api_impl.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "storage/system_config_manager.hpp"
#include "util/logger.hpp"

namespace qav {

namespace {

using Clock = std::chrono::system_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The leading word, upper-cased: letters, digits, '_' and '.' after any
// white space. "commit;" gives COMMIT, "begin_x" does not give BEGIN.
std::string firstWord(const std::string& query) {
    size_t i = 0;
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    std::string word;
    for (; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (!std::isalnum(c) && c != '_' && c != '.') break;
        word.push_back(static_cast<char>(std::toupper(c)));
    }
    return word;
}

void warnIfSlow(graph::Database& database, double elapsedMs, const std::string& query) {
    const auto config = database.getConfigManager();
    if (!config || !config->isSlowLogEnabled()) return;
    if (elapsedMs > static_cast<double>(config->getSlowLogThresholdMs())) {
        graph::log::Log::warn("Slow query ({}ms): {}", static_cast<int64_t>(elapsedMs), query);
    }
}

}  // namespace

Result Database::execute(const std::string& query) const { return execute(query, Params{}); }

Result Database::execute(const std::string& query, const Params& params) const {
    try {
        impl_->openOnDemand();
        const std::string word = firstWord(query);
        if (word == "BEGIN") {
            const auto start = Clock::now();
            if (impl_->explicitTransaction) {
                throw std::runtime_error("Nested transactions are not supported: transaction already active");
            }
            impl_->explicitTransaction.emplace(impl_->database.beginTransaction());
            return Result(makeAnswer("Transaction started", millisecondsSince(start)));
        }
        if (word == "COMMIT") {
            const auto start = Clock::now();
            if (!impl_->explicitTransaction) throw std::runtime_error("No active transaction to commit");
            impl_->explicitTransaction->commit();
            impl_->explicitTransaction.reset();
            return Result(makeAnswer("Transaction committed", millisecondsSince(start)));
        }
        if (word == "ROLLBACK") {
            const auto start = Clock::now();
            if (!impl_->explicitTransaction) throw std::runtime_error("No active transaction to rollback");
            impl_->explicitTransaction.reset();
            return Result(makeAnswer("Transaction rolled back", millisecondsSince(start)));
        }

        const auto engine = impl_->database.getQueryEngine();
        if (!engine) throw std::runtime_error("Query engine not available");
        graph::query::QueryPlan plan = engine->buildPlan(query, graph::query::Language::Cypher);
        const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
        std::optional<graph::Transaction> own = impl_->beginOwn(readOnly);

        const auto start = Clock::now();
        graph::query::QueryContext context = toQueryContext(params);
        if (own && own->isReadOnly()) context.transactionMode = 2;
        graph::query::QueryResult result =
            own || readOnly || !impl_->explicitTransaction
                ? engine->executePlan(std::move(plan), std::move(context))
                : runInExplicit(*impl_, [&] { return engine->executePlan(std::move(plan), std::move(context)); });
        const double elapsed = millisecondsSince(start);
        warnIfSlow(impl_->database, elapsed, query);

        if (own) own->commit();
        return Result(std::make_unique<ResultImpl>(std::move(result), engine->getDataManager(), elapsed));
    } catch (const std::exception& e) {
        return Result(ResultImpl::failure(e.what()));
    } catch (...) {
        return Result(ResultImpl::failure("Unknown error"));
    }
}

}  // namespace qav
