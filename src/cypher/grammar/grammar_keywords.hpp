#pragma once

#include <string>
#include <vector>

namespace graph::parser::cypher {

// The keywords of the lexer's vocabulary, upper case, in token order: the
// literal of every token whose symbolic name begins with "K_", without its
// quotes. A keyword with several spellings (K_INDEX: INDEX or INDEXES) has
// no single literal and is left out.
//
// Headers of the generated parser stay out of this one, so the shell's
// completion lists keywords without them.
std::vector<std::string> grammarKeywords();

}  // namespace graph::parser::cypher
