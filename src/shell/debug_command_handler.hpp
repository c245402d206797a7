#pragma once

#include <string>

namespace graph {
class Database;
}

namespace graph::cli {

// The shell's "debug" command: parses one command line and hands it to a
// storage inspector made for that command alone. Read-only; reports its
// own failures on standard error and never throws a std::exception.
//
//   debug [help]                 the help text
//   debug summary                the file header
//   debug <type> [page]          one segment of nodes, edges, props, blobs,
//                                indexes or states (page 0 by default)
//   debug state[s] <key>         the state stored under a non-numeric key
class DebugCommandHandler {
public:
    explicit DebugCommandHandler(Database& database) : database_(database) {}

    static void printHelp();
    void handle(const std::string& line) const;

private:
    Database& database_;  // not owned
};

}  // namespace graph::cli
