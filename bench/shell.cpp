// The shell's per-keystroke and per-result work: drawing a large result
// table, one Tab completion, and redrawing a long edited line.
#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "query/query_result.hpp"
#include "shell/cypher_completer.hpp"
#include "shell/result_printer.hpp"
#include "shell/typist/editor.hpp"
#include "shell/typist/history.hpp"
#include "shell/typist/i_terminal.hpp"

namespace {

// Times three pieces of interactive shell work with no real terminal: printing a result table,
// completing a line and redrawing an edited one. Output goes to sinks that accept whatever they
// are given and keep none of the text, so the figures show formatting and drawing work, not the
// speed of a device. The table rows and the edited line are built before their timed loops, which
// then repeat a single call.
class NullBuffer : public std::streambuf {
protected:
    // Returning the character reports it as accepted; an end-of-file result would set the stream's
    // badbit and later output would be skipped.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class NullTerminal : public typist::io::ITerminal {
public:
    // A running byte count gives the drawn text a visible use, which the redraw benchmark hands to
    // DoNotOptimize at its end.
    size_t written = 0;
    bool enableRawMode() override { return true; }
    void disableRawMode() override {}
    typist::io::KeyEvent readKey() override { return {typist::io::KeyType::EndOfInput, 0}; }
    void write(const std::string& text) override { written += text.size(); }
    int getColumns() override { return 120; }
    void clearScreen() override {}
    void beep() override {}
};

void BM_PrintResult10kRows5Columns(benchmark::State& state) {
    graph::query::QueryResult result;
    result.columns = {"id", "name", "score", "tags", "active"};
    for (int64_t i = 0; i < 10000; ++i) {
        result.rows.push_back({
            {"id", graph::PropertyValue(i)},
            {"name", graph::PropertyValue("person-" + std::to_string(i))},
            {"score", graph::PropertyValue(static_cast<double>(i) / 7.0)},
            {"tags", graph::PropertyValue(graph::PropertyValue::List{graph::PropertyValue("a"), graph::PropertyValue(i % 3)})},
            {"active", graph::PropertyValue(i % 2 == 0)},
        });
    }
    NullBuffer buffer;
    std::ostream out(&buffer);
    for (auto _ : state) graph::printResult(result, {}, 420'000, out);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PrintResult10kRows5Columns)->Unit(benchmark::kMicrosecond);

void BM_CompleteOneLetterPrefix(benchmark::State& state) {
    const graph::cli::CypherCompleter completer;
    for (auto _ : state) {
        std::vector<std::string> out;
        completer.complete("MATCH (n) RETURN c", out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_CompleteOneLetterPrefix)->Unit(benchmark::kMicrosecond);

void BM_RefreshLine10kBytes(benchmark::State& state) {
    auto terminal = std::make_shared<NullTerminal>();
    typist::frontend::Editor editor(terminal, std::make_shared<typist::core::History>(100));
    for (int i = 0; i < 10000; ++i) editor.handleKey({typist::io::KeyType::Character, static_cast<char>('a' + i % 26)}, "> ");
    // Half as many left presses as typed letters, so the redraw is measured with the cursor inside
    // the line and not at its end.
    for (int i = 0; i < 5000; ++i) editor.handleKey({typist::io::KeyType::ArrowLeft, 0}, "> ");
    // The escape sequences take no room on screen: the prompt shows two columns, the bracket and
    // the blank.
    for (auto _ : state) editor.refreshLine("\x1b[38;5;105;1m>\x1b[0m ");
    benchmark::DoNotOptimize(terminal->written);
}
BENCHMARK(BM_RefreshLine10kBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
