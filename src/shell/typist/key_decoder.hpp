#pragma once

#include "shell/typist/key_event.hpp"

namespace typist::io {

// Where the decoder takes its bytes from: the terminal, or a test's feed.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next byte (0..255), or -1 when none can be read.
    virtual int readByte() = 0;
    // Whether a byte can be read within the wait; used to tell a lone
    // escape key from the start of a sequence.
    virtual bool byteReady(int timeoutMs) = 0;
    // True once the source has reported that no more bytes will come.
    virtual bool ended() const = 0;
};

// Turns key-press bytes into key events. A CR LF pair is one Enter, so the
// decoder remembers whether the last byte was a CR. Every byte of an escape
// sequence is consumed, up to a control sequence's final byte, so no tail
// of an unknown key is typed into the line.
class KeyDecoder {
public:
    KeyEvent next(ByteSource& source);

private:
    bool lastWasCarriageReturn = false;
};

}  // namespace typist::io
