#pragma once

#include <deque>
#include <string>
#include <vector>

#include "shell/typist/i_terminal.hpp"

namespace graph::test {

// A terminal that plays back a list of keys and records what is written.
// Once the keys run out it reports the end of input.
class ScriptedTerminal : public typist::io::ITerminal {
public:
    std::deque<typist::io::KeyEvent> keys;
    std::string output;
    int columns = 80;
    int beeps = 0;
    int clears = 0;
    bool rawMode = false;

    void type(const std::string& text) {
        for (char c : text) keys.push_back({typist::io::KeyType::Character, c});
    }
    void press(typist::io::KeyType type) { keys.push_back({type, type == typist::io::KeyType::Enter ? '\r' : '\0'}); }

    bool enableRawMode() override {
        rawMode = true;
        return true;
    }
    void disableRawMode() override { rawMode = false; }
    typist::io::KeyEvent readKey() override {
        if (keys.empty()) return {typist::io::KeyType::EndOfInput, 0};
        auto k = keys.front();
        keys.pop_front();
        return k;
    }
    void write(const std::string& text) override { output += text; }
    int getColumns() override { return columns; }
    void clearScreen() override { ++clears; }
    void beep() override { ++beeps; }
};

}  // namespace graph::test
