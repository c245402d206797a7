#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "query/i_query_parser.hpp"

namespace antlr4 {
class ANTLRInputStream;
class CommonTokenStream;
}  // namespace antlr4
class CypherLexer;
class CypherParser;
class ThrowingErrorListener;

namespace graph::query {
class QueryPlanner;
}

namespace graph::parser::cypher {

// The Cypher front end: one lexer-and-parser pipeline built once and reloaded
// for every query, a fresh plan visitor per query, then the optimizer.
//
// Errors: a syntax error is "Syntax Error at line L:C - <message>", never
// wrapped; text that is not UTF-8 fails with
// "UTF-8 string contains an illegal byte sequence"; any failure while the
// parse tree is walked becomes "Plan generation failed: <what>"; optimizer
// failures pass unchanged. The next call plans normally after any failure.
//
// Thread safety: calls may come from any number of threads. They take turns
// on the pipeline (the parse tree lives in it until the walk is over); the
// optimizer passes of one call run while the next call parses.
class CypherParserImpl : public IQueryParser {
public:
    explicit CypherParserImpl(std::shared_ptr<query::QueryPlanner> planner);
    ~CypherParserImpl() override;
    CypherParserImpl(const CypherParserImpl&) = delete;
    CypherParserImpl& operator=(const CypherParserImpl&) = delete;

    query::QueryPlan parseToLogical(const std::string& query) const override;

private:
    std::shared_ptr<query::QueryPlanner> planner_;
    // Guards the pipeline below and the parse tree it holds, from loading the
    // text until the tree has been walked. Taken before the grammar's
    // process-wide parse lock, never while holding it.
    mutable std::mutex pipelineMutex_;
    std::unique_ptr<antlr4::ANTLRInputStream> inputStream_;
    std::unique_ptr<CypherLexer> lexer_;
    std::unique_ptr<antlr4::CommonTokenStream> tokenStream_;
    std::unique_ptr<CypherParser> parser_;
    std::unique_ptr<ThrowingErrorListener> errorListener_;
};

}  // namespace graph::parser::cypher
