#pragma once

#include <string>
#include <vector>

#include "shell/debug_command_handler.hpp"

namespace graph {

class Database;

// The shell's read-evaluate-print loop over one open database. Lines are
// gathered into a statement until one ends with ";" (or an empty line
// follows), then run by the query engine in a transaction of its own
// (read-only when its plan changes nothing) and printed as a table. Three ways in: run() with the line editor when
// standard input is a terminal (else the basic loop), runBasic(), and
// runScript() for a file of statements.
//
// The loops and the script runner answer whether every statement ran
// without error, so that scripts and piped input can end with a failure
// status; an interactive session always answers true.
class REPL {
public:
    explicit REPL(Database& database);

    bool run() const;
    bool runBasic() const;
    bool runScript(const std::string& path) const;
    // False when a statement failed.
    bool handleCommand(const std::string& text) const;

    void printBanner(bool basic) const;
    void printHelp() const;
    void echoMultilineBuffer(const std::string& buffer) const;

    // "help", "save", "clear", "exit", "debug".
    static const std::vector<std::string>& getCommandNames();

private:
    bool runStatement(const std::string& text) const;

    Database& database_;  // not owned; kept open by the caller
    cli::DebugCommandHandler debugHandler_;
};

// Removes blanks, tabs, line feeds and carriage returns from both ends.
std::string trim(const std::string& s);

// Always false: the shell has no debugger detection.
bool isDebuggerAttached();

}  // namespace graph
