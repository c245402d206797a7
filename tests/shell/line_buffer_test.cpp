/*
 * Checks how text is measured in terminal columns, how UTF-8 is decoded, and how a LineBuffer
 * edits text around its cursor. Cursor positions and offsets count bytes while widths count
 * columns, so the emoji takes four bytes but two columns. Most tests loop over a table of cases
 * and print the case's name or input on failure. The editing table goes through bufferWith, which
 * places the cursor before the operation runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shell/typist/display_width.hpp"
#include "shell/typist/line_buffer.hpp"

using typist::core::LineBuffer;

namespace {

const std::string kCjk3 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three ideographs, 3 bytes each
const std::string kEAcute = "\xC3\xA9";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600

// Relies on setBuffer leaving the cursor at the end of the text and then steps left until it is no
// longer beyond the wanted byte offset. An offset inside a multi-byte character ends up at that
// character's start: in "x" plus a two-byte letter, asking for 2 gives 1.
LineBuffer bufferWith(const std::string& text, size_t cursor) {
    LineBuffer b;
    b.setBuffer(text);
    while (b.getCursorPosition() > cursor) b.moveLeft();
    return b;
}

}  // namespace

TEST(DisplayWidth, MeasuresColumnsOfTextsAsTheTerminalShowsThem) {
    struct Case {
        const char* name;
        std::string text;
        size_t width;
    };
    // Broken bytes count one column each, so the two bytes of the truncated sequence give 2, not
    // one replacement for both. In the colour prompt only ">" and the blank after the reset count.
    const Case cases[] = {
        {"ascii", "MATCH", 5},
        {"empty", "", 0},
        {"three ideographs", kCjk3, 6},
        {"e with combining acute", "e\xCC\x81", 1},
        {"two-byte latin", kEAcute + "x", 2},
        {"emoji", kEmoji, 2},
        {"escapes take no room", "\x1b[1mab\x1b[0m", 2},
        {"colour prompt", "\x1b[38;5;105;1m>\x1b[0m ", 2},
        {"invalid byte is one replacement", "\xFF", 1},
        {"truncated sequence", "\xE6\x97", 2},
        {"soft hyphen and zero-width space", "\xC2\xAD\xE2\x80\x8B", 0},
        {"control byte", "\x07", 0},
        {"303F is narrow", "\xE3\x80\xBF", 1},
        {"hangul syllable", "\xEA\xB0\x80", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(typist::core::getDisplayWidth(c.text), c.width) << c.name;
}

TEST(DisplayWidth, CodepointWidthsFollowTheTableEnds) {
    struct Case {
        uint32_t cp;
        int width;
    };
    // Values sit on both sides of the range borders, so a table end that is off by one shows up:
    // 0x036F takes no column and 0x0370 takes one, 0x115F takes two and 0x1160 one. 0x110000 lies
    // beyond the last Unicode code point and still has to give 1.
    const Case cases[] = {
        {0x0000, 0}, {0x001F, 0}, {0x0020, 1}, {0x007E, 1}, {0x007F, 0}, {0x009F, 0}, {0x00A0, 1},
        {0x0300, 0}, {0x036F, 0}, {0x0370, 1}, {0x10FF, 1}, {0x1100, 2}, {0x115F, 2}, {0x1160, 1},
        {0x4DC0, 1}, {0x4E00, 2}, {0xFEFF, 0}, {0xFF60, 2}, {0xFF61, 1}, {0x1F600, 2}, {0x1F650, 1},
        {0x20000, 2}, {0x3FFFF, 2}, {0x40000, 1}, {0xE0100, 0}, {0x110000, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(typist::core::codepointWidth(c.cp), c.width) << std::hex << c.cp;
}

TEST(DisplayWidth, DecodingResynchronisesAfterBrokenBytes) {
    struct Case {
        std::string text;
        uint32_t cp;
        size_t next;
    };
    // A bad sequence yields 0xFFFD and uses up one byte, however many bytes the lead byte
    // announced. The "A" after "\xC3" is therefore kept for the next call. The literals are split
    // before "A" because it would otherwise be read as another hex digit of the escape.
    const Case cases[] = {
        {"A", 'A', 1},
        {kEAcute, 0xE9, 2},
        {kCjk3, 0x65E5, 3},
        {kEmoji, 0x1F600, 4},
        {"\xFF" "A", 0xFFFD, 1},
        {"\x80", 0xFFFD, 1},
        {"\xC3" "A", 0xFFFD, 1},
        {"\xF0\x9F\x98", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        EXPECT_EQ(typist::core::decodeUtf8(c.text, pos), c.cp) << c.text;
        EXPECT_EQ(pos, c.next) << c.text;
    }
    // At the end of the text the position stays put, so a loop over decodeUtf8 has to test for the
    // end itself or it would never finish.
    size_t end = 1;
    EXPECT_EQ(typist::core::decodeUtf8("A", end), 0xFFFDu);
    EXPECT_EQ(end, 1u);
}

TEST(DisplayWidth, ColumnToByteOffsetPutsAStraddlingWideCharacterAtItsStart) {
    struct Case {
        std::string text;
        size_t col;
        size_t offset;
    };
    // The first ideograph covers columns 0 and 1, so column 1 maps back to offset 0 and column 2
    // to offset 3. Columns past the end give the text's length. An escape sequence before the
    // wanted column is skipped (4 bytes plus "a" make 5), but one that starts exactly there is
    // not.
    const Case cases[] = {
        {kCjk3, 0, 0}, {kCjk3, 1, 0}, {kCjk3, 2, 3}, {kCjk3, 3, 3}, {kCjk3, 4, 6}, {kCjk3, 10, 9},
        {"", 5, 0}, {"abc", 2, 2}, {"\x1b[1mab", 1, 5}, {"a\x1b[0mb", 1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(typist::core::displayColToByteOffset(c.text, c.col), c.offset) << c.col;
}

TEST(LineBuffer, BackspaceAndCursorMoveByWholeCharacters) {
    LineBuffer b;
    b.insert(kEAcute + "x");
    b.backspace();
    EXPECT_EQ(b.getBuffer(), kEAcute);
    b.backspace();
    EXPECT_EQ(b.getBuffer(), "");
    // Backspace on an empty buffer has to leave the cursor at 0 and not wrap the unsigned offset.
    b.backspace();
    EXPECT_EQ(b.getCursorPosition(), 0u);

    b.setBuffer(kEmoji);
    EXPECT_EQ(b.getCursorColumn(), 2u);
    b.moveLeft();
    EXPECT_EQ(b.getCursorPosition(), 0u);
    EXPECT_EQ(b.getCursorColumn(), 0u);
    b.moveRight();
    EXPECT_EQ(b.getCursorPosition(), 4u);
    b.moveRight();
    EXPECT_EQ(b.getCursorPosition(), 4u);

    // The cursor goes from byte 4 to 3 and then to 1, over both bytes of the accented letter.
    // Deleting there removes the two bytes together and leaves the cursor in place.
    b.setBuffer("a" + kEAcute + "b");
    b.moveLeft();
    b.moveLeft();
    b.deleteChar();
    EXPECT_EQ(b.getBuffer(), "ab");
    EXPECT_EQ(b.getCursorPosition(), 1u);
}

TEST(LineBuffer, InsertingBytesOneByOneBuildsAMultiByteCharacter) {
    LineBuffer b;
    b.insert('a');
    b.moveHome();
    // The sequence is incomplete until its fourth byte, yet each byte has to land right behind the
    // one before it, in front of the "a".
    for (char c : kEmoji) b.insert(c);
    EXPECT_EQ(b.getBuffer(), kEmoji + "a");
    EXPECT_EQ(b.getCursorPosition(), 4u);
    EXPECT_EQ(b.getCursorColumn(), 2u);
}

TEST(LineBuffer, EditingCommandsChangeTextAndCursorAsExpected) {
    struct Case {
        const char* name;
        std::string text;
        size_t cursor;
        // std::function accepts a pointer to a member function and calls it on the LineBuffer
        // passed in, so the table can name the methods directly.
        std::function<void(LineBuffer&)> op;
        std::string after;
        size_t cursorAfter;
    };
    // In "alpha  beta" the second word starts at byte 7 and the text ends at 11. Deleting the
    // previous word first passes the blanks before the cursor, then the word: "foo bar  " becomes
    // "foo ". Transposing swaps the characters on either side of the cursor and steps over them,
    // but at the end of the text it swaps the last two.
    const Case cases[] = {
        {"word right from inside the first word", "alpha  beta", 2, &LineBuffer::moveWordRight, "alpha  beta", 7},
        {"word right at the last word goes to the end", "alpha  beta", 8, &LineBuffer::moveWordRight, "alpha  beta", 11},
        {"word left from the end", "alpha  beta", 11, &LineBuffer::moveWordLeft, "alpha  beta", 7},
        {"word left over spaces", "alpha  beta", 7, &LineBuffer::moveWordLeft, "alpha  beta", 0},
        {"delete previous word keeps one space", "foo bar  ", 9, &LineBuffer::deletePreviousWord, "foo ", 4},
        {"delete previous word at 0", "foo", 0, &LineBuffer::deletePreviousWord, "foo", 0},
        {"tab is a word character", "a b\tc", 5, &LineBuffer::deletePreviousWord, "a ", 2},
        {"delete to beginning", "hello world", 6, &LineBuffer::deleteToBeginning, "world", 0},
        {"delete to end", "hello world", 5, &LineBuffer::deleteToEnd, "hello", 5},
        {"delete at end", "ab", 2, &LineBuffer::deleteChar, "ab", 2},
        {"transpose at end", "ab", 2, &LineBuffer::transpose, "ba", 2},
        {"transpose inside", "abc", 2, &LineBuffer::transpose, "acb", 3},
        {"transpose at 0", "abc", 0, &LineBuffer::transpose, "abc", 0},
        {"transpose one byte", "a", 1, &LineBuffer::transpose, "a", 1},
        {"transpose keeps multi-byte characters whole", "x" + kEAcute, 3, &LineBuffer::transpose, kEAcute + "x", 3},
        {"word right over a multi-byte word", kCjk3 + " z", 0, &LineBuffer::moveWordRight, kCjk3 + " z", 10},
    };
    for (const auto& c : cases) {
        LineBuffer b = bufferWith(c.text, c.cursor);
        // Stops the test if the cursor could not be placed as the case asks, since the results
        // after that would mean nothing.
        ASSERT_EQ(b.getCursorPosition(), c.cursor) << c.name;
        c.op(b);
        EXPECT_EQ(b.getBuffer(), c.after) << c.name;
        EXPECT_EQ(b.getCursorPosition(), c.cursorAfter) << c.name;
    }
}
