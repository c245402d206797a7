#pragma once

#include <cstddef>

namespace graph::parser::cypher {

// Longest query text, in bytes, and most tokens it may hold. The parse tree
// takes about a kilobyte and some tens of microseconds per token of a dense
// list or sum, so these bound the memory and time of one parse; longer text
// is refused before it is read, more tokens as soon as the lexer hands out
// one too many. Large values belong in parameters.
inline constexpr std::size_t MAX_QUERY_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_QUERY_TOKENS = std::size_t{1} << 18;

// Deepest nesting of parentheses, brackets, braces and CASE expressions a
// query may have. The parser is recursive descent, about a dozen rule frames
// per level, so this bounds its stack use; deeper text is rejected before the
// parser descends into it.
inline constexpr std::size_t MAX_QUERY_NESTING = 100;

// Deepest nesting of CASE expressions among those levels. CASE is also a
// valid name, so the parser cannot tell a nested CASE from a variable named
// case until it has seen the matching ENDs; its look-ahead over such text
// grows much faster than linearly, so this form gets a tighter bound.
inline constexpr std::size_t MAX_CASE_NESTING = 12;

// Deepest rule stack the parser may reach. Valid text stays well below it
// once MAX_QUERY_NESTING holds; it is the backstop for error recovery, which
// can nest rules without matching brackets.
inline constexpr std::size_t MAX_RULE_DEPTH = 16 * MAX_QUERY_NESTING + 64;

// Work budget of adaptive prediction for one parse, in epsilon-closure steps
// (roughly a microsecond each): a base plus an allowance per token read, so
// parse time stays linear in the text. Ordinary queries use a few hundred
// steps per token when cold and far less when long or warm; the deepest
// accepted CASE nesting needs about half of the base. See GuardedCypherParser.
inline constexpr std::size_t PREDICTION_WORK_BASE = 400000;
inline constexpr std::size_t PREDICTION_WORK_PER_TOKEN = 100;

}  // namespace graph::parser::cypher
