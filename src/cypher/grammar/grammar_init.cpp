/*
 * Builds one lexer and parser over empty input and compares their shared tables with the counts
 * and names fixed here, once per process.
 */
#include "cypher/grammar/grammar_init.hpp"

#include <mutex>
#include <stdexcept>

#include "CommonTokenStream.h"
#include "CypherLexer.h"
#include "CypherParser.h"
#include "cypher/grammar/case_insensitive_input_stream.hpp"

namespace graph::parser::cypher {

namespace {

// Exact counts, so a grammar change that adds or removes a token or rule must update them too, or
// initialization throws.
constexpr size_t TOKEN_TYPES = 127;
constexpr size_t LEXER_RULES = 128;
constexpr size_t PARSER_RULES = 99;

void buildAndCheck() {
  // The generated code builds its tables when the library is loaded; one
  // lexer and one parser over empty input touch every shared part.
  CaseInsensitiveInputStream input;
  CypherLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  CypherParser parser(&tokens);

  const auto& vocabulary = lexer.getVocabulary();
  // Order matters: the parser's rule count is checked before its names are indexed by
  // RuleNamespace.
  const bool ok = vocabulary.getMaxTokenType() == TOKEN_TYPES &&
                  lexer.getRuleNames().size() == LEXER_RULES &&
                  parser.getRuleNames().size() == PARSER_RULES &&
                  parser.getVocabulary().getMaxTokenType() == TOKEN_TYPES &&
                  vocabulary.getSymbolicName(CypherLexer::K_MATCH) == "K_MATCH" &&
                  vocabulary.getSymbolicName(CypherLexer::LINE_COMMENT) == "LINE_COMMENT" &&
                  parser.getRuleNames()[CypherParser::RuleNamespace] == "namespace" &&
                  lexer.getATN().getNumberOfDecisions() > 0 &&
                  parser.getATN().getNumberOfDecisions() > 0;
  if (!ok) {
    throw std::logic_error(
        "The generated Cypher lexer and parser do not have the expected token and rule tables.");
  }
}

}  // namespace

void initializeGrammar() {
  static std::once_flag once;
  // Concurrent callers wait for the running check. If it throws, the flag stays unset, so the next
  // call checks again.
  std::call_once(once, buildAndCheck);
}

}  // namespace graph::parser::cypher
