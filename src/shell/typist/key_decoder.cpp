/*
 * Turns raw input bytes into key events, pulling them from a ByteSource one at a time. A call to
 * next maps control codes directly and hands an ESC to decodeEscape, which goes on to
 * decodeControlSequence when a '[' follows. Unknown sequences end as KeyType::None instead of
 * stray characters. The one state kept between calls is whether the last byte was a carriage
 * return.
 */
#include "shell/typist/key_decoder.hpp"

#include <string>

namespace typist::io {

namespace {

constexpr int kEscapeWaitMs = 50;

KeyEvent key(KeyType type) { return KeyEvent{type, 0}; }

// A control sequence: ESC [ has been read and c is the next byte. Parameter
// bytes (0x30-0x3F) and intermediate bytes (0x20-0x2F) run up to one final
// byte (0x40-0x7E); all of them are consumed.
KeyEvent decodeControlSequence(ByteSource& source, int c) {
    // ESC [ 3 ~ leaves "3" here with '~' as the final byte and gives Delete; ESC [ 1 ; 5 C leaves
    // "1;5" and gives WordRight.
    std::string params;
    while (c >= 0x20 && c <= 0x3F) {
        params.push_back(static_cast<char>(c));
        c = source.readByte();
    }
    // Input stopped inside the sequence: what was read of it is dropped and counts as a lone
    // Escape.
    if (c < 0) return key(KeyType::Escape);
    if (c < 0x40 || c > 0x7E) return key(KeyType::None);
    const char final = static_cast<char>(c);
    if (params.empty()) {
        switch (final) {
            case 'A': return key(KeyType::ArrowUp);
            case 'B': return key(KeyType::ArrowDown);
            case 'C': return key(KeyType::ArrowRight);
            case 'D': return key(KeyType::ArrowLeft);
            case 'H': return key(KeyType::Home);
            case 'F': return key(KeyType::End);
            default: return key(KeyType::None);
        }
    }
    if (final == '~' && params.size() == 1) {
        switch (params[0]) {
            case '1': return key(KeyType::Home);
            case '3': return key(KeyType::Delete);
            case '4': return key(KeyType::End);
            default: return key(KeyType::None);
        }
    }
    // Control with an arrow: a digit, ";5", then C or D.
    if (params.size() == 3 && params[0] >= '0' && params[0] <= '9' && params[1] == ';' && params[2] == '5') {
        if (final == 'C') return key(KeyType::WordRight);
        if (final == 'D') return key(KeyType::WordLeft);
    }
    return key(KeyType::None);
}

KeyEvent decodeEscape(ByteSource& source) {
    // With no byte within the wait, the ESC was the key itself; reading without this test would
    // block until the next key.
    if (!source.byteReady(kEscapeWaitMs)) return key(KeyType::Escape);
    const int b = source.readByte();
    if (b < 0) return key(KeyType::Escape);
    if (b == 'O') {
        const int c = source.readByte();
        if (c == 'H') return key(KeyType::Home);
        if (c == 'F') return key(KeyType::End);
        return key(KeyType::None);
    }
    if (b == '[') return decodeControlSequence(source, source.readByte());
    if (b == 'b') return key(KeyType::WordLeft);
    if (b == 'f') return key(KeyType::WordRight);
    return key(KeyType::None);
}

}  // namespace

KeyEvent KeyDecoder::next(ByteSource& source) {
    int b = source.readByte();
    if (b == '\n' && lastWasCarriageReturn) b = source.readByte();
    if (b < 0) {
        lastWasCarriageReturn = false;
        return key(source.ended() ? KeyType::EndOfInput : KeyType::None);
    }
    // Set from the byte being decoded, after a skipped LF, so CR LF LF gives two Enters and not
    // one.
    lastWasCarriageReturn = b == '\r';
    switch (b) {
        case 1: return key(KeyType::CtrlA);
        case 2: return key(KeyType::CtrlB);
        case 3: return key(KeyType::CtrlC);
        case 4: return key(KeyType::CtrlD);
        case 5: return key(KeyType::CtrlE);
        case 6: return key(KeyType::CtrlF);
        case 8:
        case 127: return key(KeyType::Backspace);
        case 9: return key(KeyType::Tab);
        case 10:
        case 13: return KeyEvent{KeyType::Enter, 13};
        case 11: return key(KeyType::CtrlK);
        case 12: return key(KeyType::CtrlL);
        case 14: return key(KeyType::CtrlN);
        case 16: return key(KeyType::CtrlP);
        case 20: return key(KeyType::CtrlT);
        case 21: return key(KeyType::CtrlU);
        case 23: return key(KeyType::CtrlW);
        case 27: return decodeEscape(source);
        // Bytes from 128 up land here as well, so a multi-byte UTF-8 character comes out as
        // several Character events.
        default: return KeyEvent{KeyType::Character, static_cast<char>(b)};
    }
}

}  // namespace typist::io
