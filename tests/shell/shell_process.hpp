#pragma once

#include <string>
#include <vector>

namespace graph::test {

struct ShellRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the qav program in dir with the arguments, its standard input fed
// from the text and closed, and collects both output streams.
ShellRun runShell(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "");

// The qav program under a pseudo-terminal of the given width, driven key by
// key. The terminal's slave side stays open here as well, so its settings
// can be read after the program has gone.
class PtyShell {
public:
    PtyShell(const std::string& dir, const std::vector<std::string>& args, int columns,
             const std::string& term = "xterm");
    ~PtyShell();
    PtyShell(const PtyShell&) = delete;
    PtyShell& operator=(const PtyShell&) = delete;

    void send(const std::string& bytes);
    // Reads until the output seen so far contains the text at or after the
    // offset (or a time-out of a few seconds); true when it does.
    bool waitFor(const std::string& text, size_t from = 0);
    // Waits until the program has put the terminal back into canonical
    // (cooked) mode; true when it did within a few seconds.
    bool waitForCookedTerminal();
    // Waits, up to the given seconds, for the program to end and returns its
    // exit status (-1 when it is still running).
    int wait(int seconds = 10);
    const std::string& output() const { return output_; }
    // Whether the terminal's local and input modes are as before the start.
    bool settingsRestored() const;

private:
    void readAvailable(int timeoutMs);

    int master_ = -1;
    int slave_ = -1;
    int pid_ = -1;
    std::string output_;
    unsigned long originalLocalFlags_ = 0;
    unsigned long originalInputFlags_ = 0;
};

}  // namespace graph::test
