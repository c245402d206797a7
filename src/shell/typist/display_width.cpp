/*
 * Decodes UTF-8 and measures text in terminal columns. decodeUtf8 yields one code point at a time,
 * codepointWidth looks it up in two range tables, and getDisplayWidth and displayColToByteOffset
 * walk a string with that pair. Both walks must treat escape sequences and characters alike, or
 * offsets would no longer match measured widths.
 */
#include "shell/typist/display_width.hpp"

#include <algorithm>
#include <iterator>

namespace typist::core {

namespace {

struct Range {
    uint32_t first;
    uint32_t last;
};

// Sorted, non-overlapping; searched by binary search.
constexpr Range kZeroWidth[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F},
    {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0},
    {0x07EB, 0x07F3}, {0x0816, 0x0819}, {0x081B, 0x0823}, {0x0825, 0x0827},
    {0x0829, 0x082D}, {0x0859, 0x085B}, {0x08D4, 0x08E1}, {0x08E3, 0x0902},
    {0x093A, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4},
    {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2069},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
};

// Must stay sorted and free of overlaps too, as inTable searches both tables the same way.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3040, 0x4DBF},
    {0x4E00, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F000, 0x1F0FF}, {0x1F200, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1FAFF},
    {0x20000, 0x3FFFF},
};

template <size_t N>
bool inTable(const Range (&table)[N], uint32_t cp) {
    const Range* end = table + N;
    // Finds the first range starting after cp; only the one before it can hold cp. For 0x0301 that
    // is 0x0300 to 0x036F, a hit; 0x0370 gets the same range but lies past its end. A cp below the
    // first range has no predecessor, which the test against table catches.
    const Range* it = std::upper_bound(table, end, cp, [](uint32_t v, const Range& r) { return v < r.first; });
    return it != table && cp <= std::prev(it)->last;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isLetter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

}  // namespace

uint32_t decodeUtf8(const std::string& text, size_t& pos) {
    const size_t n = text.size();
    if (pos >= n) return kReplacementChar;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    }
    // len stays 0 for a byte that can't start a sequence, such as a stray continuation byte.
    // Moving on by a single byte guarantees progress and lets the following byte be tried as a new
    // start.
    if (len == 0 || n - pos < len) {
        ++pos;
        return kReplacementChar;
    }
    for (size_t i = 1; i < len; ++i) {
        if (!isContinuation(at(pos + i))) {
            ++pos;
            return kReplacementChar;
        }
        // Each continuation byte adds six bits: E2 94 80 starts as 0x02, becomes 0x94, then
        // 0x2500.
        cp = (cp << 6) | (at(pos + i) & 0x3F);
    }
    pos += len;
    return cp;
}

int codepointWidth(uint32_t cp) {
    if (inTable(kZeroWidth, cp)) return 0;
    if (inTable(kDoubleWidth, cp)) return 2;
    return 1;
}

size_t getDisplayWidth(const std::string& text) {
    size_t width = 0;
    bool inEscape = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b == 0x1B) {
            inEscape = true;
            ++pos;
        } else if (inEscape) {
            // An ASCII letter ends the sequence, so "ESC[3;90m" ends at the m and counts 0. If no
            // letter comes, the rest of the text counts nothing.
            if (isLetter(b)) inEscape = false;
            ++pos;
        } else {
            width += static_cast<size_t>(codepointWidth(decodeUtf8(text, pos)));
        }
    }
    return width;
}

size_t displayColToByteOffset(const std::string& text, size_t col) {
    size_t width = 0;
    bool inEscape = false;
    size_t pos = 0;
    // Stops the moment col is reached, so marks of width 0 right after it are not passed; col 0
    // gives offset 0.
    while (pos < text.size() && width < col) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b == 0x1B) {
            inEscape = true;
            ++pos;
        } else if (inEscape) {
            if (isLetter(b)) inEscape = false;
            ++pos;
        } else {
            // Decodes on a copy of pos, so that a character that doesn't fit leaves pos at its
            // first byte. With two characters of two columns and three bytes each, col 3 gives
            // offset 3.
            size_t next = pos;
            const auto w = static_cast<size_t>(codepointWidth(decodeUtf8(text, next)));
            if (width + w > col) break;
            width += w;
            pos = next;
        }
    }
    return pos;
}

}  // namespace typist::core
