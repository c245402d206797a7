#include "cypher/grammar/rule_depth_guard.hpp"

#include <stdexcept>
#include <string>

#include "ParserRuleContext.h"
#include "Token.h"

namespace graph::parser::cypher {

RuleDepthGuard::RuleDepthGuard(std::size_t limit) : limit_(limit) {}

void RuleDepthGuard::enterEveryRule(antlr4::ParserRuleContext* ctx) {
  // A parse that was cut short leaves rules unexited; the start rule, which
  // has no parent, begins the count afresh.
  if (ctx->parent == nullptr) {
    depth_ = 0;
  }
  if (++depth_ > limit_) {
    std::string where;
    if (ctx->start != nullptr) {
      where = " at line " + std::to_string(ctx->start->getLine()) + ", column " +
              std::to_string(ctx->start->getCharPositionInLine());
    }
    throw std::runtime_error("Query nesting is too deep" + where +
                             ": the parser's limit of " + std::to_string(limit_) +
                             " nested rules was reached.");
  }
}

void RuleDepthGuard::exitEveryRule(antlr4::ParserRuleContext* /*ctx*/) {
  if (depth_ > 0) {
    --depth_;
  }
}

void RuleDepthGuard::visitTerminal(antlr4::tree::TerminalNode* /*node*/) {}

void RuleDepthGuard::visitErrorNode(antlr4::tree::ErrorNode* /*node*/) {}

}  // namespace graph::parser::cypher
