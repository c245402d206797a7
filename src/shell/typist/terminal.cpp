/*
 * Drives the POSIX terminal: it switches standard input between its found settings and raw mode,
 * decodes keys from it and writes to standard output. For a key, readKey lends the decoder a
 * Source that takes bytes through readByte, first from pendingBytes and then from the descriptor.
 * disableRawMode fills that queue, so keys typed around a mode switch are kept.
 */
#include "shell/typist/terminal.hpp"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace typist::io {

namespace {

// The settings standard input had when raw mode was first entered; the
// exit handler restores them even when a Terminal is never destroyed.
bool exitHandlerRegistered = false;
// Set once per process, so a later enableRawMode cannot replace the settings first found.
bool originalSettingsSaved = false;
termios originalSettings{};

void restoreOriginalSettings() {
    if (originalSettingsSaved) tcsetattr(STDIN_FILENO, TCSADRAIN, &originalSettings);
}

}  // namespace

class Terminal::Source : public ByteSource {
public:
    explicit Source(Terminal& terminal) : terminal_(terminal) {}
    int readByte() override { return terminal_.readByte(); }
    bool byteReady(int timeoutMs) override {
        // select sees the descriptor alone; without this test an escape sequence waiting in the
        // queue could be taken for a lone Escape.
        if (!terminal_.pendingBytes.empty()) return true;
        for (;;) {
            // select may alter both the set and the wait, so a retry after a signal builds them
            // afresh.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(STDIN_FILENO, &set);
            timeval wait{0, timeoutMs * 1000};
            const int r = select(STDIN_FILENO + 1, &set, nullptr, nullptr, &wait);
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }
    bool ended() const override { return terminal_.inputEnded; }

private:
    Terminal& terminal_;
};

Terminal::~Terminal() { disableRawMode(); }

bool Terminal::enableRawMode() {
    if (rawMode) return true;
    if (!exitHandlerRegistered) {
        exitHandlerRegistered = true;
        std::atexit(restoreOriginalSettings);
    }
    if (!isatty(STDIN_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    if (tcgetattr(STDIN_FILENO, &savedSettings) != 0) return false;
    if (!originalSettingsSaved) {
        originalSettings = savedSettings;
        originalSettingsSaved = true;
    }
    termios raw = savedSettings;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    // Without ICANON bytes arrive at once instead of by line, and without ISIG Ctrl-C arrives as
    // byte 3 instead of raising a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // A read waits for at least one byte; with 0 it could return nothing, which readByte takes for
    // the end of input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    rawMode = true;
    return true;
}

void Terminal::disableRawMode() {
    if (!rawMode) return;
    int waiting = 0;
    // FIONREAD limits the read to bytes already there, so it does not wait for a key.
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) {
        std::vector<char> bytes(static_cast<size_t>(waiting));
        ssize_t got;
        do {
            got = ::read(STDIN_FILENO, bytes.data(), bytes.size());
        } while (got < 0 && errno == EINTR);
        for (ssize_t i = 0; i < got; ++i) pendingBytes.push_back(bytes[static_cast<size_t>(i)]);
    }
    // rawMode stays true when restoring fails, so a later call, the destructor's included, tries
    // again.
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &savedSettings) == 0) rawMode = false;
}

int Terminal::readByte() {
    if (!pendingBytes.empty()) {
        const auto b = static_cast<unsigned char>(pendingBytes.front());
        pendingBytes.pop_front();
        return b;
    }
    unsigned char b = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &b, 1);
        if (got == 1) return b;
        if (got < 0 && errno == EINTR) continue;
        inputEnded = true;
        return -1;
    }
}

KeyEvent Terminal::readKey() {
    Source source(*this);
    return decoder.next(source);
}

void Terminal::write(const std::string& text) {
    const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

int Terminal::getColumns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
    return ws.ws_col;
}

void Terminal::clearScreen() { write("\x1b[H\x1b[2J"); }

void Terminal::beep() { write("\x07"); }

}  // namespace typist::io
