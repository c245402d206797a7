/*
 * Runs query text through one reusable chain of stream, lexer, token stream and parser, and
 * gathers the errors both recognizers report in a shared listener. Each check takes the parse
 * lock, drops the old results, loads the text and rebinds the chain from the stream upwards before
 * the start rule runs. The tree and the listener keep the last results until the next check.
 */
#include "cypher/grammar/syntax_checker.hpp"

#include "BaseErrorListener.h"
#include "CommonTokenStream.h"
#include "CypherParser.h"
#include "Token.h"
#include "atn/LexerATNSimulator.h"
#include "atn/ParserATNSimulator.h"
#include "cypher/grammar/case_insensitive_input_stream.hpp"
#include "cypher/grammar/grammar_init.hpp"
#include "cypher/grammar/guarded_cypher_lexer.hpp"
#include "cypher/grammar/guarded_cypher_parser.hpp"
#include "cypher/grammar/parse_lock.hpp"

namespace graph::parser::cypher {

namespace {

class CollectingListener : public antlr4::BaseErrorListener {
public:
  void syntaxError(antlr4::Recognizer* /*recognizer*/, antlr4::Token* /*offendingSymbol*/,
                   size_t line, size_t charPositionInLine, const std::string& msg,
                   std::exception_ptr /*e*/) override {
    if (issues.size() < SyntaxChecker::MAX_ISSUES) {
      issues.push_back(SyntaxIssue{line, charPositionInLine, msg});
    }
    ++count;
  }

  void clear() {
    issues.clear();
    count = 0;
  }

  std::vector<SyntaxIssue> issues;
  std::size_t count = 0;
};

}  // namespace

// Declaration order matters: lexer, tokens and parser each point at the member above them, so they
// are built top down and destroyed bottom up.
struct SyntaxChecker::Pipeline {
  CaseInsensitiveInputStream input;
  GuardedCypherLexer lexer{&input};
  antlr4::CommonTokenStream tokens{&lexer};
  GuardedCypherParser parser{&tokens};
  CollectingListener listener;
  CypherParser::CypherContext* tree = nullptr;

  Pipeline() {
    // Removes the runtime's console listener, so errors go only to the collecting one.
    lexer.removeErrorListeners();
    parser.removeErrorListeners();
    lexer.addErrorListener(&listener);
    parser.addErrorListener(&listener);
  }
};

SyntaxChecker::SyntaxChecker() {
  initializeGrammar();
  pipeline_ = std::make_unique<Pipeline>();
}

SyntaxChecker::~SyntaxChecker() = default;

std::vector<SyntaxIssue> SyntaxChecker::check(std::string_view text) {
  Pipeline& p = *pipeline_;
  std::lock_guard<std::mutex> guard(parseLock());
  // The old tree's nodes belong to the parser and die when it is reset below, so the pointer goes
  // first; if parsing throws, treeText gives an empty string.
  p.tree = nullptr;
  p.listener.clear();
  p.input.load(std::string(text));
  p.lexer.setInputStream(&p.input);
  p.tokens.setTokenSource(&p.lexer);
  p.parser.setTokenStream(&p.tokens);
  p.tree = p.parser.cypher();
  return p.listener.issues;
}

std::size_t SyntaxChecker::issueCount() const {
  return pipeline_->listener.count;
}

std::string SyntaxChecker::treeText() const {
  Pipeline& p = *pipeline_;
  return p.tree == nullptr ? std::string() : p.tree->toStringTree(&p.parser);
}

void SyntaxChecker::clearSharedCaches() {
  initializeGrammar();
  std::lock_guard<std::mutex> guard(parseLock());
  // This throwaway pair serves only as a handle to the shared caches; nothing is parsed.
  CaseInsensitiveInputStream input;
  CypherLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  CypherParser parser(&tokens);
  lexer.getInterpreter<antlr4::atn::LexerATNSimulator>()->clearDFA();
  parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->clearDFA();
}

}  // namespace graph::parser::cypher
