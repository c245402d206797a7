#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace graph::query {
struct QueryResult;
}

namespace graph {

// Names a label or edge-type token; may be empty.
using TokenResolver = std::function<std::string(int64_t)>;

// Draws the result as a box table followed by a footer such as
// "(1 row, 0.42ms)"; a result without rows gets the footer alone. Widths
// count terminal columns (the line editor's display width, so any UTF-8
// text lines up), and a text wider than 30 columns is cut, between
// characters, to at most 27 and "...".
// Every cell is computed before the first line is written, since the
// widths depend on all rows.
// The cells of the columns named in whole are never cut: EXPLAIN and
// PROFILE rows, whose text is read for the plan it tells.
void printResult(const query::QueryResult& result, const TokenResolver& resolver, int64_t elapsedNs);
void printResult(const query::QueryResult& result, const TokenResolver& resolver, int64_t elapsedNs,
                 std::ostream& out, const std::vector<std::string>& whole = {});

// Milliseconds with two decimals below one second ("1000.00ms" at most),
// else seconds ("1.50s").
std::string formatDuration(int64_t ns);

}  // namespace graph
