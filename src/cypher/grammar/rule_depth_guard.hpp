#pragma once

#include <cstddef>

#include "tree/ParseTreeListener.h"

namespace graph::parser::cypher {

// A parse listener (antlr4::Parser::addParseListener) that bounds the
// parser's rule stack: entering a rule deeper than the limit throws
// std::runtime_error, which ends the parse. GuardedCypherLexer already bounds
// the nesting of valid text; this also covers the runtime's error recovery,
// which can keep descending on text whose brackets do not match.
class RuleDepthGuard : public antlr4::tree::ParseTreeListener {
public:
  explicit RuleDepthGuard(std::size_t limit);

  void enterEveryRule(antlr4::ParserRuleContext* ctx) override;
  void exitEveryRule(antlr4::ParserRuleContext* ctx) override;
  void visitTerminal(antlr4::tree::TerminalNode* node) override;
  void visitErrorNode(antlr4::tree::ErrorNode* node) override;

  std::size_t depth() const { return depth_; }

private:
  std::size_t limit_;
  std::size_t depth_ = 0;
};

}  // namespace graph::parser::cypher
