/*
 * Pins the wording of syntax errors. prettifyErrorMessage is tried directly on pairs of raw and
 * cleaned text, then through syntaxError, which puts the position in front and throws, and last
 * from eight threads at once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cypher/throwing_error_listener.hpp"

namespace {

TEST(SyntaxErrorMessage, TokenNamesBecomeReadable) {
    struct Case {
        std::string raw;
        std::string cleaned;
    };
    // In the first row <EOF> becomes "end of input", K_INDEX loses its prefix and gains quotes, ID
    // becomes "identifier", and the braces turn into "one of:".
    const std::vector<Case> cases = {
        {"mismatched input '<EOF>' expecting {K_INDEX, ID}",
         "mismatched input 'end of input' expecting one of: 'INDEX', identifier"},
        {"no viable alternative at input '<EOF>'", "no viable alternative at input 'end of input'"},
        {"mismatched input ')' expecting {StringLiteral, L_SKIP, '('}",
         "mismatched input ')' expecting one of: string, 'SKIP', '('"},
        // Without braces "expecting" stays as it is.
        {"missing ')' expecting K_RETURN", "missing ')' expecting 'RETURN'"},
        // Quoted input text is rewritten like token names.
        {"extraneous input 'K_FOO' expecting ID", "extraneous input ''FOO'' expecting identifier"},
        // Word boundaries: names inside longer words stay.
        {"token recognition error at: 'IDX'", "token recognition error at: 'IDX'"},
        {"expecting   {K_MATCH}", "expecting one of: 'MATCH'"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrowingErrorListener::prettifyErrorMessage(c.raw), c.cleaned) << c.raw;
    }
}

TEST(SyntaxErrorMessage, ListenerThrowsWithLineColumnAndCleanedText) {
    ThrowingErrorListener listener;
    try {
        // The recognizer, token and exception are null: the thrown text rests on line, column and
        // message alone.
        listener.syntaxError(nullptr, nullptr, 2, 7, "mismatched input '<EOF>' expecting {K_INDEX, ID}", nullptr);
        // Reached only when the call returns normally, which would otherwise let the test pass
        // without a check.
        FAIL() << "syntaxError returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Syntax Error at line 2:7 - mismatched input 'end of input' expecting one of: 'INDEX', "
                     "identifier");
    }
}

TEST(SyntaxErrorMessage, CleaningRunsOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so no string moves while they run, and each thread writes
    // only its own slot.
    std::vector<std::string> results(8);
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 200; ++i) {
                results[t] = ThrowingErrorListener::prettifyErrorMessage("expecting {K_MATCH, ID, StringLiteral}");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "expecting one of: 'MATCH', identifier, string");
}

}  // namespace
