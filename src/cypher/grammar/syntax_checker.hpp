#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace graph::parser::cypher {

// One syntax error as the lexer or parser reported it: line from 1, column
// from 0 within the line, and the runtime's message.
struct SyntaxIssue {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
};

// Lexes and parses query text from the start rule with the runtime's default
// error recovery and collects what it reports, without building a plan. One
// pipeline (stream, guarded lexer, token stream, parser) is built once and
// reused for every text; one instance serves one thread at a time. Checks
// on several instances take the process-wide parse lock in turn.
//
// Headers of the generated parser stay out of this one, so tools, fuzzers and
// benchmarks can use it with nothing but the engine's library.
class SyntaxChecker {
public:
  // At most this many issues are kept per text; the rest are counted only.
  static constexpr std::size_t MAX_ISSUES = 100;

  SyntaxChecker();
  ~SyntaxChecker();
  SyntaxChecker(const SyntaxChecker&) = delete;
  SyntaxChecker& operator=(const SyntaxChecker&) = delete;

  // Parses the text; returns the issues reported (empty when the text is one
  // well-formed statement). Throws std::runtime_error for text that is not
  // UTF-8 or that nests too deeply.
  std::vector<SyntaxIssue> check(std::string_view text);

  // Number of issues the last check reported, kept or not.
  std::size_t issueCount() const;

  // The parse tree of the last check in the runtime's parenthesised form.
  std::string treeText() const;

  // Forgets the prediction caches that all lexers and parsers of the process
  // share, so the next parse runs as cold as the first. Only for measuring:
  // no other thread may lex or parse meanwhile.
  static void clearSharedCaches();

private:
  struct Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace graph::parser::cypher
