#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace graph::cli {

// The progress line of a long import, drawn only on a terminal: for each
// file the rows read so far, their rate and the share of the file's bytes
// read, redrawn in place about once a second and left, once the file is
// read, with its final figures. Off the terminal it writes nothing, so that
// piped output stays what scripts read.
class ImportProgress {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    ImportProgress(std::ostream& out, bool shown, Now now = Clock::now);

    // Whether standard output is a terminal.
    static bool standardOutputIsTerminal();

    // A file of totalBytes (0 when unknown, as for a pipe) begins; bytesRead
    // tells how far its reading has got, and is asked only when drawing.
    void beginFile(uint64_t totalBytes, std::function<uint64_t()> bytesRead);
    // One row read. The clock is looked at once every kRowsPerLook rows.
    void row() {
        if (shown_ && (++rows_ % kRowsPerLook) == 0) look();
    }
    // The file is read: its final figures stay on their line.
    void endFile();
    // A line of its own for a step without rows (writing the database),
    // shown only where progress is.
    void announce(const std::string& text);
    // Clears a drawn line, so that a warning or an error starts on a line
    // of its own; the next redraw puts it back.
    void interrupt();

    // "    1,234 rows, 5,678 rows/s, 12% read": the rate is left out before
    // any time has passed, the share when the size is unknown.
    static std::string lineText(uint64_t rows, double seconds, uint64_t bytesRead, uint64_t totalBytes);

private:
    static constexpr uint64_t kRowsPerLook = 1024;

    void look();
    void draw(Clock::time_point at, uint64_t bytesRead);

    std::ostream& out_;
    bool shown_;
    Now now_;
    uint64_t rows_ = 0;
    uint64_t totalBytes_ = 0;
    std::function<uint64_t()> bytesRead_;
    Clock::time_point started_{};
    Clock::time_point drawnAt_{};
    bool lineShown_ = false;  // a line is on the screen and not yet ended
    bool inFile_ = false;
};

}  // namespace graph::cli
