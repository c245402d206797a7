#pragma once

#include <cstddef>
#include <memory>

#include "CypherLexer.h"

namespace graph::parser::cypher {

// The generated CypherLexer with two guards against hostile text. It yields
// exactly the tokens of CypherLexer, and:
//
// - it throws std::runtime_error once the nesting of parentheses, brackets,
//   braces and CASE expressions in the tokens handed out exceeds
//   MAX_QUERY_NESTING, or the nesting of CASE expressions alone exceeds
//   MAX_CASE_NESTING. The check runs as tokens are pulled, so neither the
//   parser nor its look-ahead ever descends deeper than that.
// - it throws std::runtime_error once it would hand out more than
//   MAX_QUERY_TOKENS tokens, so the cost of refusing a long text stays in
//   proportion to the part read.
// - it answers "/*" with no "*/" anywhere after it with DIVIDE at once, the
//   token the generated rules give it, instead of scanning to the end of the
//   text each time; text full of unterminated comment openers would
//   otherwise take quadratic time.
class GuardedCypherLexer : public CypherLexer {
public:
  explicit GuardedCypherLexer(antlr4::CharStream* input);

  std::unique_ptr<antlr4::Token> nextToken() override;
  void reset() override;

private:
  void track(const antlr4::Token& token);
  void open(const antlr4::Token& token, bool isCase);

  size_t depth_ = 0;
  size_t caseDepth_ = 0;
  size_t tokens_ = 0;
  size_t previousType_ = 0;
  size_t beforePreviousType_ = 0;
};

}  // namespace graph::parser::cypher
