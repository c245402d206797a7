/*
 * Turns the command line into one database session or import and its outcome into a process exit
 * code. run declares the subcommands and binds their options to its local variables; app.parse
 * then fills those variables and calls the callback of the chosen subcommand, so all the work
 * happens inside that one call. Callbacks return nothing: they report failure through the shared
 * exitCode or by throwing, and the handlers around the parse turn exceptions into codes.
 */
#include "shell/command_line_interface.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "database/database.hpp"
#include "util/logger.hpp"
#include "shell/import/import_command.hpp"
#include "shell/repl.hpp"
#include "storage/file_storage.hpp"

namespace graph::cli {

namespace {

constexpr unsigned long kCacheCapacity = storage::DEFAULT_PAGE_CACHE_CAPACITY;

}  // namespace

// The import subcommand's bindings live here rather than beside the import
// itself, so that the command-line library, costly to compile, is compiled
// in one file of the library only.
void registerImportCommand(CLI::App& app) {
    // The options outlive this function because the callback holds a copy of the shared pointer,
    // while the bindings below refer to fields of the same object. Capturing by reference would
    // leave both dangling when the parse runs.
    auto options = std::make_shared<ImportOptions>();
    CLI::App* command = app.add_subcommand("import", "Bulk import data from CSV/JSONL files");
    command->add_option("--nodes", options->nodeFiles, "Node data files (CSV or JSONL)")->required();
    command->add_option("--relationships,--rels", options->relationshipFiles, "Relationship data files");
    command->add_option("--database,--db", options->databasePath, "Database path")->required();
    command->add_option("--format", options->format, "File format: auto, csv, jsonl (default: auto)")
        ->check(CLI::IsMember({"auto", "csv", "jsonl"}));
    command->add_option("--array-delimiter", options->arrayDelimiter, "Array value delimiter (default: ;)");
    command->add_flag("--skip-bad-entries", options->skipBadEntries, "Skip malformed rows");
    command->callback([options] {
        // run's exitCode is out of reach here. CLI11's RuntimeError is a ParseError, so run
        // catches it and app.exit returns its code, 1, without printing a message of its own.
        if (!runImportChecked(*options)) throw CLI::RuntimeError(1);
    });
}

int CommandLineInterface::run(int argc, char** argv) {
    std::string dbPath;
    bool createIfMissing = false;
    std::string scriptPath;
    // The callbacks capture these locals by reference, which holds because they run during
    // app.parse, before run returns.
    int exitCode = 0;

    CLI::App app{" Database CLI", ""};
    app.set_help_flag("-h,--help", "Print this help message and exit");
    app.set_help_all_flag("--help-all", "Expand all help");

    CLI::App* database = app.add_subcommand("database", "Database operations");
    database->callback([database] {
        // With no arguments get_subcommands lists what was parsed, so a bare "database" prints the
        // help and ends with 0.
        if (database->get_subcommands().empty()) throw CLI::CallForHelp();
    });

    // Each callback's database is destroyed (and so closed) before its
    // error is written, whatever happened inside.
    CLI::App* create = database->add_subcommand("create", "Create and open a new database interactively");
    create->add_option("path", dbPath, "Database file path")->required();
    create->callback([&] {
        try {
            Database db(dbPath, storage::OpenMode::CREATE_NEW, kCacheCapacity);
            db.open();
            log::Log::info("Database initialized at: {}", dbPath);
            REPL repl(db);
            if (!repl.run()) exitCode = 1;
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
            exitCode = 1;
        }
    });

    CLI::App* open = database->add_subcommand("open", "Open an existing database interactively");
    open->add_option("path", dbPath, "Database file path")->required();
    open->add_flag("-c,--create-if-missing", createIfMissing, "Create database if it does not exist");
    open->callback([&] {
        try {
            // Without the flag a missing database is an error instead of a new, empty one.
            Database db(dbPath, createIfMissing ? storage::OpenMode::OPEN_OR_CREATE : storage::OpenMode::OPEN_EXISTING, kCacheCapacity);
            db.open();
            REPL repl(db);
            if (!repl.run()) exitCode = 1;
            // Closing inside the try lets an exception from it be reported and set the exit code.
            db.close();
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
            exitCode = 1;
        }
    });

    CLI::App* exec = database->add_subcommand("exec", "Execute a Cypher script and exit");
    exec->add_option("path", dbPath, "Database file path")->required();
    exec->add_option("script", scriptPath, "Path to .cypher script")->required();
    exec->callback([&] {
        // Checked before the database is constructed, since OPEN_OR_CREATE would otherwise create
        // one for a mistyped script path. The throw is outside the callback's try, so it reaches
        // the last handler of run, which prints "Runtime Error" and returns 1.
        if (!std::filesystem::exists(scriptPath)) throw std::runtime_error("Script file not found: " + scriptPath);
        try {
            Database db(dbPath, storage::OpenMode::OPEN_OR_CREATE, kCacheCapacity);
            db.open();
            REPL repl(db);
            if (!repl.runScript(scriptPath)) exitCode = 1;
            // Also reached when runScript returned false, so a script with failed statements still
            // has its storage flushed and its database closed.
            db.getStorage()->flush();
            db.close();
        } catch (const std::exception& e) {
            std::cerr << "Execution Error: " << e.what() << std::endl;
            exitCode = 1;
        }
    });

    registerImportCommand(app);

    // Makes a call without a subcommand a parse error.
    app.require_subcommand(1);

    try {
        // CallForHelp derives from ParseError, which derives from std::exception, so the handlers
        // must stay in this order, the most specific first.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "Runtime Error: " << e.what() << std::endl;
        return 1;
    }
    // The parse itself succeeded; this is 0 unless a callback recorded a failure.
    return exitCode;
}

}  // namespace graph::cli
