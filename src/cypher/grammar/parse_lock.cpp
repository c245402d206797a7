/*
 * Provides the one mutex of the process, built on first use.
 */
#include "cypher/grammar/parse_lock.hpp"

namespace graph::parser::cypher {

std::mutex& parseLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace graph::parser::cypher
