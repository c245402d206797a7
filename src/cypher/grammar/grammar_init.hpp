#pragma once

namespace graph::parser::cypher {

// Makes sure the tables that all Cypher lexers and parsers share (rule names,
// vocabulary, the deserialized ATNs, one DFA per decision) are ready, and
// checks them against the token and rule numbering the rest of the engine
// relies on. Safe to call any number of times and from any thread; the first
// call does the work, later calls return at once. Throws std::logic_error when
// the generated tables do not have the expected shape.
void initializeGrammar();

}  // namespace graph::parser::cypher
