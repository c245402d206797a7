#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "shell_process.hpp"
#include "support/temp_dir.hpp"

using graph::test::PtyShell;

namespace {

const std::string kPrompt = "\x1b[38;5;105;1m>\x1b[0m ";
const std::string kContinuation = "\x1b[38;5;105;1m     \xC2\xB7\xC2\xB7\xC2\xB7\x1b[0m ";
const std::string kUp = "\x1b[A";

// The text after the last prompt drawn, up to the erase-to-end sequence:
// what the line editor shows right now.
std::string shownLine(const std::string& output) {
    const size_t start = output.rfind("\r" + kPrompt);
    if (start == std::string::npos) return {};
    const size_t from = start + 1 + kPrompt.size();
    return output.substr(from, output.find("\x1b[0K", from) - from);
}

}  // namespace

TEST(TerminalSession, EditsRecallsAndCompletesOnARealTerminal) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80);
    ASSERT_TRUE(shell.waitFor("\x1b[38;5;105;1m Graph Database\x1b[0m v0.1.24\r\n")) << shell.output();
    ASSERT_TRUE(shell.waitFor(kPrompt));

    // A statement over two lines: continuation prompt, then both lines
    // echoed dimmed after the » sign.
    shell.send("RETURN\r");
    ASSERT_TRUE(shell.waitFor(kContinuation)) << shell.output();
    shell.send("BEGIN;\r");
    ASSERT_TRUE(shell.waitFor("\x1b[90m  \xC2\xBB RETURN\x1b[0m\r\n\x1b[90m  \xC2\xBB BEGIN;\x1b[0m\r\n")) << shell.output();
    ASSERT_TRUE(shell.waitFor("Error: ")) << shell.output();

    // Up recalls the joined statement as one history entry.
    const size_t mark = shell.output().size();
    shell.send(kUp);
    ASSERT_TRUE(shell.waitFor("RETURN\nBEGIN;\x1b[0K"));
    EXPECT_GT(shell.output().rfind("RETURN\nBEGIN;"), mark);
    shell.send("\x15");  // Ctrl-U empties the line

    shell.send("mat\t");
    ASSERT_TRUE(shell.waitFor(kPrompt + "MATCH\x1b[0K")) << shell.output();
    shell.send("\x15" "help\r");
    ASSERT_TRUE(shell.waitFor("Show this help message")) << shell.output();

    // F5 leaves no "~" behind.
    shell.send("a\x1b[15~b");
    ASSERT_TRUE(shell.waitFor(kPrompt + "ab\x1b[0K")) << shell.output();
    EXPECT_EQ(shownLine(shell.output()), "ab");

    shell.send("\x03");  // Ctrl-C leaves the shell
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(shell.settingsRestored());
}

TEST(TerminalSession, TwoLineStatementIsEchoedAndPrintedAsATable) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("CREATE (:P {n: 1});\r");
    ASSERT_TRUE(shell.waitFor("(0 rows, ")) << shell.output();
    shell.send("MATCH (p:P)\r");
    ASSERT_TRUE(shell.waitFor(kContinuation)) << shell.output();
    shell.send("RETURN p.n;\r");
    ASSERT_TRUE(shell.waitFor("(1 row, ")) << shell.output();
    const std::string& out = shell.output();
    EXPECT_NE(out.find("\x1b[90m  \xC2\xBB MATCH (p:P)\x1b[0m\r\n\x1b[90m  \xC2\xBB RETURN p.n;\x1b[0m\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("\x1b[1;37m p.n \x1b[0m"), std::string::npos) << "headers in bold white";
    EXPECT_NE(out.find(" 1   \x1b[90m\xE2\x94\x82\x1b[0m"), std::string::npos) << out;

    // Keys typed while a statement runs are kept for the next line.
    shell.send("RETURN 7 AS seven;\rRETURN 8 AS eight;\r");
    ASSERT_TRUE(shell.waitFor(" eight ")) << shell.output();
    EXPECT_NE(shell.output().find(" seven "), std::string::npos);
    // Ctrl-D only once the editor is back in raw mode: on the cooked terminal
    // between two lines the line discipline would take it as its own end of file.
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find(" eight "))) << shell.output();
    shell.send("\x04");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(shell.settingsRestored());
}

TEST(TerminalSession, ADebugCommandTypedAloneRunsAtOnce) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("debug help\r");
    ASSERT_TRUE(shell.waitFor("Debug Commands:")) << shell.output();
    const size_t help = shell.output().find("Debug Commands:");
    shell.send("RETURN 5 AS five;\r");
    ASSERT_TRUE(shell.waitFor("(1 row, ", help)) << shell.output();
    EXPECT_EQ(shell.output().find(kContinuation), std::string::npos) << "nothing waited for a semicolon";
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("(1 row, ")));
    shell.send("\x04");
    EXPECT_EQ(shell.wait(), 0);
}

