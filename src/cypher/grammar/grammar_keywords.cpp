/*
 * Reads the keyword list from the lexer's vocabulary, so it follows the grammar without a second
 * list to maintain.
 */
#include "cypher/grammar/grammar_keywords.hpp"

#include "CypherLexer.h"
#include "cypher/grammar/grammar_init.hpp"

namespace graph::parser::cypher {

std::vector<std::string> grammarKeywords() {
  initializeGrammar();
  antlr4::ANTLRInputStream input("");
  CypherLexer lexer(&input);
  const antlr4::dfa::Vocabulary& vocabulary = lexer.getVocabulary();
  std::vector<std::string> keywords;
  // Valid token types start at 1, and the maximum is itself a type.
  for (size_t type = 1; type <= vocabulary.getMaxTokenType(); ++type) {
    const std::string symbolic = vocabulary.getSymbolicName(type);
    if (symbolic.size() <= 2 || symbolic.compare(0, 2, "K_") != 0) continue;
    const std::string literal = vocabulary.getLiteralName(type);
    // 'MATCH' with quotes has seven characters, so five are kept from index 1.
    if (literal.size() > 1) keywords.push_back(literal.substr(1, literal.size() - 2));
  }
  return keywords;
}

}  // namespace graph::parser::cypher
