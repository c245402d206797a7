#pragma once

#include <cstdint>

namespace typist::io {

// Key codes as the decoder produces them. EndOfInput is ours: the terminal
// can deliver no further byte (end of file or a read error), which the
// editor treats as Ctrl-D on an empty line.
enum class KeyType : int32_t {
    None = 0,
    Enter = 1,
    Backspace = 2,
    Delete = 3,
    Tab = 4,
    Escape = 5,
    ArrowUp = 6,
    ArrowDown = 7,
    ArrowRight = 8,
    ArrowLeft = 9,
    Home = 10,
    End = 11,
    CtrlA = 12,
    CtrlB = 13,
    CtrlC = 14,
    CtrlD = 15,
    CtrlE = 16,
    CtrlF = 17,
    CtrlK = 18,
    CtrlL = 19,
    CtrlN = 20,
    CtrlP = 21,
    CtrlT = 22,
    CtrlU = 23,
    CtrlW = 24,
    WordLeft = 25,
    WordRight = 26,
    Character = 27,
    EndOfInput = 28,
};

// ch is the byte for Character, 13 for Enter and 0 otherwise.
struct KeyEvent {
    KeyType type = KeyType::None;
    char ch = 0;
};

}  // namespace typist::io
