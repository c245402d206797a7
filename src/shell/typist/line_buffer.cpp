/*
 * Edits a UTF-8 line held as a byte string with a byte cursor. Moves and deletions take their
 * range from previousBoundary, nextBoundary and wordLeftOf, which step over continuation bytes, so
 * that a multi-byte character is passed or erased whole. Backward deletions erase from the found
 * start up to the cursor and then put the cursor on that start.
 */
#include "shell/typist/line_buffer.hpp"

#include "shell/typist/display_width.hpp"

namespace typist::core {

size_t LineBuffer::previousBoundary(size_t pos) const {
    if (pos == 0) return 0;
    // In the bytes 61 C3 A9, offset 3 steps to 2, a continuation byte, and on to 1.
    --pos;
    while (pos > 0 && isContinuationByte(buffer[pos])) --pos;
    return pos;
}

size_t LineBuffer::nextBoundary(size_t pos) const {
    if (pos >= buffer.size()) return buffer.size();
    ++pos;
    while (pos < buffer.size() && isContinuationByte(buffer[pos])) ++pos;
    return pos;
}

// Skips spaces first, then the word before them: in "ab cd  " offset 7 goes back to 5 and then to
// 3, the start of "cd".
size_t LineBuffer::wordLeftOf(size_t pos) const {
    while (pos > 0 && buffer[pos - 1] == ' ') --pos;
    while (pos > 0 && buffer[previousBoundary(pos)] != ' ') pos = previousBoundary(pos);
    return pos;
}

void LineBuffer::insert(char c) {
    buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(cursor), c);
    ++cursor;
}

void LineBuffer::insert(const std::string& text) {
    buffer.insert(cursor, text);
    cursor += text.size();
}

void LineBuffer::backspace() {
    if (cursor == 0) return;
    const size_t start = previousBoundary(cursor);
    buffer.erase(start, cursor - start);
    cursor = start;
}

void LineBuffer::deleteChar() {
    if (cursor >= buffer.size()) return;
    buffer.erase(cursor, nextBoundary(cursor) - cursor);
}

void LineBuffer::deleteToBeginning() {
    buffer.erase(0, cursor);
    cursor = 0;
}

void LineBuffer::deleteToEnd() { buffer.erase(cursor); }

void LineBuffer::deletePreviousWord() {
    if (cursor == 0) return;
    const size_t start = wordLeftOf(cursor);
    buffer.erase(start, cursor - start);
    cursor = start;
}

void LineBuffer::moveLeft() { cursor = previousBoundary(cursor); }

void LineBuffer::moveRight() { cursor = nextBoundary(cursor); }

void LineBuffer::moveWordLeft() { cursor = wordLeftOf(cursor); }

// Passes the rest of the current word and the spaces behind it: in "ab  cd" the cursor goes from 0
// to 4.
void LineBuffer::moveWordRight() {
    while (cursor < buffer.size()) {
        if (buffer[cursor] == ' ') {
            while (cursor < buffer.size() && buffer[cursor] == ' ') ++cursor;
            return;
        }
        cursor = nextBoundary(cursor);
    }
}

void LineBuffer::transpose() {
    if (buffer.size() < 2 || cursor == 0) return;
    // At the end no character follows the cursor, so it steps back first: "abc" with the cursor at
    // 3 becomes "acb", cursor at 3 again.
    if (cursor == buffer.size()) cursor = previousBoundary(cursor);
    const size_t prevStart = previousBoundary(cursor);
    const size_t nextEnd = nextBoundary(cursor);
    const std::string prev = buffer.substr(prevStart, cursor - prevStart);
    const std::string next = buffer.substr(cursor, nextEnd - cursor);
    buffer.replace(prevStart, nextEnd - prevStart, next + prev);
    cursor = nextEnd;
}

size_t LineBuffer::getCursorColumn() const { return getDisplayWidth(buffer.substr(0, cursor)); }

void LineBuffer::setBuffer(const std::string& text) {
    buffer = text;
    cursor = buffer.size();
}

void LineBuffer::clear() {
    buffer.clear();
    cursor = 0;
}

}  // namespace typist::core
