#pragma once

#include <cstdint>

namespace graph::query::execution::operators {

// The statement of a transaction-control plan; handed unchanged from the
// logical operator to the physical one.
enum class TransactionCommand : uint32_t { BEGIN = 0, COMMIT = 1, ROLLBACK = 2 };

}  // namespace graph::query::execution::operators
