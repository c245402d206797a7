#pragma once

#include <string>

#include "shell/typist/key_event.hpp"

namespace typist::io {

// Everything the line editor needs of a terminal, so that it runs against
// a real one or a scripted one alike. Held by std::shared_ptr.
class ITerminal {
public:
    virtual ~ITerminal() = default;
    // False when raw mode is not possible; the editor then reads plain lines.
    virtual bool enableRawMode() = 0;
    virtual void disableRawMode() = 0;
    // Blocks until one key is read.
    virtual KeyEvent readKey() = 0;
    virtual void write(const std::string& text) = 0;
    virtual int getColumns() = 0;
    virtual void clearScreen() = 0;
    virtual void beep() = 0;
};

}  // namespace typist::io
