#pragma once

#include <cstddef>
#include <string>

namespace typist::core {

// The line being edited: UTF-8 bytes and a byte cursor. Every operation but
// insert(char) leaves the cursor on a character boundary (0, the end, or a
// byte that is not a continuation byte); the editor inserts a multi-byte
// character byte by byte, and the invariant holds again after its last byte.
// Only the space (0x20) separates words.
class LineBuffer {
public:
    void insert(char c);
    void insert(const std::string& text);

    void backspace();
    void deleteChar();
    void deleteToBeginning();
    void deleteToEnd();
    void deletePreviousWord();

    void moveLeft();
    void moveRight();
    void moveHome() { cursor = 0; }
    void moveEnd() { cursor = buffer.size(); }
    void moveWordLeft();
    void moveWordRight();

    // Swaps the characters around the cursor (the last two at the end).
    void transpose();

    static bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    const std::string& getBuffer() const { return buffer; }
    size_t getCursorPosition() const { return cursor; }
    // Display columns of the text before the cursor.
    size_t getCursorColumn() const;

    // Cursor at the end of the new text.
    void setBuffer(const std::string& text);
    void clear();

private:
    // Boundaries of the characters before and after a byte offset.
    size_t previousBoundary(size_t pos) const;
    size_t nextBoundary(size_t pos) const;
    size_t wordLeftOf(size_t pos) const;

    std::string buffer;
    size_t cursor = 0;
};

}  // namespace typist::core
