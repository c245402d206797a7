#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

    const size_t typed = shell.output().size();
    shell.send("\x03");  // Ctrl-C drops the line; the shell stays
    ASSERT_TRUE(shell.waitFor("\r\n" + kPrompt, typed)) << shell.output();
    shell.send("exit\r");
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
    const size_t typed = shell.output().size();
    shell.send("\x03");
    ASSERT_TRUE(shell.waitFor("\r\n" + kPrompt, typed)) << shell.output();
    shell.send("\x04");
    EXPECT_EQ(shell.wait(), 0);
}

TEST(TerminalSession, DumbTerminalReadsPlainLines) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80, "dumb");
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("he\t\n");
    // No completion: the tab stays in the line, which is no command.
    ASSERT_TRUE(shell.waitFor(kContinuation)) << shell.output();
    // Ctrl-C on the cooked terminal drops the statement being typed: the
    // next line starts a new one.
    shell.send("\x03");
    shell.send("RETURN 2 AS two;\n");
    ASSERT_TRUE(shell.waitFor("(1 row, ")) << shell.output();
    EXPECT_EQ(shell.output().find("Error: "), std::string::npos) << shell.output();
    shell.send("exit\n");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_EQ(shell.output().find("\x1b[0K"), std::string::npos) << "no line is redrawn";
    EXPECT_TRUE(shell.settingsRestored());
}

// Ctrl-C at the prompt drops the line or the statement being typed and
// shows a new prompt; the shell stays.
TEST(TerminalSession, CtrlCAtThePromptDropsWhatIsTyped) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 80);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("RETURN 1 AS one");
    ASSERT_TRUE(shell.waitFor(kPrompt + "RETURN 1 AS one\x1b[0K")) << shell.output();
    size_t mark = shell.output().size();
    shell.send("\x03");
    ASSERT_TRUE(shell.waitFor("\r\n" + kPrompt, mark)) << shell.output();

    shell.send("RETURN 5\r");
    ASSERT_TRUE(shell.waitFor(kContinuation)) << shell.output();
    mark = shell.output().size();
    shell.send("\x03");
    ASSERT_TRUE(shell.waitFor("\r\n" + kPrompt, mark)) << shell.output();

    mark = shell.output().size();
    shell.send("RETURN 2 AS two;\r");
    ASSERT_TRUE(shell.waitFor("(1 row, ", mark)) << shell.output();
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("(1 row, ", mark)));
    const std::string& out = shell.output();
    EXPECT_EQ(out.find(" one "), std::string::npos) << out;
    EXPECT_EQ(out.find("Error: "), std::string::npos) << "nothing of the dropped lines ran: " << out;
    EXPECT_NE(out.find(" two ", mark), std::string::npos) << out;
    shell.send("\x04");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(shell.settingsRestored());
}

// Ctrl-C while a statement runs reaches the shell as a signal, since the
// terminal is cooked then: the statement stops, its writes are rolled back,
// and the prompt comes back for the next statement.
TEST(TerminalSession, CtrlCDuringAStatementCancelsItAndThePromptComesBack) {
    graph::test::TempDir dir;
    PtyShell shell(dir.path().string(), {"database", "open", "db", "-c"}, 200);
    ASSERT_TRUE(shell.waitFor(kPrompt));
    shell.send("CREATE (:Kept);\r");
    ASSERT_TRUE(shell.waitFor("(0 rows, ")) << shell.output();
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("(0 rows, ")));
    size_t mark = shell.output().size();
    // Ten billion rows: it would run until its time limit.
    shell.send("UNWIND range(1, 100000) AS x UNWIND range(1, 100000) AS y CREATE (:Gone);\r");
    ASSERT_TRUE(shell.waitFor("(:Gone);\x1b[0K", mark)) << shell.output();
    ASSERT_TRUE(shell.waitForCookedTerminal());  // the editor is done: the statement runs
    // Past the planning: a request is for the statement already running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell.send("\x03");
    ASSERT_TRUE(shell.waitFor("Error: Statement cancelled.", mark)) << shell.output();
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("Error: Statement cancelled.", mark))) << shell.output();

    mark = shell.output().size();
    shell.send("MATCH (n) RETURN count(n) AS nodes;\r");
    ASSERT_TRUE(shell.waitFor("(1 row, ", mark)) << shell.output();
    EXPECT_NE(shell.output().find(" 1     ", mark), std::string::npos) << "only the kept node: " << shell.output();
    ASSERT_TRUE(shell.waitFor(kPrompt, shell.output().find("(1 row, ", mark)));
    shell.send("exit\r");
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(shell.settingsRestored());
}
