#include "cypher/grammar/guarded_cypher_lexer.hpp"

#include <stdexcept>
#include <string>

#include "atn/LexerATNSimulator.h"
#include "cypher/grammar/grammar_limits.hpp"

namespace graph::parser::cypher {

namespace {

bool isKeyword(size_t type) {
  return type >= CypherLexer::K_CALL && type <= CypherLexer::K_PROFILE;
}

// Tokens after which an expression can be complete.
bool endsOperand(size_t type) {
  switch (type) {
    case CypherLexer::ID:
    case CypherLexer::StringLiteral:
    case CypherLexer::DecimalInteger:
    case CypherLexer::HexInteger:
    case CypherLexer::OctalInteger:
    case CypherLexer::DoubleLiteral:
    case CypherLexer::RPAREN:
    case CypherLexer::RBRACK:
    case CypherLexer::RBRACE:
    case CypherLexer::K_NULL:
    case CypherLexer::K_TRUE:
    case CypherLexer::K_FALSE:
    case CypherLexer::K_END:
      return true;
    default:
      return false;
  }
}

// The runtime's lexer simulator with one shortcut. Every token start passes
// through match(), including those after skipped white space and comments.
class CommentShortcutSimulator : public antlr4::atn::LexerATNSimulator {
public:
  CommentShortcutSimulator(antlr4::Lexer* lexer, antlr4::atn::LexerATNSimulator& shared)
      : LexerATNSimulator(lexer, shared.atn, shared._decisionToDFA,
                          shared.getSharedContextCache()) {}

  size_t match(antlr4::CharStream* input, size_t mode) override {
    if (atUnterminatedComment(input)) {
      // The rules give "/" here: COMMENT cannot finish and "//" does not match.
      consume(input);
      return CypherLexer::DIVIDE;
    }
    return LexerATNSimulator::match(input, mode);
  }

  void reset() override {
    LexerATNSimulator::reset();
    searchedInput_ = nullptr;
  }

private:
  // True when the input continues with "/*" that no "*/" closes. The answer
  // of a search for "*/" is kept: openers are met at increasing positions, so
  // one pass over a text scans it at most once.
  bool atUnterminatedComment(antlr4::CharStream* input) {
    if (input->LA(1) != '/' || input->LA(2) != '*') {
      return false;
    }
    const size_t here = input->index();
    const size_t from = here + 2;  // a close may not reuse the opener's star
    const size_t size = input->size();
    if (input != searchedInput_ || size != searchedSize_ || from < searchedFrom_ ||
        (nextClose_ != NO_CLOSE && nextClose_ < from)) {
      nextClose_ = NO_CLOSE;
      for (size_t j = from; j + 1 < size; ++j) {
        // LA(k) reads the character k - 1 places ahead of the current index.
        if (input->LA(static_cast<ssize_t>(j - here + 1)) == '*' &&
            input->LA(static_cast<ssize_t>(j - here + 2)) == '/') {
          nextClose_ = j;
          break;
        }
      }
      searchedInput_ = input;
      searchedSize_ = size;
      searchedFrom_ = from;
    }
    return nextClose_ == NO_CLOSE;
  }

  static constexpr size_t NO_CLOSE = static_cast<size_t>(-1);
  // The last search: over which input, from where, and the first "*/" found
  // at or after that point (or NO_CLOSE).
  const antlr4::CharStream* searchedInput_ = nullptr;
  size_t searchedSize_ = 0;
  size_t searchedFrom_ = 0;
  size_t nextClose_ = NO_CLOSE;
};

}  // namespace

GuardedCypherLexer::GuardedCypherLexer(antlr4::CharStream* input) : CypherLexer(input) {
  // Same shared ATN and DFA cache; setInterpreter deletes the simulator the
  // generated constructor made.
  auto* generated = getInterpreter<antlr4::atn::LexerATNSimulator>();
  setInterpreter(new CommentShortcutSimulator(this, *generated));
}

void GuardedCypherLexer::reset() {
  CypherLexer::reset();
  depth_ = 0;
  caseDepth_ = 0;
  tokens_ = 0;
  previousType_ = 0;
  beforePreviousType_ = 0;
}

std::unique_ptr<antlr4::Token> GuardedCypherLexer::nextToken() {
  std::unique_ptr<antlr4::Token> result = CypherLexer::nextToken();
  if (++tokens_ > MAX_QUERY_TOKENS) {
    throw std::runtime_error("The query is too long: it has more than " + std::to_string(MAX_QUERY_TOKENS) +
                             " tokens (line " + std::to_string(result->getLine()) +
                             "). Pass large values as parameters.");
  }
  track(*result);
  return result;
}

// Keeps the nesting depth of the tokens handed out so far: brackets of all
// three kinds, and CASE ... END. END counts as a close only where an
// expression can have just ended; elsewhere it is a name. CASE always counts
// as an open, which at worst overstates the depth for CASE used as a name.
void GuardedCypherLexer::track(const antlr4::Token& tok) {
  const size_t t = tok.getType();
  switch (t) {
    case LPAREN:
    case LBRACK:
    case LBRACE:
      open(tok, false);
      break;
    case K_CASE:
      open(tok, true);
      break;
    case RPAREN:
    case RBRACK:
    case RBRACE:
      if (depth_ > 0) --depth_;
      break;
    case K_END:
      if (endsOperand(previousType_) ||
          (isKeyword(previousType_) &&
           (beforePreviousType_ == DOT || beforePreviousType_ == DOLLAR))) {
        if (depth_ > 0) --depth_;
        if (caseDepth_ > 0) --caseDepth_;
      }
      break;
    default:
      break;
  }
  beforePreviousType_ = previousType_;
  previousType_ = t;
}

void GuardedCypherLexer::open(const antlr4::Token& tok, bool isCase) {
  const bool tooDeep = ++depth_ > MAX_QUERY_NESTING;
  const bool tooManyCases = isCase && ++caseDepth_ > MAX_CASE_NESTING;
  if (!tooDeep && !tooManyCases) {
    return;
  }
  const std::string where = "Query nesting is too deep at line " + std::to_string(tok.getLine()) +
                            ", column " + std::to_string(tok.getCharPositionInLine()) + ": ";
  if (tooDeep) {
    throw std::runtime_error(where + "at most " + std::to_string(MAX_QUERY_NESTING) +
                             " levels of parentheses, brackets, braces and CASE expressions "
                             "are allowed.");
  }
  throw std::runtime_error(where + "at most " + std::to_string(MAX_CASE_NESTING) +
                           " CASE expressions may be nested.");
}

}  // namespace graph::parser::cypher