TEST(TerminalSession, CtrlDOnAnEmptyLineLeavesWithTheTerminalRestored) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("x\x01\x04");  // x, Home, Ctrl-D deletes the x
    ASSERT_TRUE(shell.waitFor("\r" + kPrompt + "\x1b[0K\r\x1b[2C")) << shell.output();
    shell.send("\x04");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(shell.settingsRestored());
}

TEST(TerminalSession, NarrowWindowScrollsTheLineSideways) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 20);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("RETURN 'abcdefghijklmnopqrstuvwxyz'");
    // 18 columns beside the 2-column prompt; the cursor at column 35 keeps
    // the last 17 characters in view and sits in the last column.
    ASSERT_TRUE(shell.waitFor(kPrompt + "klmnopqrstuvwxyz'\x1b[0K\r\x1b[19C")) << shell.output();
    shell.send("\x01");
    ASSERT_TRUE(shell.waitFor(kPrompt + "RETURN 'abcdefghij\x1b[0K\r\x1b[2C")) << shell.output();
    shell.send("\x03");
    EXPECT_EQ(shell.wait(), 0);
}

TEST(TerminalSession, DumbTerminalReadsPlainLines) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80, "dumb");
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("he\t\n");
    // No completion: the tab stays in the line, which is no command.
    ASSERT_TRUE(shell.waitFor(kContinuation)) << shell.output();
    shell.send("exit\n");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_EQ(shell.output().find("\x1b[0K"), std::string::npos) << "no line is redrawn";
    EXPECT_TRUE(shell.settingsRestored());
}

// Ctrl-C while a statement runs reaches the shell as a signal, since the
// terminal is cooked then. One press lets the statement finish and leaves
// with the usual close, so earlier changes are kept; a second quits at once.
TEST(TerminalSession, CtrlCDuringAStatementLeavesOnceItEndsAndKeepsTheChanges) {
    struct Case {
        const char* statement;
        int presses;
        int exitCode;
    };
    const Case cases[] = {
        {"UNWIND range(1, 1500) AS x UNWIND range(1, 1500) AS y RETURN count(*) AS c;\r", 1, 0},
        // Would run for days: only the second press ends it.
        {"UNWIND range(1, 9000000) AS x UNWIND range(1, 9000000) AS y RETURN count(*) AS c;\r", 2, 128 + SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presses);
        graph::test::TempDir dir;
        PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 200);
        ASSERT_TRUE(shell.waitFor(kPrompt));
        shell.send("CREATE (:Kept);\r");
        ASSERT_TRUE(shell.waitFor("(0 rows, ")) << shell.output();
        ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("(0 rows, ")));
        const size_t mark = shell.output().size();
        shell.send(c.statement);
        ASSERT_TRUE(shell.waitFor("AS c;\x1b[0K", mark)) << shell.output();
        ASSERT_TRUE(shell.waitFor("\r\n", shell.output().find("AS c;\x1b[0K", mark))) << shell.output();
        ASSERT_TRUE(shell.waitForCookedTerminal());  // the editor is done: the statement runs
        shell.send("\x03");
        ASSERT_TRUE(shell.waitFor("Interrupted: the shell leaves once the running statement or line ends", mark))
            << shell.output();
        if (c.presses == 2) shell.send("\x03");
        EXPECT_EQ(shell.wait(60), c.exitCode) << shell.output();  // slow under the sanitizers
        EXPECT_TRUE(shell.settingsRestored());
        if (c.presses == 1) {
            EXPECT_NE(shell.output().find(" 2250000 ", mark), std::string::npos) << "the statement ran to its end";
            const auto reopened = graph::test::runShell(dir.path().string(), {"database", "open", "db"},
                                                        "MATCH (k:Kept) RETURN count(k) AS kept;\n");
            EXPECT_NE(reopened.out.find(" 1    "), std::string::npos) << reopened.out << reopened.err;
        }
    }
}
