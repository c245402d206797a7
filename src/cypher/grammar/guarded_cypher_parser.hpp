#pragma once

#include <cstddef>

#include "CypherParser.h"
#include "cypher/grammar/rule_depth_guard.hpp"

namespace graph::parser::cypher {

// The generated CypherParser with two guards against hostile text; on any
// other text it parses exactly as CypherParser does.
//
// - A RuleDepthGuard bounds the rule stack, also under error recovery.
// - Adaptive prediction gets a work budget that grows with the number of
//   tokens read. Deciding between a construct and a same-named call or
//   variable (any(...), reduce(...), [x IN ...], CASE) can need look-ahead
//   past everything nested inside, and stacked forms make that cost grow far
//   faster than the text; a parse that exhausts the budget ends with
//   std::runtime_error instead of running for minutes.
class GuardedCypherParser : public CypherParser {
public:
  explicit GuardedCypherParser(antlr4::TokenStream* input);
  ~GuardedCypherParser() override;

  // Prediction steps spent since the parser was last reset.
  std::size_t predictionWork() const;

private:
  RuleDepthGuard depthGuard_;
};

}  // namespace graph::parser::cypher
