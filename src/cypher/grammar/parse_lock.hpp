#pragma once

#include <mutex>

namespace graph::parser::cypher {

// Every Cypher lexer and parser of the process shares one set of prediction
// caches (one DFA per decision), and the runtime fills them without any
// guard of its own. Whoever runs a recognizer holds this lock for the whole
// run: from loading the text until the parse tree is complete.
std::mutex& parseLock();

}  // namespace graph::parser::cypher
