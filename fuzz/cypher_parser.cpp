// Feeds arbitrary bytes to the Cypher lexer and parser. Every input must end
// in a parse tree (with or without syntax errors) or in the clean rejection of
// text that is not UTF-8 or nests too deeply; a crash, hang, sanitizer report
// or any other exception is a bug.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "cypher/grammar/syntax_checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static graph::parser::cypher::SyntaxChecker checker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    checker.check(text);
    // Walks the whole tree, error nodes included.
    (void)checker.treeText();
  } catch (const std::runtime_error&) {
    // Rejected before or while parsing: not UTF-8, or nested too deeply.
  }
  return 0;
}
