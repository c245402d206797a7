#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 decoding and terminal column widths for the line editor. Nothing
// here throws: broken input decodes as U+FFFD one byte at a time, so any
// byte string can be measured and walked.
namespace typist::core {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// The code point starting at pos; advances pos past it (by 1 for a broken
// sequence). At or beyond the end returns U+FFFD and leaves pos alone.
uint32_t decodeUtf8(const std::string& text, size_t& pos);

// 0 for controls, combining marks and zero-width formats, 2 for East Asian
// wide and emoji blocks, 1 for everything else.
int codepointWidth(uint32_t cp);

// Columns the text occupies; ESC up to the next letter takes none, so
// coloured prompts measure as their visible text.
size_t getDisplayWidth(const std::string& text);

// Byte offset at which display column col begins. A wide character that
// straddles col starts there; past the text's width gives its length.
size_t displayColToByteOffset(const std::string& text, size_t col);

}  // namespace typist::core
