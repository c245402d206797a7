#pragma once

#include <cstddef>
#include <cstdint>

namespace graph::storage {

// Test seam for failing the database file's reads, writes and syncs, and
// the write-ahead log's reads, writes, syncs and truncations, so tests can
// show what a failing disk does to saves and recovery (and which reads a
// lookup makes). With no hook set (always, outside tests) nothing changes.
// Truncate reaches only the log hook.
enum class StorageIOOperation : uint8_t { Write, Append, Sync, Read, Truncate };

// Returns 0 to let the operation go ahead, or the errno it fails with.
// Called from any thread that writes the file; must be thread-safe.
using StorageIOFaultHook = int (*)(StorageIOOperation operation, uint64_t offset, size_t size);

// Installs the hook (null removes it) for every open database of the process.
void setStorageIOFaultHookForTesting(StorageIOFaultHook hook);

// The hook's answer for one operation; 0 when no hook is set.
int injectedStorageIOFault(StorageIOOperation operation, uint64_t offset, size_t size);

// The same for every write-ahead log of the process; offset and size are
// those of the log file.
void setLogIOFaultHookForTesting(StorageIOFaultHook hook);
int injectedLogIOFault(StorageIOOperation operation, uint64_t offset, size_t size);

}  // namespace graph::storage
