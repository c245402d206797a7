/*
 * Reads one line from the terminal key by key, with cursor movement, history and completion.
 * readLine owns the loop: it deals itself with the keys that can end the line, passes the others
 * to handleKey and then redraws through refreshLine. The helpers for history and completion keep
 * their place in historyIndex and completionIndex, which start afresh with each line read in raw
 * mode. The history is only read here; a finished line is returned, not added to it.
 */
#include "shell/typist/editor.hpp"

#include <algorithm>
#include <iostream>

#include "shell/typist/display_width.hpp"
#include "shell/typist/history.hpp"
#include "shell/typist/i_terminal.hpp"

namespace typist::frontend {

using io::KeyType;

Editor::Editor(std::shared_ptr<io::ITerminal> terminal, std::shared_ptr<core::History> history)
    : terminalRef(std::move(terminal)), history(std::move(history)) {}

// Clears originalLine as well, so a caller that still wants to show it must do so first.
void Editor::resetCompletion() {
    completing = false;
    completions.clear();
    completionIndex = -1;
    originalLine.clear();
}

std::optional<std::string> Editor::readLine(const std::string& prompt) {
    interrupted_ = false;
    // Without raw mode a whole line is taken from standard input, with no key handling; a failed
    // read gives nullopt.
    if (!terminalRef->enableRawMode()) {
        std::cout << prompt << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    }
    buffer.clear();
    // Index 0 means the line being typed, 1 the last history entry, and so on back to the first.
    historyIndex = 0;
    savedLine.clear();
    resetCompletion();
    terminalRef->write(prompt);
    for (;;) {
        const io::KeyEvent key = terminalRef->readKey();
        switch (key.type) {
            case KeyType::None:
                continue;
            case KeyType::Enter:
                resetCompletion();
                terminalRef->write("\r\n");
                terminalRef->disableRawMode();
                return buffer.getBuffer();
            case KeyType::CtrlD:
                // On an empty line Ctrl-D falls through and ends the input; otherwise it edits the
                // line and the loop goes on.
                if (!buffer.getBuffer().empty()) {
                    buffer.deleteChar();
                    refreshLine(prompt);
                    continue;
                }
                [[fallthrough]];
            case KeyType::CtrlC:
            case KeyType::EndOfInput:
                // The cases that end here all return nullopt; interrupted_ is what tells Ctrl-C
                // from an end of input.
                interrupted_ = key.type == KeyType::CtrlC;
                resetCompletion();
                terminalRef->disableRawMode();
                terminalRef->write("\r\n");
                return std::nullopt;
            default:
                handleKey(key, prompt);
                refreshLine(prompt);
        }
    }
}

void Editor::handleKey(const io::KeyEvent& key, const std::string& /*prompt*/) {
    // While completing, Tab and Escape have their own meaning. Any other key that arrives here
    // ends the completion first and then does its usual work.
    if (completing) {
        if (key.type == KeyType::Tab) {
            stepCompletion();
            return;
        }
        if (key.type == KeyType::Escape) {
            show(originalLine);
            resetCompletion();
            return;
        }
        resetCompletion();
    }
    switch (key.type) {
        case KeyType::Backspace: buffer.backspace(); break;
        case KeyType::Delete: buffer.deleteChar(); break;
        case KeyType::ArrowLeft:
        case KeyType::CtrlB: buffer.moveLeft(); break;
        case KeyType::ArrowRight:
        case KeyType::CtrlF: buffer.moveRight(); break;
        case KeyType::Home:
        case KeyType::CtrlA: buffer.moveHome(); break;
        case KeyType::End:
        case KeyType::CtrlE: buffer.moveEnd(); break;
        case KeyType::WordLeft: buffer.moveWordLeft(); break;
        case KeyType::WordRight: buffer.moveWordRight(); break;
        case KeyType::CtrlK: buffer.deleteToEnd(); break;
        case KeyType::CtrlU: buffer.deleteToBeginning(); break;
        case KeyType::CtrlW: buffer.deletePreviousWord(); break;
        case KeyType::CtrlT: buffer.transpose(); break;
        case KeyType::CtrlL: terminalRef->clearScreen(); break;
        case KeyType::ArrowUp:
        case KeyType::CtrlP: historyPrevious(); break;
        case KeyType::ArrowDown:
        case KeyType::CtrlN: historyNext(); break;
        case KeyType::Tab: startCompletion(); break;
        case KeyType::Character: buffer.insert(key.ch); break;
        default: break;
    }
}

void Editor::historyPrevious() {
    const auto& entries = history->getEntries();
    const int n = static_cast<int>(entries.size());
    if (n == 0) return;
    // Only the step away from index 0 saves the typed line, so further steps don't overwrite it.
    // With entries a, b, c, the first call shows c (3 - 1 = 2), the third shows a, and a fourth
    // changes nothing.
    if (historyIndex == 0) savedLine = buffer.getBuffer();
    if (historyIndex >= n) return;
    ++historyIndex;
    show(entries[static_cast<size_t>(n - historyIndex)]);
}

void Editor::historyNext() {
    const auto& entries = history->getEntries();
    const int n = static_cast<int>(entries.size());
    if (n == 0) return;
    // Going from 2 to 1 shows the last entry; from 1 to 0 the saved line comes back. At 0 nothing
    // newer exists.
    if (historyIndex > 1) {
        --historyIndex;
        show(entries[static_cast<size_t>(n - historyIndex)]);
    } else if (historyIndex == 1) {
        historyIndex = 0;
        show(savedLine);
    }
}

void Editor::startCompletion() {
    if (!completionCallback) {
        terminalRef->beep();
        return;
    }
    std::vector<std::string> candidates;
    completionCallback(buffer.getBuffer(), candidates);
    if (candidates.empty()) {
        terminalRef->beep();
        return;
    }
    // A single candidate is shown without entering the cycle, so the next Tab asks the callback
    // again.
    if (candidates.size() == 1) {
        show(candidates.front());
        return;
    }
    completions = std::move(candidates);
    originalLine = buffer.getBuffer();
    completionIndex = 0;
    completing = true;
    show(completions.front());
}

void Editor::stepCompletion() {
    if (!completionCallback) {
        terminalRef->beep();
        return;
    }
    // Index 0 is already shown when the cycle begins. With two candidates, the next Tabs show 1,
    // then the original line with the index at -1, then 0 again.
    ++completionIndex;
    if (completionIndex < static_cast<int>(completions.size())) {
        show(completions[static_cast<size_t>(completionIndex)]);
    } else {
        completionIndex = -1;
        show(originalLine);
    }
}

void Editor::refreshLine(const std::string& prompt) {
    const std::string& text = buffer.getBuffer();
    const long columns = terminalRef->getColumns();
    const long promptWidth = static_cast<long>(core::getDisplayWidth(prompt));
    const long cursorColumn = static_cast<long>(buffer.getCursorColumn());
    // At least 1, even when the prompt is wider than the terminal.
    const long available = std::max(1L, columns - promptWidth);
    // Scrolls just enough to put the cursor in the window's last column. With 80 columns and a
    // prompt of 10, available is 70: cursor column 69 gives 0, while 70 gives 1 and puts the
    // cursor at 10 + 70 - 1 = 79, counted from 0.
    const long scroll = cursorColumn < available ? 0 : cursorColumn + 1 - available;

    // The visible window starts at display column `scroll` and fills at most
    // `available` columns; escape sequences are copied whole and take none.
    std::string visible;
    size_t pos = core::displayColToByteOffset(text, static_cast<size_t>(scroll));
    long used = 0;
    while (pos < text.size() && used < available) {
        if (text[pos] == '\x1b') {
            const size_t begin = pos++;
            while (pos < text.size()) {
                const char c = text[pos++];
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
            }
            visible.append(text, begin, pos - begin);
            continue;
        }
        size_t next = pos;
        const long w = core::codepointWidth(core::decodeUtf8(text, next));
        if (w > 0 && used + w > available) break;
        visible.append(text, pos, next - pos);
        used += w;
        pos = next;
    }

    std::string out;
    out.reserve(prompt.size() + visible.size() + 16);
    out += '\r';
    out += prompt;
    out += visible;
    // Clears what a longer earlier draw left on the right, then returns to the line start, from
    // which the cursor position is counted.
    out += "\x1b[0K\r";
    const long forward = promptWidth + cursorColumn - scroll;
    // Terminals take a count of 0 as 1, so no move is sent when the cursor belongs at the left
    // edge.
    if (forward > 0) {
        out += "\x1b[";
        out += std::to_string(forward);
        out += 'C';
    }
    terminalRef->write(out);
}

}  // namespace typist::frontend
