#pragma once

#include <cstddef>
#include <string>

namespace graph::storage {

// An import writes into a copy beside the database, "<database>.import-<pid>"
// with the importing process's id, and puts it in the database's place when
// it is done. A copy whose process is gone was left by an import that was
// killed; it holds nothing anybody will use.

std::string importCopyPath(const std::string& databasePath, long pid);

// Removes the copies beside databasePath (and their logs) whose process is
// gone and that nobody holds open as a database; copies of live processes,
// this one included, stay. Returns how many copies went. Never throws: a
// copy that cannot be removed is reported and left.
size_t removeAbandonedImportCopies(const std::string& databasePath);

}  // namespace graph::storage
