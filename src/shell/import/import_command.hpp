#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/import/import_id_map.hpp"

namespace CLI {
class App;
}

namespace graph {
class Database;
}

namespace graph::storage {
class BulkGraphWriter;
}

namespace graph::cli {

class ImportProgress;

// The options of one "import" invocation, written by the option bindings.
struct ImportOptions {
    std::vector<std::string> nodeFiles;
    std::vector<std::string> relationshipFiles;
    std::string databasePath;
    std::string format = "auto";  // auto, csv or jsonl
    std::string arrayDelimiter = ";";
    bool skipBadEntries = false;
};

// What one run has done so far, shared by all its files.
struct ImportState {
    // Id group -> file id -> node id. Only nodes of this run are known: the
    // default group (CSV ids without a group, and every JSON Lines id) is "".
    std::unordered_map<std::string, ImportIdGroup> idMap;
    uint64_t nodesCreated = 0;
    uint64_t relationshipsCreated = 0;
    uint64_t propertiesSet = 0;
    uint64_t errorsSkipped = 0;
    // When set, nodes and relationships go through it instead of the data
    // manager's batches, and are stored only when it finishes (a run into a
    // new database).
    std::shared_ptr<storage::BulkGraphWriter> bulkWriter;
    // When set, each file's rows are counted on its progress line.
    ImportProgress* progress = nullptr;
};

// Adds the "import" subcommand. Its callback runs the import and exits
// with code 1 (CLI::RuntimeError) when the run ended with "Import error: ".
void registerImportCommand(CLI::App& app);

// Imports every node file and then every relationship file into a copy of
// the database (or a new one) beside it, flushes, closes, puts the copy in
// the database's place and prints the summary. A run that fails leaves
// nothing: an existing database keeps exactly its earlier contents and one
// that did not exist is not created. The database's path is locked from
// the start (a new database's by an empty file holding the lock), so no
// other owner writes beside the run. A killed run leaves its copy (and the
// empty file), which the next open or import of the database removes.
// Everything is reported on standard output and standard error; never
// throws a std::exception.
void runImport(const ImportOptions& options);
// runImport, telling whether it succeeded (false: "Import error: " written).
bool runImportChecked(const ImportOptions& options);

// One file each. Nodes and relationships are written through the data
// manager in batches, outside any transaction, or handed to the state's
// bulk writer when it has one. A bad entry is counted and
// warned about under skipBadEntries and ends the run otherwise (thrown as
// std::runtime_error), after what came before it has been stored.
void importNodesCsv(Database& database, const std::string& path, ImportState& state,
                    const std::string& arrayDelimiter, bool skipBadEntries);
void importRelationshipsCsv(Database& database, const std::string& path, ImportState& state,
                            const std::string& arrayDelimiter, bool skipBadEntries);
void importNodesJsonl(Database& database, const std::string& path, ImportState& state, bool skipBadEntries);
void importRelationshipsJsonl(Database& database, const std::string& path, ImportState& state,
                              bool skipBadEntries);

}  // namespace graph::cli
