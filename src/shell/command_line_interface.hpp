#pragma once

namespace graph::cli {

// The shell's entrance, called by a program's main:
//
//   database create <path>            new database, then the REPL
//   database open <path> [-c]         existing database (-c: create if missing)
//   database exec <path> <script>     run a script file and exit
//   import --nodes ... --db <path>    bulk import of CSV or JSON Lines files
//
// Exactly one subcommand; parsing, help and parse errors are CLI11's.
// Returns the process exit code: 0 on success and for help, CLI11's code
// for a parse error, and 1 when the database cannot be made or opened, a
// script is missing, or statements of a script or of piped input failed.
// An interactive session that reaches its end returns 0.
class CommandLineInterface {
public:
    static int run(int argc, char** argv);
};

}  // namespace graph::cli
