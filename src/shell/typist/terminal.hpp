#pragma once

#include <termios.h>

#include <deque>
#include <string>

#include "shell/typist/i_terminal.hpp"
#include "shell/typist/key_decoder.hpp"

namespace typist::io {

// The POSIX terminal: keys from standard input, output and window width on
// standard output. Raw mode is switched on per line by the editor; the
// settings first found are restored at process exit whatever state any
// Terminal is in. Nothing here throws for terminal errors: raw mode that
// cannot be entered shows as enableRawMode() returning false, a failed
// write is ignored.
class Terminal : public ITerminal {
public:
    Terminal() = default;
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // False without a terminal on standard input, with TERM=dumb, or when
    // the settings cannot be read or applied.
    bool enableRawMode() override;
    // Bytes typed ahead are moved into pendingBytes first, so a key pressed
    // while the mode changes reaches the next readKey.
    void disableRawMode() override;
    KeyEvent readKey() override;
    void write(const std::string& text) override;
    // 80 when the width is unknown or reported as 0.
    int getColumns() override;
    void clearScreen() override;
    void beep() override;

    // The oldest pending byte, else one read from standard input (retried
    // when a signal interrupts it); -1 at end of input or on a read error.
    int readByte();

private:
    class Source;

    bool rawMode = false;
    bool inputEnded = false;
    KeyDecoder decoder;
    std::deque<char> pendingBytes;  // taken from the input, not yet consumed; oldest first
    termios savedSettings{};
};

}  // namespace typist::io
