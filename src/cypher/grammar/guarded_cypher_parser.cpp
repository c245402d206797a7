/*
 * Swaps the runtime's prediction simulator for one that counts closure steps and throws once the
 * count outgrows an allowance tied to the tokens buffered so far. The constructor installs that
 * simulator and registers the depth guard as a parse listener, so prediction cost and rule depth
 * are bounded through separate hooks. The step count lives in the simulator and returns to zero on
 * its reset.
 */
#include "cypher/grammar/guarded_cypher_parser.hpp"

#include <stdexcept>
#include <string>

#include "Parser.h"
#include "TokenStream.h"
#include "atn/ParserATNSimulator.h"
#include "cypher/grammar/grammar_limits.hpp"

namespace graph::parser::cypher {

namespace {

// The runtime's simulator, counting the epsilon-closure steps of prediction,
// where its time goes.
class BudgetedSimulator : public antlr4::atn::ParserATNSimulator {
public:
  BudgetedSimulator(antlr4::Parser* parser, antlr4::atn::ParserATNSimulator& shared)
      : ParserATNSimulator(parser, shared.atn, shared.decisionToDFA,
                           shared.getSharedContextCache()) {}

  void reset() override {
    ParserATNSimulator::reset();
    work_ = 0;
  }

  std::size_t work() const { return work_; }

protected:
  void closure_(Ref<antlr4::atn::ATNConfig> const& config, antlr4::atn::ATNConfigSet* configs,
                antlr4::atn::ATNConfig::Set& closureBusy, bool collectPredicates, bool fullCtx,
                int depth, bool treatEofAsEpsilon) override {
    // The low ten bits are zero once in 1024 steps, so the token count is fetched and compared
    // only then; a parse can run slightly past its allowance before it stops.
    if ((++work_ & 0x3FF) == 0) {
      checkBudget();
    }
    ParserATNSimulator::closure_(config, configs, closureBusy, collectPredicates, fullCtx, depth,
                                 treatEofAsEpsilon);
  }

private:
  void checkBudget() const {
    const std::size_t tokens = parser->getTokenStream()->size();
    if (work_ > PREDICTION_WORK_BASE + PREDICTION_WORK_PER_TOKEN * tokens) {
      throw std::runtime_error(
          "The query is too complex to parse: its nested forms need more look-ahead than the "
          "parser allows for " + std::to_string(tokens) + " tokens.");
    }
  }

  std::size_t work_ = 0;
};

}  // namespace

GuardedCypherParser::GuardedCypherParser(antlr4::TokenStream* input)
    : CypherParser(input), depthGuard_(MAX_RULE_DEPTH) {
  // Same shared ATN, DFA cache and context cache; only the counting differs.
  // setInterpreter deletes the simulator the generated constructor made.
  auto* generated = getInterpreter<antlr4::atn::ParserATNSimulator>();
  setInterpreter(new BudgetedSimulator(this, *generated));
  addParseListener(&depthGuard_);
}

GuardedCypherParser::~GuardedCypherParser() {
  // The base parser holds only a raw pointer to depthGuard_, and this member is destroyed before
  // the base, so it is unregistered first.
  removeParseListener(&depthGuard_);
}

std::size_t GuardedCypherParser::predictionWork() const {
  return getInterpreter<BudgetedSimulator>()->work();
}

}  // namespace graph::parser::cypher
