#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "ANTLRInputStream.h"

namespace graph::parser::cypher {

// The character stream the Cypher lexer reads. The lexer grammar spells every
// letter in upper case; this stream shows the lexer ASCII letters upper-cased
// (LA) while token text (getText) keeps the query's own spelling, so keywords
// match in any case and names and strings keep theirs.
//
// Text is decoded strictly as UTF-8 (a leading byte-order mark is dropped);
// anything else is rejected with std::runtime_error
// "UTF-8 string contains an illegal byte sequence".
class CaseInsensitiveInputStream : public antlr4::ANTLRInputStream {
public:
  CaseInsensitiveInputStream();
  explicit CaseInsensitiveInputStream(std::string_view text);

  void load(const std::string& input) override;
  void load(std::istream& stream) override;

  size_t LA(ssize_t i) override;
  std::string getText(const antlr4::misc::Interval& interval) override;
};

}  // namespace graph::parser::cypher
