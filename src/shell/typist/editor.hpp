#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/typist/key_event.hpp"
#include "shell/typist/line_buffer.hpp"

namespace typist::io {
class ITerminal;
}

namespace typist::core {
class History;
}

namespace typist::frontend {

// Fills the list with whole replacement lines for the given line.
using CompletionCallback = std::function<void(const std::string&, std::vector<std::string>&)>;

// Reads one line with editing keys, history browsing and Tab completion,
// redrawing it on a single terminal row; a line wider than the window
// scrolls horizontally so that the cursor stays visible. Raw mode is on
// from the start of readLine until it returns. Without raw mode it reads a
// plain line from standard input.
class Editor {
public:
    Editor(std::shared_ptr<io::ITerminal> terminal, std::shared_ptr<core::History> history);

    // Empty at end of input, on Ctrl-C, and on Ctrl-D with an empty line.
    std::optional<std::string> readLine(const std::string& prompt);
    // Whether the last readLine ended on Ctrl-C, so that a caller can drop
    // what was typed instead of leaving.
    bool interrupted() const { return interrupted_; }
    void handleKey(const io::KeyEvent& key, const std::string& prompt);
    void refreshLine(const std::string& prompt);
    void setCompletionCallback(CompletionCallback callback) { completionCallback = std::move(callback); }

    const core::LineBuffer& getLineBuffer() const { return buffer; }

private:
    void resetCompletion();
    void show(const std::string& text) { buffer.setBuffer(text); }
    void historyPrevious();
    void historyNext();
    void startCompletion();
    void stepCompletion();

    std::shared_ptr<io::ITerminal> terminalRef;
    std::shared_ptr<core::History> history;
    core::LineBuffer buffer;
    int historyIndex = 0;     // 0: the new line; n: the n-th newest entry
    std::string savedLine;    // the new line as it was when browsing began
    CompletionCallback completionCallback;
    bool completing = false;
    std::vector<std::string> completions;
    int completionIndex = -1;  // -1: originalLine is shown
    std::string originalLine;
    bool interrupted_ = false;
};

}  // namespace typist::frontend
