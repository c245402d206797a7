/*
 * Runs a statement text and turns its outcome, a thrown exception included, into a Result. The
 * leading word picks the path: BEGIN, COMMIT and ROLLBACK act on the explicit transaction slot of
 * the DatabaseImpl and answer with a line of text, while other statements are planned and run by
 * the query engine. Those run in a transaction of their own, committed here, or join the one in
 * the slot. The engine fills a ResultImpl taken from reuse(), and finish() prepares it for reading
 * once the commit is through.
 */
#include <chrono>
#include <stdexcept>
#include <string_view>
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

enum class Word { Other, Begin, Commit, Rollback };

// '\t' to '\r' is the run 9 to 13: tab, line feed, vertical tab, form feed and carriage return. No
// locale is consulted.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The leading word of the statement: letters, digits, '_' and '.' after any
// white space, compared without regard to case. "commit;" is COMMIT,
// "begin_x" is not BEGIN. Nothing is copied: every statement passes here,
// and one that starts with no B, C or R leaves at its first letter.
Word leadingWord(const std::string& query) {
    size_t i = 0;
    while (i < query.size() && isSpace(static_cast<unsigned char>(query[i]))) ++i;
    if (i == query.size()) return Word::Other;
    // Setting bit 0x20 lowers an ASCII letter: 'B' (0x42) becomes 'b' (0x62), and 'b' stays as it
    // is.
    const char first = static_cast<char>(query[i] | 0x20);
    if (first != 'b' && first != 'c' && first != 'r') return Word::Other;
    size_t end = i;
    while (end < query.size() && isWordChar(static_cast<unsigned char>(query[end]))) ++end;
    const auto is = [&](std::string_view word) {
        // The length test comes first: it turns "begin_x" (7) away from BEGIN (5) and keeps
        // query[i + k] inside the string.
        if (end - i != word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            const auto c = static_cast<unsigned char>(query[i + k]);
            // Only the query's letter is raised to upper case, so the word passed in must be
            // written in capitals.
            if ((c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c) != static_cast<unsigned char>(word[k])) return false;
        }
        return true;
    };
    if (is("BEGIN")) return Word::Begin;
    if (is("COMMIT")) return Word::Commit;
    if (is("ROLLBACK")) return Word::Rollback;
    return Word::Other;
}

void warnIfSlow(const graph::Database& database, double elapsedMs, const std::string& query) {
    const graph::config::SystemConfigManager* config = database.configManager();
    if (config == nullptr || !config->isSlowLogEnabled()) return;
    // Strictly greater: a statement that takes exactly the threshold is not logged.
    if (elapsedMs > static_cast<double>(config->getSlowLogThresholdMs())) {
        graph::log::Log::warn("Slow query ({}ms): {}", static_cast<int64_t>(elapsedMs), query);
    }
}

}  // namespace

Result Database::execute(const std::string& query) const { return execute(query, Params{}); }

Result Database::execute(const std::string& query, const Params& params) const {
    try {
        impl_->openOnDemand();
        const Word word = leadingWord(query);
        if (word == Word::Begin) {
            const auto start = Clock::now();
            if (impl_->explicitTransaction) {
                throw std::runtime_error("Nested transactions are not supported: transaction already active");
            }
            impl_->explicitTransaction.emplace(impl_->database.beginTransaction());
            return Result(makeAnswer("Transaction started", millisecondsSince(start)));
        }
        if (word == Word::Commit) {
            const auto start = Clock::now();
            if (!impl_->explicitTransaction) throw std::runtime_error("No active transaction to commit");
            impl_->explicitTransaction->commit();
            // Reached only when commit() returned. If it throws, the slot stays filled and a later
            // ROLLBACK can still empty it.
            impl_->explicitTransaction.reset();
            return Result(makeAnswer("Transaction committed", millisecondsSince(start)));
        }
        if (word == Word::Rollback) {
            const auto start = Clock::now();
            if (!impl_->explicitTransaction) throw std::runtime_error("No active transaction to rollback");
            // Destroying the transaction is what rolls it back.
            impl_->explicitTransaction.reset();
            return Result(makeAnswer("Transaction rolled back", millisecondsSince(start)));
        }

        graph::query::QueryEngine* const engine = impl_->database.queryEngine();
        if (engine == nullptr) throw std::runtime_error("Query engine not available");
        graph::query::QueryPlan plan = engine->buildPlan(query, graph::query::Language::Cypher);
        const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
        // Empty when the slot holds a transaction, which the statement then joins.
        std::optional<graph::Transaction> own = impl_->beginOwn(readOnly);

        // Started after planning and begin, and read before the commit, so the duration covers the
        // execution alone.
        const auto start = Clock::now();
        const ParamsSource parameters(params);
        graph::query::QueryContext context = toQueryContext(parameters);
        if (own && own->isReadOnly()) context.transactionMode = 2;
        std::unique_ptr<ResultImpl> out = ResultImpl::reuse();
        // Moves the plan and the context away, so it can run only once.
        const auto run = [&] { engine->executePlan(std::move(plan), std::move(context), out->queryResult); };
        // A reading statement has no changes to undo, so even inside the explicit transaction it
        // skips runInExplicit.
        if (own || readOnly || !impl_->explicitTransaction) run();
        else runInExplicit(*impl_, run);
        const double elapsed = millisecondsSince(start);
        warnIfSlow(impl_->database, elapsed, query);

        // Commits before the result is handed out: if this throws, the caller gets a failure and
        // no rows.
        if (own) own->commit();
        out->finish(impl_->database.dataManager(), elapsed);
        return Result(std::move(out));
    } catch (const std::exception& e) {
        return Result(ResultImpl::failure(e.what()));
    } catch (...) {
        return Result(ResultImpl::failure("Unknown error"));
    }
}

}  // namespace qav
