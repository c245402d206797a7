/*
 * Decodes UTF-8 query text into code points for the lexer and encodes ranges of them back into
 * UTF-8 for token text. The text constructor and both loads end in the same decoder, which throws
 * before the buffer changes. After a load, positions and intervals count code points, not bytes.
 * Case is folded only as LA hands a character out, so getText still finds the original spelling in
 * the buffer.
 */
#include "cypher/grammar/case_insensitive_input_stream.hpp"

#include <algorithm>
#include <istream>
#include <iterator>
#include <stdexcept>

#include "misc/Interval.h"

namespace graph::parser::cypher {

namespace {

const char* const ILLEGAL_UTF8 = "UTF-8 string contains an illegal byte sequence";

// Strict RFC 3629 decoding: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray continuation bytes.
std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for the whole result.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
    i = 3;
  }
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // Smallest code point that needs a sequence of this length; a smaller result means an overlong
    // form.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2; cp = b & 0x1F; min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3; cp = b & 0x0F; min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4; cp = b & 0x07; min = 0x10000;
    } else {
      // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 and above.
      throw std::runtime_error(ILLEGAL_UTF8);
    }
    if (n - i < len) {
      throw std::runtime_error(ILLEGAL_UTF8);
    }
    for (size_t k = 1; k < len; ++k) {
      const unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) {
        throw std::runtime_error(ILLEGAL_UTF8);
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, and is refused here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::runtime_error(ILLEGAL_UTF8);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Code points come from decodeUtf8, so they are all valid scalar values.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

CaseInsensitiveInputStream::CaseInsensitiveInputStream() = default;

CaseInsensitiveInputStream::CaseInsensitiveInputStream(std::string_view text) {
  load(std::string(text));
}

void CaseInsensitiveInputStream::load(const std::string& input) {
  // Decode first: a rejected text leaves the previous contents in place.
  std::u32string decoded = decodeUtf8(input);
  _data = std::move(decoded);
  p = 0;
}

void CaseInsensitiveInputStream::load(std::istream& stream) {
  // A stream that is not good leaves the previous contents and position as they were, without an
  // error.
  if (!stream.good()) {
    return;
  }
  std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  load(text);
}

size_t CaseInsensitiveInputStream::LA(ssize_t i) {
  // The end-of-input value lies outside a to z and passes through unchanged, as do non-ASCII
  // letters.
  const size_t c = ANTLRInputStream::LA(i);
  return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

std::string CaseInsensitiveInputStream::getText(const antlr4::misc::Interval& interval) {
  // With negative bounds and an empty buffer ruled out, the casts and size() - 1 below cannot
  // wrap.
  if (interval.a < 0 || interval.b < interval.a || _data.empty()) {
    return "";
  }
  const size_t start = static_cast<size_t>(interval.a);
  if (start >= _data.size()) {
    return "";
  }
  // Both ends are inclusive, and the end is clamped: with five code points, 3..9 yields those at 3
  // and 4.
  const size_t stop = std::min(static_cast<size_t>(interval.b), _data.size() - 1);
  std::string out;
  out.reserve(stop - start + 1);
  for (size_t k = start; k <= stop; ++k) {
    appendUtf8(out, _data[k]);
  }
  return out;
}

}  // namespace graph::parser::cypher
