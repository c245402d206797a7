#pragma once

#include <cstdint>

namespace graph::storage {

// One recorded change of a write transaction's undo log, kept by the
// transaction context of the data manager. The database layer names it
// graph::Transaction::TxnOperation.
struct TxnOperation {
    uint8_t operation = 0;   // 0 add, 1 update, 2 delete
    uint8_t entityType = 0;  // 0 node, 1 edge
    int64_t entityId = 0;
};

}  // namespace graph::storage
