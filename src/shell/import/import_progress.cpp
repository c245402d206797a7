/*
 * Draws one progress line in place and times its redraws. Between beginFile and endFile, every
 * 1024th row leads to look, which redraws only if a second has passed since the last drawing; a
 * file with fewer rows shows just its final line. lineShown_ tells interrupt whether there is a
 * line to clear, and the row count runs on through an interruption.
 */
#include "shell/import/import_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <utility>

namespace graph::cli {

namespace {

constexpr auto kRedrawEvery = std::chrono::seconds(1);

// 1234567 as "1,234,567".
std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    // Works from the right so that positions still to come do not shift: 1234567 gets its commas
    // at 4, then at 1.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

ImportProgress::ImportProgress(std::ostream& out, bool shown, Now now)
    : out_(out), shown_(shown), now_(std::move(now)) {}

bool ImportProgress::standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::string ImportProgress::lineText(uint64_t rows, double seconds, uint64_t bytesRead, uint64_t totalBytes) {
    std::string text = "    " + grouped(rows) + (rows == 1 ? " row" : " rows");
    if (seconds > 0) text += ", " + grouped(static_cast<uint64_t>(static_cast<double>(rows) / seconds)) + " rows/s";
    if (totalBytes != 0) {
        // Capped at 100 in case more bytes are read than the total given; the cast below cuts
        // fractions, so 99.9 shows as 99.
        const double percent =
            std::min(100.0, static_cast<double>(bytesRead) * 100.0 / static_cast<double>(totalBytes));
        text += ", " + std::to_string(static_cast<int>(percent)) + "% read";
    }
    return text;
}

void ImportProgress::beginFile(uint64_t totalBytes, std::function<uint64_t()> bytesRead) {
    if (!shown_) return;
    rows_ = 0;
    totalBytes_ = totalBytes;
    bytesRead_ = std::move(bytesRead);
    started_ = now_();
    // Counts as a drawing, so the first line waits a full second.
    drawnAt_ = started_;
    inFile_ = true;
}

void ImportProgress::look() {
    const Clock::time_point at = now_();
    // Without a callback the bytes read count as 0.
    if (at - drawnAt_ >= kRedrawEvery) draw(at, bytesRead_ ? bytesRead_() : 0);
}

void ImportProgress::draw(Clock::time_point at, uint64_t bytesRead) {
    const double seconds = std::chrono::duration<double>(at - started_).count();
    // Back to the line's start, the text, and the rest of an older, longer
    // text erased.
    out_ << '\r' << lineText(rows_, seconds, bytesRead, totalBytes_) << "\x1b[K" << std::flush;
    drawnAt_ = at;
    lineShown_ = true;
}

void ImportProgress::endFile() {
    if (!shown_ || !inFile_) return;
    // Every byte has been read, whatever the reader can still tell.
    draw(now_(), totalBytes_);
    out_ << '\n' << std::flush;
    lineShown_ = false;
    inFile_ = false;
    // Releases whatever the callback captured, now that the file is finished.
    bytesRead_ = nullptr;
}

void ImportProgress::announce(const std::string& text) {
    if (!shown_) return;
    interrupt();
    out_ << text << '\n' << std::flush;
}

void ImportProgress::interrupt() {
    if (!shown_ || !lineShown_) return;
    out_ << "\r\x1b[K" << std::flush;
    lineShown_ = false;
    // Drawn again at the next look, not a second later.
    drawnAt_ = Clock::time_point{};
}

}  // namespace graph::cli
