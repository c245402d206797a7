/*
 * Tests the line editor, its history and the session that joins them, with a scripted terminal in
 * place of a real one. Keys are either queued on the terminal and used up by readLine, which runs
 * a line to its end, or passed straight to handleKey, which lets a test look at the buffer after
 * each key. Keys still queued when a line ends serve the next readLine. The terminal records its
 * output, bells and screen clears, so redraws can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scripted_terminal.hpp"
#include "shell/typist/editor.hpp"
#include "shell/typist/history.hpp"
#include "shell/typist/session.hpp"
#include "support/temp_dir.hpp"

using graph::test::ScriptedTerminal;
using typist::core::History;
using typist::frontend::Editor;
using typist::io::KeyType;

namespace {

// The editor is built from terminal and history, so both must stay declared before it. They are
// shared, which lets a test queue keys and add entries after the editor has been made.
struct EditorFixture {
    std::shared_ptr<ScriptedTerminal> terminal = std::make_shared<ScriptedTerminal>();
    std::shared_ptr<History> history = std::make_shared<History>(100);
    Editor editor{terminal, history};

    std::optional<std::string> read() { return editor.readLine("> "); }
};

}  // namespace

TEST(Editor, EnterReturnsTheEditedLineAndLeavesRawMode) {
    EditorFixture f;
    // The text goes from "RETURN 2" to "RETURN " and "RETURN 1"; Ctrl-A moves to the front, 'x'
    // makes it "xRETURN 1" with the cursor on 'R', and Delete removes that 'R'.
    f.terminal->type("RETURN 2");
    f.terminal->press(KeyType::Backspace);
    f.terminal->type("1");
    f.terminal->press(KeyType::CtrlA);
    f.terminal->type("x");
    f.terminal->press(KeyType::Delete);
    f.terminal->press(KeyType::Enter);
    EXPECT_EQ(f.read(), "xETURN 1");
    EXPECT_FALSE(f.terminal->rawMode);
    // The line break must be the very last output, so that whatever is printed next starts on a
    // row of its own.
    EXPECT_EQ(f.terminal->output.rfind("\r\n"), f.terminal->output.size() - 2);
    // With a start position of 0, rfind can match only at the front, which makes this a prefix
    // test.
    EXPECT_EQ(f.terminal->output.rfind("> ", 0), 0u) << "the prompt comes first";
}

// Only Ctrl-C reports the line as interrupted, so that the caller drops it
// and asks again where the others end the input.
TEST(Editor, CtrlCCtrlDAndEndOfInputEndTheLine) {
    // The typed text is queued first, then the keys. A result of nullopt means that no line was
    // returned, while an empty string is a line that was entered empty.
    struct Case {
        const char* name;
        std::string typed;
        std::vector<KeyType> keys;
        std::optional<std::string> result;
        bool interrupted;
    };
    const Case cases[] = {
        {"ctrl-c drops the line", "abc", {KeyType::CtrlC}, std::nullopt, true},
        {"ctrl-d on an empty line", "", {KeyType::CtrlD}, std::nullopt, false},
        {"end of input drops the line", "abc", {KeyType::EndOfInput}, std::nullopt, false},
        {"no keys at all", "", {}, std::nullopt, false},
        {"no-key events are skipped", "", {KeyType::None, KeyType::None, KeyType::Enter}, std::string(), false},
    };
    for (const auto& c : cases) {
        EditorFixture f;
        f.terminal->type(c.typed);
        for (auto k : c.keys) f.terminal->press(k);
        EXPECT_EQ(f.read(), c.result) << c.name;
        EXPECT_EQ(f.editor.interrupted(), c.interrupted) << c.name;
        EXPECT_FALSE(f.terminal->rawMode) << c.name;
    }
    EditorFixture again;
    again.terminal->press(KeyType::CtrlC);
    again.terminal->type("x");
    again.terminal->press(KeyType::Enter);
    EXPECT_EQ(again.read(), std::nullopt);
    EXPECT_EQ(again.read(), "x");
    EXPECT_FALSE(again.editor.interrupted()) << "the next line starts afresh";

    EditorFixture f;
    // With text in the buffer Ctrl-D edits instead of ending the input, so Enter is still needed
    // to finish the line.
    f.terminal->type("abc");
    f.terminal->press(KeyType::Home);
    f.terminal->press(KeyType::CtrlD);
    f.terminal->press(KeyType::Enter);
    EXPECT_EQ(f.read(), "bc") << "ctrl-d deletes under the cursor on a non-empty line";
}

TEST(Editor, ArrowsBrowseHistoryAndComeBackToTheTypedLine) {
    EditorFixture f;
    for (const char* e : {"a", "b", "c"}) f.history->add(e);
    struct Step {
        KeyType key;
        std::string shown;
    };
    // Each step starts from where the one before it left off. Browsing stops at both ends: the
    // third Down still shows the typed "new", and the fourth Ctrl-P still shows the oldest entry,
    // "a".
    const std::vector<Step> steps = {
        {KeyType::ArrowUp, "c"},   {KeyType::ArrowUp, "b"},   {KeyType::ArrowDown, "c"},
        {KeyType::ArrowDown, "new"}, {KeyType::ArrowDown, "new"}, {KeyType::CtrlP, "c"},
        {KeyType::CtrlP, "b"},     {KeyType::CtrlP, "a"},     {KeyType::CtrlP, "a"},
        {KeyType::CtrlN, "b"},
    };
    for (char c : std::string("new")) f.editor.handleKey({KeyType::Character, c}, "> ");
    for (const auto& s : steps) {
        f.editor.handleKey({s.key, 0}, "> ");
        EXPECT_EQ(f.editor.getLineBuffer().getBuffer(), s.shown);
        // A recalled line puts the cursor at its end, ready for more typing.
        EXPECT_EQ(f.editor.getLineBuffer().getCursorPosition(), s.shown.size());
    }
    EXPECT_EQ(f.history->getEntries(), (std::vector<std::string>{"a", "b", "c"})) << "editing never changes history";

    EditorFixture empty;
    empty.terminal->type("x");
    empty.terminal->press(KeyType::ArrowUp);
    empty.terminal->press(KeyType::Enter);
    EXPECT_EQ(empty.read(), "x");
}

TEST(Editor, RecalledEntryIsReturnedAndTheNextLineStartsFresh) {
    EditorFixture f;
    f.history->add("MATCH (n) RETURN n;");
    f.terminal->press(KeyType::ArrowUp);
    f.terminal->press(KeyType::Enter);
    // A browsing position left over from the first line would let Down replace the typed "x".
    f.terminal->type("x");
    f.terminal->press(KeyType::ArrowDown);
    f.terminal->press(KeyType::Enter);
    EXPECT_EQ(f.read(), "MATCH (n) RETURN n;");
    EXPECT_EQ(f.read(), "x");
}

TEST(Editor, TabCyclesThroughCandidatesAndBackToTheOriginal) {
    EditorFixture f;
    // The callback gets the whole line and appends whole replacement lines. For any text other
    // than "S" and "on" it leaves the list empty.
    f.editor.setCompletionCallback([](const std::string& line, std::vector<std::string>& out) {
        if (line == "S") out.insert(out.end(), {"SELECT", "SET"});
        if (line == "on") out.push_back("only");
    });
    const auto shown = [&] { return f.editor.getLineBuffer().getBuffer(); };
    const auto key = [&](KeyType t, char ch = 0) { f.editor.handleKey({t, ch}, "> "); };

    key(KeyType::Character, 'S');
    // The original counts as a stop after the last candidate, so two candidates make a round of
    // three and the fourth Tab shows SELECT again.
    const std::vector<std::string> cycle = {"SELECT", "SET", "S", "SELECT"};
    for (size_t i = 0; i < cycle.size(); ++i) {
        key(KeyType::Tab);
        EXPECT_EQ(shown(), cycle[i]) << i;
    }
    key(KeyType::Escape);
    EXPECT_EQ(shown(), "S") << "escape restores the original";
    // Two Tabs from "S" reach SET, and 'x' ends the cycle there. The next Tab therefore asks the
    // callback about "SETx", finds nothing and rings the bell.
    key(KeyType::Tab);
    key(KeyType::Tab);
    key(KeyType::Character, 'x');
    EXPECT_EQ(shown(), "SETx") << "typing keeps the shown candidate";
    key(KeyType::Tab);
    EXPECT_EQ(shown(), "SETx");
    EXPECT_EQ(f.terminal->beeps, 1) << "no candidate rings the bell";

    key(KeyType::CtrlU);
    for (char c : std::string("on")) key(KeyType::Character, c);
    key(KeyType::Tab);
    EXPECT_EQ(shown(), "only") << "a single candidate is taken at once";
    // Taking the only candidate leaves no cycle behind, so this Tab asks about "only" itself and
    // rings the second bell.
    key(KeyType::Tab);
    EXPECT_EQ(shown(), "only");
    EXPECT_EQ(f.terminal->beeps, 2);

    EditorFixture bare;
    bare.editor.handleKey({KeyType::Character, 'S'}, "> ");
    bare.editor.handleKey({KeyType::Tab, 0}, "> ");
    EXPECT_EQ(bare.editor.getLineBuffer().getBuffer(), "S");
    EXPECT_EQ(bare.terminal->beeps, 1) << "no callback rings the bell";
}

TEST(Editor, CtrlDDuringACompletionCycleKeepsTheCycle) {
    EditorFixture f;
    f.editor.setCompletionCallback([](const std::string&, std::vector<std::string>& out) {
        out.insert(out.end(), {"ab", "ac"});
    });
    f.terminal->type("a");
    f.terminal->press(KeyType::Tab);      // ab
    f.terminal->press(KeyType::CtrlA);    // leaves the cycle
    f.terminal->press(KeyType::CtrlD);    // deletes 'a'
    f.terminal->press(KeyType::Enter);
    EXPECT_EQ(f.read(), "b");

    EditorFixture g;
    g.editor.setCompletionCallback([](const std::string&, std::vector<std::string>& out) {
        out.insert(out.end(), {"ab", "ac"});
    });
    // Ctrl-D at the end of a non-empty line neither deletes nor ends the input. Had it ended the
    // cycle, the second Tab would start over and show "ab", since this callback answers the same
    // for every line.
    g.terminal->type("a");
    g.terminal->press(KeyType::Tab);      // ab, cursor at end
    g.terminal->press(KeyType::CtrlD);    // nothing under the cursor; cycle stays
    g.terminal->press(KeyType::Tab);      // ac
    g.terminal->press(KeyType::Enter);
    EXPECT_EQ(g.read(), "ac");
}

TEST(Editor, RefreshScrollsALongLineToKeepTheCursorInView) {
    EditorFixture f;
    f.terminal->columns = 20;
    std::string line;
    // Neighbouring columns hold different letters, so a window that is off by one column shows in
    // the comparison.
    for (int i = 0; i < 40; ++i) line.push_back(static_cast<char>('a' + i % 26));
    for (char c : line) f.editor.handleKey({KeyType::Character, c}, "");
    for (int i = 0; i < 10; ++i) f.editor.handleKey({KeyType::ArrowLeft, 0}, "");
    ASSERT_EQ(f.editor.getLineBuffer().getCursorColumn(), 30u);

    f.terminal->output.clear();
    // A redraw returns to the left edge, writes the prompt and the visible part, erases the rest
    // of the row with ESC[0K, returns once more and moves right to the cursor with ESC[nC.
    f.editor.refreshLine("db> ");
    // Columns 15..30 of the line fill the 16 columns beside the prompt; the
    // cursor sits 4 + 30 - 15 = 19 columns from the left edge.
    EXPECT_EQ(f.terminal->output, "\rdb> " + line.substr(15, 16) + "\x1b[0K\r\x1b[19C");

    f.terminal->output.clear();
    f.editor.handleKey({KeyType::Home, 0}, "");
    // With the cursor at column 0 the window goes back to columns 0..15, and the cursor sits right
    // behind the 4 columns of the prompt.
    f.editor.refreshLine("db> ");
    EXPECT_EQ(f.terminal->output, "\rdb> " + line.substr(0, 16) + "\x1b[0K\r\x1b[4C");
}

TEST(Editor, RefreshMeasuresAColouredPromptWithoutItsEscapes) {
    EditorFixture f;
    f.terminal->columns = 10;
    const std::string prompt = "\x1b[38;5;105;1m>\x1b[0m ";
    for (char c : std::string("abcdefghijkl")) f.editor.handleKey({KeyType::Character, c}, prompt);
    f.terminal->output.clear();
    // The scroll is 12 - 8 + 1 = 5, because the cursor behind the last letter needs a column of
    // its own. The seven letters from 'f' on are shown, and the cursor lands on 2 + 12 - 5 = 9.
    f.editor.refreshLine(prompt);
    // 8 columns beside the 2-column prompt; the cursor at column 12 scrolls by 5.
    EXPECT_EQ(f.terminal->output, "\r" + prompt + "fghijkl\x1b[0K\r\x1b[9C");
}

TEST(Editor, RefreshNeverSplitsAWideCharacterAtTheRightEdge) {
    EditorFixture f;
    f.terminal->columns = 5;  // 3 columns beside the prompt
    f.editor.handleKey({KeyType::Character, 'a'}, "");
    // Two characters of three UTF-8 bytes and two columns each, fed one byte at a time. The 'a'
    // and the first of them fill the 3 columns, so the second is left out whole.
    for (char c : std::string("\xE6\x97\xA5\xE6\x9C\xAC")) f.editor.handleKey({KeyType::Character, c}, "");
    f.editor.handleKey({KeyType::Home, 0}, "");
    f.terminal->output.clear();
    f.editor.refreshLine("> ");
    EXPECT_EQ(f.terminal->output, "\r> a\xE6\x97\xA5\x1b[0K\r\x1b[2C");
}

TEST(Editor, CtrlLClearsTheScreen) {
    EditorFixture f;
    f.terminal->press(KeyType::CtrlL);
    f.terminal->press(KeyType::Enter);
    f.read();
    EXPECT_EQ(f.terminal->clears, 1);
}

TEST(History, AddDropsEmptyLinesAndConsecutiveRepeats) {
    // Only a repeat of the newest entry is dropped: a, a, b, a keeps a, b, a. With a maximum of 2
    // the oldest goes as well, which leaves b, a, and a maximum of 0 keeps nothing.
    struct Case {
        size_t max;
        std::vector<std::string> added;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {100, {"a", "a", "b", "a"}, {"a", "b", "a"}},
        {2, {"a", "a", "b", "a"}, {"b", "a"}},
        {100, {"", "x", ""}, {"x"}},
        {0, {"a", "b"}, {}},
    };
    for (const auto& c : cases) {
        History h(c.max);
        for (const auto& l : c.added) h.add(l);
        EXPECT_EQ(h.getEntries(), c.kept);
    }
    History h(10);
    for (const char* l : {"a", "b", "c"}) h.add(l);
    // Lowering the maximum trims at once, from the oldest entry on.
    h.setMaxSize(1);
    EXPECT_EQ(h.getEntries(), std::vector<std::string>{"c"});
    EXPECT_EQ(h.getMaxSize(), 1u);
}

TEST(History, FileRoundTripsAndLoadKeepsEntriesWhenTheFileIsMissing) {
    graph::test::TempDir dir;
    History h(10);
    for (const char* l : {"MATCH (n)", "RETURN 1;"}) h.add(l);
    ASSERT_TRUE(h.save(dir.file("hist")));
    {
        std::ifstream in(dir.file("hist"));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all, "MATCH (n)\nRETURN 1;\n");
    }
    History back(10);
    ASSERT_TRUE(back.load(dir.file("hist")));
    EXPECT_EQ(back.getEntries(), h.getEntries());

    {
        std::ofstream out(dir.file("repeats"));
        // Loading skips the empty line but, unlike add(), keeps the repeated x. With room for two
        // entries the newest, y and z, remain.
        out << "x\n\nx\ny\nz\n";
    }
    History small(2);
    ASSERT_TRUE(small.load(dir.file("repeats")));
    EXPECT_EQ(small.getEntries(), (std::vector<std::string>{"y", "z"}));
    History two(10);
    ASSERT_TRUE(two.load(dir.file("repeats")));
    EXPECT_EQ(two.getEntries(), (std::vector<std::string>{"x", "x", "y", "z"}));

    EXPECT_FALSE(back.load(dir.file("missing")));
    EXPECT_EQ(back.getEntries().size(), 2u);
    // save() creates no missing folders; it reports the failure by its result.
    EXPECT_FALSE(h.save(dir.file("no/such/dir/hist")));
}

TEST(Session, ReadsThroughItsEditorAndKeepsHistoryOnlyWhenAsked) {
    auto terminal = std::make_shared<ScriptedTerminal>();
    typist::Session session(terminal, 100);
    // The callback offers exactly one candidate, the line with "!" added, so a single Tab turns
    // "hi" into "hi!".
    session.setCompletionCallback([](const std::string& line, std::vector<std::string>& out) { out.push_back(line + "!"); });
    terminal->type("hi");
    terminal->press(KeyType::Tab);
    terminal->press(KeyType::Enter);
    terminal->press(KeyType::ArrowUp);
    terminal->press(KeyType::Enter);
    EXPECT_EQ(session.readLine("> "), "hi!");
    EXPECT_EQ(session.readLine("> "), "") << "nothing was added to the history";
    session.addHistory("kept");
    terminal->press(KeyType::ArrowUp);
    terminal->press(KeyType::Enter);
    EXPECT_EQ(session.readLine("> "), "kept");
    // Had "kept" survived the clearing, Up would bring it back and the last line would not be
    // empty.
    session.clearHistory();
    terminal->press(KeyType::ArrowUp);
    terminal->press(KeyType::Enter);
    EXPECT_EQ(session.readLine("> "), "");
}
