/*
 * Checks how raw terminal bytes become key events. A scripted byte source stands in for the
 * terminal, and decodeAll() pulls events from one decoder until the source has ended, so whatever
 * the decoder carries from one key to the next is tested as well. Sequences that mean no key must
 * still be consumed whole and give a single None, or their remaining bytes would show up as typed
 * characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/typist/key_decoder.hpp"

using typist::io::KeyDecoder;
using typist::io::KeyEvent;
using typist::io::KeyType;

namespace {

// Bytes fed to the decoder; a byte is "ready" after an escape only when
// the feed still holds one, as a terminal would have it within 50 ms.
class ByteFeed : public typist::io::ByteSource {
public:
    explicit ByteFeed(std::string bytes) : bytes_(std::move(bytes)) {}
    // The end is noted only by a read that finds nothing, not by the one that takes the last byte.
    // This lets the decoder finish the last key before it sees EndOfInput.
    int readByte() override {
        if (pos_ >= bytes_.size()) {
            ended_ = true;
            return -1;
        }
        // Without the cast a byte of 0xFF could come out as -1, the value that means no byte,
        // where char is signed.
        return static_cast<unsigned char>(bytes_[pos_++]);
    }
    // Ignores the timeout and answers at once, so a lone escape is decided without waiting.
    bool byteReady(int) override { return pos_ < bytes_.size(); }
    bool ended() const override { return ended_; }

private:
    std::string bytes_;
    size_t pos_ = 0;
    bool ended_ = false;
};

// None events are kept in the result, so the tests can see that a sequence was swallowed. The loop
// relies on the source ending: one that only pauses would keep it running forever.
std::vector<KeyEvent> decodeAll(const std::string& bytes) {
    ByteFeed feed(bytes);
    KeyDecoder decoder;
    std::vector<KeyEvent> keys;
    for (;;) {
        KeyEvent k = decoder.next(feed);
        if (k.type == KeyType::EndOfInput) break;
        keys.push_back(k);
    }
    return keys;
}

std::vector<KeyType> typesOf(const std::vector<KeyEvent>& keys) {
    std::vector<KeyType> types;
    for (const auto& k : keys) types.push_back(k.type);
    return types;
}

}  // namespace

TEST(KeyDecoder, MapsControlBytesToTheirKeys) {
    struct Case {
        int byte;
        KeyType type;
    };
    // Ctrl with a letter sends the letter's place in the alphabet, so 1 is Ctrl-A and 23 is
    // Ctrl-W. Control bytes without a key of their own, such as 0 or 7, arrive as Character with
    // the byte in ch. Bytes 10, 13 and 27 are left to the next test, since what follows them
    // matters.
    const Case cases[] = {
        {1, KeyType::CtrlA},  {2, KeyType::CtrlB},      {3, KeyType::CtrlC},     {4, KeyType::CtrlD},
        {5, KeyType::CtrlE},  {6, KeyType::CtrlF},      {8, KeyType::Backspace}, {127, KeyType::Backspace},
        {9, KeyType::Tab},    {11, KeyType::CtrlK},     {12, KeyType::CtrlL},    {14, KeyType::CtrlN},
        {16, KeyType::CtrlP}, {20, KeyType::CtrlT},     {21, KeyType::CtrlU},    {23, KeyType::CtrlW},
        {0, KeyType::Character}, {7, KeyType::Character}, {15, KeyType::Character}, {17, KeyType::Character},
        {22, KeyType::Character}, {28, KeyType::Character}, {'a', KeyType::Character}, {200, KeyType::Character},
    };
    for (const auto& c : cases) {
        // Built by count and character because byte 0 would end a C string and leave nothing to
        // decode.
        const auto keys = decodeAll(std::string(1, static_cast<char>(c.byte)));
        ASSERT_EQ(keys.size(), 1u) << c.byte;
        EXPECT_EQ(keys[0].type, c.type) << c.byte;
        if (c.type == KeyType::Character) EXPECT_EQ(keys[0].ch, static_cast<char>(c.byte));
        else EXPECT_EQ(keys[0].ch, 0);
    }
}

TEST(KeyDecoder, LineEndsAndEscapeSequencesBecomeOneKeyEach) {
    using K = KeyType;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<KeyType> keys;
    };
    // A sequence cut off by the end of input gives one Escape, and the bytes already read are not
    // handed out as characters. In the arrow sequences the 5 after the semicolon marks Ctrl and
    // moves by word, while the 2 for Shift gives None. The literals for alt b and f are split
    // because b and f are hex digits and would otherwise join the \x1b before them.
    const Case cases[] = {
        {"CR LF is one Enter", "\r\n", {K::Enter}},
        {"CR alone", "\r", {K::Enter}},
        {"LF alone", "\n", {K::Enter}},
        {"CR CR", "\r\r", {K::Enter, K::Enter}},
        {"CR LF LF", "\r\n\n", {K::Enter, K::Enter}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {K::ArrowUp, K::ArrowDown, K::ArrowRight, K::ArrowLeft}},
        {"home and end", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~", {K::Home, K::End, K::Home, K::End, K::Home, K::End}},
        {"delete", "\x1b[3~", {K::Delete}},
        {"insert is no key", "\x1b[2~", {K::None}},
        {"ctrl arrows", "\x1b[1;5C\x1b[1;5D", {K::WordRight, K::WordLeft}},
        {"shift arrow is no key", "\x1b[1;2C", {K::None}},
        {"alt b and f", "\x1b" "b\x1b" "f", {K::WordLeft, K::WordRight}},
        {"lone escape", "\x1b", {K::Escape}},
        {"escape then x consumes the x", "\x1bxy", {K::None, K::Character}},
        {"escape O other", "\x1bOQ", {K::None}},
        {"cut-off sequence", "\x1b[", {K::Escape}},
        {"cut-off after a digit", "\x1b[1", {K::Escape}},
        // Unknown sequences are consumed up to their final byte.
        {"F5 leaves no tilde", "\x1b[15~a", {K::None, K::Character}},
        {"bracketed paste marker", "\x1b[200~", {K::None}},
        {"shift tab", "\x1b[Z", {K::None}},
        {"private parameters", "\x1b[?25h", {K::None}},
    };
    for (const auto& c : cases) EXPECT_EQ(typesOf(decodeAll(c.bytes)), c.keys) << c.name;
}

// The decoder does not assemble UTF-8: the two bytes of one accented letter come as two Character
// events, and joining them is up to the caller. Enter carries 13 in ch, unlike the control keys
// above, which leave it 0.
TEST(KeyDecoder, MultiByteCharacterArrivesByteByByte) {
    const auto keys = decodeAll("\xC3\xA9");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, KeyType::Character);
    EXPECT_EQ(keys[0].ch, '\xC3');
    EXPECT_EQ(keys[1].ch, '\xA9');
    EXPECT_EQ(decodeAll("\r")[0].ch, 13);
}

TEST(KeyDecoder, EndOfInputIsReportedOnlyWhenTheSourceHasEnded) {
    ByteFeed feed("");
    KeyDecoder decoder;
    EXPECT_EQ(decoder.next(feed).type, KeyType::EndOfInput);

    // A source that has bytes later but none now gives no key.
    struct Idle : typist::io::ByteSource {
        int readByte() override { return -1; }
        bool byteReady(int) override { return false; }
        bool ended() const override { return false; }
    } idle;
    // The same decoder has just reported the end of another source. It must ask this one afresh
    // and answer None, because a failed read alone does not mean the input is over.
    EXPECT_EQ(decoder.next(idle).type, KeyType::None);
}
