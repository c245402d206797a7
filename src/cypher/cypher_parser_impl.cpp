/*
 * Turns query text into a finished plan by pushing it through a reused chain of input stream,
 * lexer, token stream and parser, then walking the resulting tree with a visitor. Each stage holds
 * a raw pointer to the one before it, which dictates the order of construction, reloading and
 * destruction. Two nested locks cover parsing, one of them the walk as well, and neither covers
 * the final optimization.
 */
#include "cypher/cypher_parser_impl.hpp"

#include <stdexcept>

#include "CommonTokenStream.h"
#include "cypher/cypher_to_plan_visitor.hpp"
#include "cypher/grammar/case_insensitive_input_stream.hpp"
#include "cypher/grammar/grammar_init.hpp"
#include "cypher/grammar/grammar_limits.hpp"
#include "cypher/grammar/guarded_cypher_lexer.hpp"
#include "cypher/grammar/guarded_cypher_parser.hpp"
#include "cypher/grammar/parse_lock.hpp"
#include "cypher/throwing_error_listener.hpp"
#include "query/query_planner.hpp"

namespace graph::parser::cypher {

CypherParserImpl::CypherParserImpl(std::shared_ptr<query::QueryPlanner> planner) : planner_(std::move(planner)) {
    initializeGrammar();
    inputStream_ = std::make_unique<CaseInsensitiveInputStream>();
    lexer_ = std::make_unique<GuardedCypherLexer>(inputStream_.get());
    tokenStream_ = std::make_unique<antlr4::CommonTokenStream>(lexer_.get());
    parser_ = std::make_unique<GuardedCypherParser>(tokenStream_.get());
    errorListener_ = std::make_unique<ThrowingErrorListener>();
    // ANTLR installs a console listener by default, which reports an error and lets parsing
    // recover; with it gone, the throwing listener alone decides.
    lexer_->removeErrorListeners();
    parser_->removeErrorListeners();
    lexer_->addErrorListener(errorListener_.get());
    parser_->addErrorListener(errorListener_.get());
}

// Each recognizer goes before the object it reads from.
CypherParserImpl::~CypherParserImpl() {
    parser_.reset();
    tokenStream_.reset();
    lexer_.reset();
    inputStream_.reset();
    // Last, because lexer and parser both hold it as a raw pointer.
    errorListener_.reset();
}

query::QueryPlan CypherParserImpl::parseToLogical(const std::string& query) const {
    // Tested before either lock is taken, so an oversized query neither waits nor holds up others.
    if (query.size() > MAX_QUERY_BYTES) {
        throw std::runtime_error("The query text is too long: " + std::to_string(query.size()) + " bytes, at most " +
                                 std::to_string(MAX_QUERY_BYTES) + " are allowed. Pass large values as parameters.");
    }
    CypherToPlanVisitor visitor(planner_);
    {
        std::lock_guard<std::mutex> pipeline(pipelineMutex_);
        CypherParser::CypherContext* tree = nullptr;
        {
            std::lock_guard<std::mutex> recognizers(parseLock());
            inputStream_->load(query);
            // Reattaching each stage clears what it kept from the previous query, such as buffered
            // tokens after a failed parse; loading new text alone would not.
            lexer_->setInputStream(inputStream_.get());
            tokenStream_->setTokenSource(lexer_.get());
            parser_->setTokenStream(tokenStream_.get());
            parser_->reset();
            tree = parser_->cypher();
        }
        try {
            tree->accept(&visitor);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Plan generation failed: ") + e.what());
        }
    }
    // The pipeline is unlocked here and another thread may already be replacing the tree, so
    // nothing the visitor keeps may point into it.
    return visitor.getQueryPlan();
}

}  // namespace graph::parser::cypher
