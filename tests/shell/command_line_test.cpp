/*
 * Starts the shell as a separate process and compares its exit code, standard output and standard
 * error with expected text. The tests work in temporary directories: they write script files
 * there, pass arguments and piped input to runShell(), and inspect the result. Several tests run
 * the shell repeatedly on one directory, so the order of those runs matters: the database file
 * left by one is the input of the next. Whole outputs are assembled from the banner and help
 * constants, with elapsed times replaced by withoutTimes() where a statement reports one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "qav/qav.hpp"
#include "shell_process.hpp"
#include "support/temp_dir.hpp"

using graph::test::runShell;

namespace {

// Opens the output of `database open` and `database create`; `database exec` does not print it.
// The text is compared literally, so the version must match the shell's, and a test that uses it
// has to name its database db.
const std::string kBasicBanner =
    " Graph Database v0.1.24 (Basic Mode)\n"
    "Connected to: db\n"
    "Type 'exit' to quit.\n";

const std::string kHelp =
    "┌───────────────────────────────────────────┐\n"
    "│ Commands                                  │\n"
    "├────────────┬──────────────────────────────┤\n"
    "│ help       │ Show this help message       │\n"
    "│ save       │ Persist data to disk         │\n"
    "│ clear      │ Clear the screen             │\n"
    "│ exit       │ Quit the shell               │\n"
    "├────────────┼──────────────────────────────┤\n"
    "│ debug      │ Debug mode (see 'debug help')│\n"
    "│ <query>;   │ Execute a Cypher query       │\n"
    "└────────────┴──────────────────────────────┘\n";

// Expected both for `debug` alone and for `debug help`.
const std::string kDebugHelp =
    "Debug Commands:\n"
    "  debug summary           : Show global file header stats.\n"
    "  debug <type> [page]     : Inspect segment pages (types: nodes, edges, props, blobs, indexes, states).\n"
    "  debug state <key>       : Inspect detailed properties of a specific State key.\n";

// Opening the stream truncates the file, so loops can reuse one script name for each row. The
// stream closes on return, which puts the whole text in the file before the shell is started.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// When s is shorter than the prefix, compare() takes the characters there are and reports a
// difference, so the result is false and nothing is thrown.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Elapsed times differ from run to run.
std::string withoutTimes(const std::string& text) {
    // Needs two decimals, a unit and the closing parenthesis, so that "(1 row, 0.42ms)" matches at
    // "0.42ms)" while a decimal number in a table cell is left alone. Static, so the pattern is
    // compiled once.
    static const std::regex time(R"(\d+\.\d\d(ms|s)\))");
    // The match consumed the parenthesis, so the replacement puts it back: "(1 row, T)".
    return std::regex_replace(text, time, "T)");
}

}  // namespace

// Covers command lines that end before a database is opened. In the table, 106 goes with something
// required being absent and 109 with an argument too many, while asking for help, or giving
// `database` alone, exits with 0.
TEST(CommandLine, ParseErrorsAndHelpExitWithCli11Codes) {
    graph::test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Only a part of the text. find() locates an empty part in whatever text it is given, so a
        // row that leaves this or errHas empty makes no demand on that stream here.
        std::string outHas;
        std::string errHas;
    };
    const Case cases[] = {
        {{}, 106, "", "A subcommand is required"},
        {{"database", "open"}, 106, "", "path is required"},
        {{"database", "exec", "db"}, 106, "", "script is required"},
        {{"database", "open", "a", "b"}, 109, "", "The following argument was not expected: b"},
        {{"database", "create", "db", "import"}, 109, "", ""},
        {{"database"}, 0, "exec                        Execute a Cypher script and exit", ""},
        {{"--help"}, 0, " Database CLI", ""},
        {{"database", "open", "-h"}, 0, "Create database if it does not exist", ""},
        {{"--help-all"}, 0, "    create                      Create and open a new database interactively", ""},
    };
    for (const auto& c : cases) {
        const auto run = runShell(dir.path().string(), c.args);
        // The first row has no arguments, so args[0] may be read only after the test for empty.
        const std::string name = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(run.exitCode, c.exitCode) << name << run.err;
        EXPECT_NE(run.out.find(c.outHas), std::string::npos) << name << run.out;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << name << run.err;
        // A parse error must keep standard output empty, so that its message reaches standard
        // error alone.
        if (c.exitCode != 0) {
            EXPECT_EQ(run.out, "") << name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("db"))) << "no database is touched by a parse error";
}

// One story told in order: db does not exist until the create step succeeds, and the later steps
// need the file it made. Moving a step changes what the shell finds on disk.
TEST(CommandLine, FailuresToMakeOrOpenTheDatabaseExitWithOne) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();

    // The script is looked for before the database is made, so a mistyped script name leaves no db
    // file behind.
    auto run = runShell(d, {"database", "exec", "db", "missing.cypher"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Runtime Error: Script file not found: missing.cypher\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("db")));

    // Without the create flag, open refuses a missing file, and it does so before the banner is
    // printed.
    run = runShell(d, {"database", "open", "db"}, "exit\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(startsWith(run.err, "Error: ")) << run.err;
    EXPECT_EQ(run.out, "");

    run = runShell(d, {"database", "create", "db"}, "exit\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The single prompt at the end is the one that "exit" answered; nothing is printed after it.
    EXPECT_EQ(run.out, "[INFO] Database initialized at: db\n" + kBasicBanner + "> ");
    EXPECT_TRUE(std::filesystem::exists(dir.file("db")));

    run = runShell(d, {"database", "create", "db"}, "exit\n");
    EXPECT_EQ(run.exitCode, 1) << "creating over an existing file fails";
    EXPECT_TRUE(startsWith(run.err, "Error: ")) << run.err;
    EXPECT_EQ(run.out, "");

    run = runShell(d, {"database", "open", "db"}, "exit\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, kBasicBanner + "> ");

    // A directory passes as an existing path but cannot be read as a script, which leads to a
    // different message from the one for a missing file.
    std::filesystem::create_directory(dir.file("adir"));
    run = runShell(d, {"database", "exec", "db", "adir"});
    EXPECT_EQ(run.exitCode, 1) << "a script that cannot be read is a failure";
    EXPECT_EQ(run.err, "Error: Could not read file adir\n");

    // The file exists but holds 300 letters instead of a database, while the script beside it is
    // valid, so the failure can come only from opening the database.
    writeFile(dir.file("garbage"), std::string(300, 'x'));
    writeFile(dir.file("s.cypher"), "help;\n");
    run = runShell(d, {"database", "exec", "garbage", "s.cypher"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(startsWith(run.err, "Execution Error: ")) << run.err;
}

// The shell is another process: the owner's lock, not anything in memory,
// must keep it out.
TEST(CommandLine, AFileInUseElsewhereExitsWithOneAndNamesIt) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_EQ(runShell(d, {"database", "create", "db"}, "exit\n").exitCode, 0);
    writeFile(dir.file("s.cypher"), "CREATE (:A);\n");
    const std::string inUse = "Database file is in use by another process or handle: db";
    {
        // Holds the file open in the test process for the length of this block. Its destructor at
        // the closing brace must release the file, or the last run below would be refused too.
        qav::Database owner(dir.file("db"));
        owner.open();
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"database", "open", "db"}, {"database", "exec", "db", "s.cypher"}}) {
            const auto run = runShell(d, args, "exit\n");
            EXPECT_EQ(run.exitCode, 1) << args[1];
            EXPECT_NE(run.err.find(inUse), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "") << args[1];
        }
    }
    // The same command that was refused now succeeds, which shows that the refusal came from the
    // owner and not from the file or the script.
    const auto run = runShell(d, {"database", "exec", "db", "s.cypher"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(CommandLine, OpenWithCreateIfMissingMakesTheFile) {
    // Each spelling of the flag gets a fresh directory; in a shared one the second would find the
    // file made by the first and prove nothing. The empty input also shows that end of input
    // closes the shell with 0.
    for (const char* flag : {"-c", "--create-if-missing"}) {
        graph::test::TempDir dir;
        const auto run = runShell(dir.path().string(), {"database", "open", "db", flag}, "");
        EXPECT_EQ(run.exitCode, 0) << flag << run.err;
        EXPECT_EQ(run.out, kBasicBanner + "> ") << flag;
        EXPECT_TRUE(std::filesystem::exists(dir.file("db"))) << flag;
    }
}

// Input is not echoed, so the prompts run together in the output: "> " is printed when nothing is
// pending and "     -> " while a statement is unfinished. For "BEGIN\nexit\n" that gives one of
// each, and exit then drops the statement. An empty line or the end of input runs what is pending,
// as a semicolon does.
TEST(Repl, PipedInputGathersStatementsAndRunsShellCommands) {
    graph::test::TempDir dir;
    struct Case {
        const char* name;
        std::string input;
        int exitCode;
        std::string out;  // after the banner
        std::string err;
    };
    // Three refusals in one row of the table give this text three times, since a refused statement
    // does not stop the ones after it. It does turn the exit code into 1.
    const std::string refusal =
        "Error: The shell applies each statement as it runs; BEGIN, COMMIT and ROLLBACK are not available here.\n";
    const Case cases[] = {
        {"help with a semicolon", "help;\n", 0, "> " + kHelp + "> ", ""},
        {"help alone on its line", "help\n\n", 0, "> " + kHelp + "> > ", ""},
        {"empty lines with nothing pending do nothing", "\n\nexit\n", 0, "> > > ", ""},
        {"exit drops a pending statement", "BEGIN\nexit\n", 0, ">      -> ", ""},
        {"save", "save;\n", 0, "> Database flushed to disk.\n> ", ""},
        {"clear", "clear;\n", 0, "> \x1b[2J\x1b[H> ", ""},
        {"transaction statements are refused", "BEGIN;\ncommit;\n rollback\n\n", 1,
         "> > >      -> > ", refusal + refusal + refusal},
        {"debug goes to the debug handler without its semicolon", "debug help ;\n", 0, "> " + kDebugHelp + "> ", ""},
        {"debug alone on its line", "debug\n\n", 0, "> " + kDebugHelp + "> > ", ""},
        {"a last statement without semicolon still runs", "help;\nBEGIN", 1, "> " + kHelp + ">      -> ", refusal},
    };
    for (const auto& c : cases) {
        // All rows share one database file: -c creates it for the first row and merely opens it
        // for the others.
        const auto run = runShell(dir.path().string(), {"database", "open", "db", "-c"}, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(run.out, kBasicBanner + c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

// A script numbers its statements with "[stmt n]" headers, and comment lines are not counted. The
// last statement is marked "(Implicit EOF)" when no semicolon ends it. Only a line that begins
// with //, after blanks, is a comment; "help // trailing" keeps the text and so fails as a query.
TEST(Repl, ScriptRunsEveryStatementAndReportsFailureAtTheEnd) {
    graph::test::TempDir dir;
    struct Case {
        const char* name;
        std::string script;
        int exitCode;
        std::string out;  // after "Executing script: s.cypher\n"
        std::string errHas;
    };
    const Case cases[] = {
        {"comments, statements over lines and an implicit end", "// setup\n  help\n\nRETURN\n  2 AS two", 0,
         "[stmt 1]\n" + kHelp + "[stmt 2] (Implicit EOF)\n┌─────┐\n│ two │\n├─────┤\n│ 2   │\n└─────┘\n(1 row, T)\n",
         ""},
        {"comment lines only", "// one\n   // two\n", 0, "", ""},
        {"a failure does not stop the script", "BEGIN;\nhelp;\n", 1, "[stmt 1]\n[stmt 2]\n" + kHelp,
         "Error: The shell applies"},
        {"a comment after text stays in the statement", "help // trailing\n;\n", 1, "[stmt 1]\n",
         "Error: Syntax Error"},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("s.cypher"), c.script);
        const auto run = runShell(dir.path().string(), {"database", "exec", "db", "s.cypher"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << run.err;
        EXPECT_EQ(withoutTimes(run.out), "Executing script: s.cypher\n" + c.out) << c.name;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << c.name << run.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("db"))) << c.name;
    }
}

TEST(Repl, PipedStatementsPrintTablesAndKeepGoingAfterAnError) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    // The third statement lacks a parenthesis and prints nothing to standard output, so its prompt
    // is followed directly by the next one. The last statement has no semicolon: its two lines
    // leave two continuation prompts, and the end of input runs it, so no prompt follows its
    // table.
    auto run = runShell(d, {"database", "open", "db", "-c"},
                        "CREATE (:P {n:1});\nMATCH (p:P) RETURN p.n;\nMATCH (p RETURN p;\nMATCH (p:P)\nRETURN p\n");
    EXPECT_EQ(run.exitCode, 1) << "a failed statement makes piped input fail";
    EXPECT_EQ(withoutTimes(run.out), kBasicBanner +
                                         "> (0 rows, T)\n"
                                         "> ┌─────┐\n"
                                         "│ p.n │\n"
                                         "├─────┤\n"
                                         "│ 1   │\n"
                                         "└─────┘\n"
                                         "(1 row, T)\n"
                                         "> >      ->      -> ┌─────────────┐\n"
                                         "│ p           │\n"
                                         "├─────────────┤\n"
                                         "│ (:P {n: 1}) │\n"
                                         "└─────────────┘\n"
                                         "(1 row, T)\n");
    EXPECT_TRUE(startsWith(run.err, "Error: Syntax Error at line 1:")) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "no colour off a terminal";

    // The statements reached the file when the shell closed the database;
    // "exit;" is a statement, not the command.
    run = runShell(d, {"database", "open", "db"}, "MATCH (p:P) RETURN count(p) AS c;\nexit;\nRETURN 2 AS two;\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("│ c │\n├───┤\n│ 1 │\n"), std::string::npos) << run.out;
    // This result comes from the line after "exit;", so the session went on past it.
    EXPECT_NE(run.out.find("│ two │"), std::string::npos) << run.out;
    EXPECT_TRUE(startsWith(run.err, "Error: ")) << run.err;
}

TEST(Repl, FailedStatementLeavesNoPartOfItsWrites) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    // The second CREATE makes its node before its key breaks the constraint;
    // the UNWIND fails on its second row.
    auto run = runShell(d, {"database", "open", "db", "-c"},
                        "CREATE CONSTRAINT uid FOR (u:U) REQUIRE u.id IS UNIQUE;\n"
                        "CREATE (:U {id: 1});\n"
                        "CREATE (:U {id: 1});\n"
                        "UNWIND [2, 1] AS x CREATE (:U {id: x});\n"
                        "MATCH (u:U) RETURN count(u) AS c;\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("│ c │\n├───┤\n│ 1 │\n"), std::string::npos) << run.out;
    EXPECT_TRUE(startsWith(run.err, "Error: Constraint violation")) << run.err;

    // A new process reads the count from the file, so the undone writes must not have been stored
    // either.
    run = runShell(d, {"database", "open", "db"}, "MATCH (u:U) RETURN count(u) AS c;\n");
    EXPECT_NE(run.out.find("│ c │\n├───┤\n│ 1 │\n"), std::string::npos) << run.out;
}

TEST(Repl, ScriptChangesAreSavedWhenTheScriptEnds) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    writeFile(dir.file("s.cypher"), "CREATE (:Q {name: 'a'});\n// read it back\nMATCH (q:Q)\nRETURN q.name AS name");
    auto run = runShell(d, {"database", "exec", "db", "s.cypher"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(withoutTimes(run.out),
              "Executing script: s.cypher\n"
              "[stmt 1]\n"
              "(0 rows, T)\n"
              "[stmt 2] (Implicit EOF)\n"
              "┌──────┐\n"
              "│ name │\n"
              "├──────┤\n"
              "│ a    │\n"
              "└──────┘\n"
              "(1 row, T)\n");

    writeFile(dir.file("t.cypher"), "MATCH (q:Q) RETURN q;\n");
    // Runs in a second process, so the node can come only from what the first script saved in the
    // file.
    run = runShell(d, {"database", "exec", "db", "t.cypher"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("│ (:Q {name: a}) │"), std::string::npos) << run.out;
}

TEST(Repl, ACommandOnALineOfItsOwnRunsBetweenStatementsPipedOrInAScript) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    const std::string tableX = "┌───┐\n│ x │\n├───┤\n│ 1 │\n└───┘\n(1 row, T)\n";
    const std::string tableY = "┌───┐\n│ y │\n├───┤\n│ 2 │\n└───┘\n(1 row, T)\n";
    struct Case {
        std::string command;
        std::string out;
    };
    // The same command with and without a semicolon, and with blanks around it, must give the same
    // output.
    const Case cases[] = {
        {"save", "Database flushed to disk.\n"}, {"save;", "Database flushed to disk.\n"},
        {"help", kHelp},                          {"  clear  ", "\x1b[2J\x1b[H"},
        {"debug help", kDebugHelp},               {"debug", kDebugHelp},
        {"debug help;", kDebugHelp},
    };
    for (const Case& c : cases) {
        // Puts the command between two queries, so a command that swallowed a neighbouring line or
        // was swallowed by it would change one of the two tables.
        const std::string input = "RETURN 1 AS x;\n" + c.command + "\nRETURN 2 AS y;\n";
        auto run = runShell(d, {"database", "open", "db", "-c"}, input);
        EXPECT_EQ(run.exitCode, 0) << c.command << run.err;
        EXPECT_EQ(withoutTimes(run.out), kBasicBanner + "> " + tableX + "> " + c.out + "> " + tableY + "> ")
            << c.command;
        EXPECT_EQ(run.err, "") << c.command;

        writeFile(dir.file("s.cypher"), input);
        run = runShell(d, {"database", "exec", "db", "s.cypher"});
        EXPECT_EQ(run.exitCode, 0) << c.command << run.err;
        // In a script the command takes a number of its own, which makes the second query
        // statement 3.
        EXPECT_EQ(withoutTimes(run.out),
                  "Executing script: s.cypher\n[stmt 1]\n" + tableX + "[stmt 2]\n" + c.out + "[stmt 3]\n" + tableY)
            << c.command;
        EXPECT_EQ(run.err, "") << c.command;
    }

    // Inside a statement the words are the statement's; exit ends a script
    // as it ends piped input.
    auto run = runShell(d, {"database", "open", "db"}, "RETURN\nhelp;\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Error: Plan generation failed: Undefined variable: help\n");
    writeFile(dir.file("s.cypher"), "RETURN 1 AS x;\nexit\nRETURN 2 AS y;\n");
    run = runShell(d, {"database", "exec", "db", "s.cypher"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Nothing follows the first table: exit gets no header and the second RETURN is not run.
    EXPECT_EQ(withoutTimes(run.out), "Executing script: s.cypher\n[stmt 1]\n" + tableX);
}

// Plan lines must stay readable in full, whereas an ordinary cell is limited to 30 characters: the
// 36-character string keeps its first 27 and gains three dots. The plan line expected below has 43
// characters and would lose its end under that limit.
TEST(Repl, PlanRowsPrintWholeAndOtherCellsAreCut) {
    graph::test::TempDir dir;
    const std::string d = dir.path().string();
    auto run = runShell(d, {"database", "open", "db", "-c"},
                        "CREATE (:Person {name: 'Ann', age: 31}), (:Person {name: 'Bob', age: 25});\n"
                        "EXPLAIN MATCH (p:Person) WHERE p.age > 30 RETURN p.name;\n"
                        "PROFILE MATCH (p:Person) WHERE p.age > 30 RETURN 'abcdefghijklmnopqrstuvwxyz0123456789' AS s;\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("│ NodeScan(p:Person) [FullScan, (p.age > 30)] │"), std::string::npos) << run.out;
    // The query's own value keeps the cut under PROFILE.
    EXPECT_NE(run.out.find(" abcdefghijklmnopqrstuvwxyz0... "), std::string::npos) << run.out;
    // The first two checks could pass with the full value printed elsewhere as well, so this one
    // requires that it appears nowhere in the output.
    EXPECT_EQ(run.out.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << run.out;
}
