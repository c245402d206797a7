/*
 * Checks the progress line of an import at three levels: the text alone, the drawing over time,
 * and the shell program run both piped and on a pseudo-terminal. The drawing tests replace the
 * clock with a variable they advance, so rates and redraw moments are exact and no test sleeps for
 * them. The last test runs in real time and so matches only the parts of the line that do not
 * depend on speed.
 */
#include "shell/import/import_progress.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_process.hpp"
#include "support/temp_dir.hpp"

namespace graph::cli {
namespace {

using Clock = ImportProgress::Clock;

// A progress line on a clock the test moves.
struct ClockedProgress {
    std::ostringstream out;
    Clock::time_point now{};
    uint64_t bytes = 0;
    // Declared last because it refers to out and now. The clock captures this, so the struct has
    // to stay where it was built.
    ImportProgress progress{out, true, [this] { return now; }};

    void rows(int count) {
        for (int i = 0; i < count; ++i) progress.row();
    }
    void later(int milliseconds) { now += std::chrono::milliseconds(milliseconds); }
    // Empties the stream as it reads it, so each expectation sees only what was written since the
    // one before.
    std::string taken() {
        std::string text = out.str();
        out.str("");
        return text;
    }
};

TEST(ImportProgress, LineTextShowsRowsRateAndShareWhereKnown) {
    // The rate is cut, not rounded: 1,234,567 rows in 2 seconds give 617,283.
    const struct {
        uint64_t rows;
        double seconds;
        uint64_t bytes, total;
        std::string text;
    } cases[] = {
        {1234567, 2.0, 50, 200, "    1,234,567 rows, 617,283 rows/s, 25% read"},
        {1, 0.5, 0, 0, "    1 row, 2 rows/s"},                 // a pipe: no size, no share
        {999, 0.0, 10, 10, "    999 rows, 100% read"},         // no time yet: no rate
        {0, 1.0, 0, 1000, "    0 rows, 0 rows/s, 0% read"},
        {1000, 1.0, 1500, 1000, "    1,000 rows, 1,000 rows/s, 100% read"},  // never beyond the whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImportProgress::lineText(c.rows, c.seconds, c.bytes, c.total), c.text);
    }
}

// Redrawn in place about once a second, left with the file's final
// figures, and cleared for a warning.
TEST(ImportProgress, RedrawsOnceASecondAndEndsWithTheWholeFile) {
    ClockedProgress p;
    p.progress.beginFile(1000, [&p] { return p.bytes; });
    p.bytes = 100;
    p.later(900);
    p.rows(4096);
    EXPECT_EQ(p.taken(), "");  // not a second yet
    p.later(200);
    p.bytes = 250;
    // At 1.1 seconds 5,120 rows make 4,654 a second. The line says 5,120 and not 4,097, so the
    // first row after the second has passed does not draw at once; the batches here are multiples
    // of 1024 to land on a draw.
    p.rows(1024);
    EXPECT_EQ(p.taken(), "\r    5,120 rows, 4,654 rows/s, 25% read\x1b[K");
    p.rows(1024);
    EXPECT_EQ(p.taken(), "");  // drawn a moment ago

    p.progress.interrupt();
    EXPECT_EQ(p.taken(), "\r\x1b[K");
    p.progress.interrupt();
    EXPECT_EQ(p.taken(), "");  // nothing on the line
    // The clock has not moved since the last draw. The line returns anyway because interrupt()
    // cleared it, and waiting out the second would leave it blank.
    p.rows(1024);
    EXPECT_EQ(p.taken(), "\r    7,168 rows, 6,516 rows/s, 25% read\x1b[K");  // back after the warning

    p.later(900);
    p.rows(3);
    // The final line reads 100% although the byte callback still says 250 of 1000. The time is now
    // 2.0 seconds, so 7,171 rows give 3,585 a second. The newline leaves the line standing, and so
    // the interrupt() that follows has nothing to clear.
    p.progress.endFile();
    EXPECT_EQ(p.taken(), "\r    7,171 rows, 3,585 rows/s, 100% read\x1b[K\n");
    p.progress.interrupt();
    p.progress.announce("Writing the database...");
    EXPECT_EQ(p.taken(), "Writing the database...\n");
}

TEST(ImportProgress, OffTheTerminalNothingIsWritten) {
    std::ostringstream out;
    Clock::time_point now{};
    ImportProgress progress(out, false, [&] { return now; });
    progress.beginFile(10, [] { return uint64_t{5}; });
    // The clock runs 50 seconds over 5000 rows, enough for many redraws if the flag were ignored.
    for (int i = 0; i < 5000; ++i) {
        now += std::chrono::milliseconds(10);
        progress.row();
    }
    progress.interrupt();
    progress.endFile();
    progress.announce("Writing the database...");
    EXPECT_EQ(out.str(), "");
}

// The qav program itself: on a terminal each file gets its line; piped,
// the output is what scripts have always read.
TEST(ImportProgress, TheShellShowsItOnATerminalOnly) {
    test::TempDir dir;
    std::ofstream(dir.file("n.csv")) << "id:ID,name\na,Ann\nb,Bob\nc,Cy\n";
    std::ofstream(dir.file("r.jsonl")) << "{\"_start\": \"a\", \"_end\": \"b\", \"_type\": \"KNOWS\"}\n";
    // The three properties are the names; the id column adds none to the count.
    const std::string summary =
        "\nImport complete:\n  Nodes created:      3\n  Relationships created: 1\n  Properties set:     3\n";

    const test::ShellRun piped =
        test::runShell(dir.path().string(), {"import", "--nodes", "n.csv", "--rels", "r.jsonl", "--db", "p.db"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "Importing nodes...\n  n.csv (format: csv)\nImporting relationships...\n"
                         "  r.jsonl (format: jsonl)\n" + summary);

    // A database of its own keeps the nodes of the piped run out of this one.
    test::PtyShell terminal(dir.path().string(), {"import", "--nodes", "n.csv", "--rels", "r.jsonl", "--db", "t.db"},
                            80);
    EXPECT_EQ(terminal.wait(), 0);
    const std::string& shown = terminal.output();
    // The terminal turns each newline into \r\n. The match stops before the rate, which differs
    // from run to run.
    const size_t nodes = shown.find("  n.csv (format: csv)\r\n\r    3 rows, ");
    const size_t relationships = shown.find("  r.jsonl (format: jsonl)\r\n\r    1 row, ");
    const size_t writing = shown.find("\r\nWriting the database...\r\n");
    EXPECT_NE(nodes, std::string::npos) << shown;
    EXPECT_NE(relationships, std::string::npos) << shown;
    EXPECT_NE(writing, std::string::npos) << shown;
    EXPECT_LT(nodes, relationships);
    EXPECT_LT(relationships, writing);
    EXPECT_NE(shown.find("100% read\x1b[K\r\nImporting relationships...\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Properties set:     3\r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace graph::cli
