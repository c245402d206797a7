#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BaseErrorListener.h"
#include "CommonTokenStream.h"
#include "CypherLexer.h"
#include "CypherParser.h"
#include "cypher/grammar/case_insensitive_input_stream.hpp"
#include "cypher/grammar/grammar_limits.hpp"
#include "cypher/grammar/guarded_cypher_lexer.hpp"
#include "cypher/grammar/guarded_cypher_parser.hpp"

namespace graph::parser::cypher::test {

// Error listener that records every report as "line:column message".
class RecordingListener : public antlr4::BaseErrorListener {
public:
  void syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column,
                   const std::string& msg, std::exception_ptr) override {
    errors.push_back(std::to_string(line) + ":" + std::to_string(column) + " " + msg);
  }
  std::vector<std::string> errors;
};

// One query run through the whole grammar pipeline, as the front end drives
// it: case-insensitive stream, guarded lexer, token stream, guarded parser
// with the runtime's default error strategy and a recording listener.
class ParsedQuery {
public:
  explicit ParsedQuery(const std::string& text)
      : input_(text), lexer_(&input_), tokens_(&lexer_), parser_(&tokens_) {
    lexer_.removeErrorListeners();
    parser_.removeErrorListeners();
    lexer_.addErrorListener(&listener_);
    parser_.addErrorListener(&listener_);
    root_ = parser_.cypher();
  }

  CypherParser::CypherContext* root() const { return root_; }
  GuardedCypherParser& parser() { return parser_; }
  const std::vector<std::string>& errors() const { return listener_.errors; }
  bool ok() const { return listener_.errors.empty(); }
  std::string tree() { return root_->toStringTree(&parser_); }

  // The first node of the tree (depth first) whose rule is ruleIndex.
  antlr4::ParserRuleContext* find(size_t ruleIndex) const { return find(root_, ruleIndex); }

  template <class Context>
  Context* first() const {
    return first<Context>(root_);
  }

private:
  static antlr4::ParserRuleContext* find(antlr4::tree::ParseTree* node, size_t ruleIndex) {
    auto* ctx = dynamic_cast<antlr4::ParserRuleContext*>(node);
    if (ctx == nullptr) return nullptr;
    if (ctx->getRuleIndex() == ruleIndex) return ctx;
    for (auto* child : ctx->children) {
      if (auto* hit = find(child, ruleIndex)) return hit;
    }
    return nullptr;
  }

  template <class Context>
  static Context* first(antlr4::tree::ParseTree* node) {
    if (auto* hit = dynamic_cast<Context*>(node)) return hit;
    for (auto* child : node->children) {
      if (auto* hit = first<Context>(child)) return hit;
    }
    return nullptr;
  }

  CaseInsensitiveInputStream input_;
  GuardedCypherLexer lexer_;
  antlr4::CommonTokenStream tokens_;
  GuardedCypherParser parser_;
  RecordingListener listener_;
  CypherParser::CypherContext* root_ = nullptr;
};

}  // namespace graph::parser::cypher::test
