/*
 * Turns query results into terminal tables, and defines how nodes, relationships and property maps
 * read as text. printResult gets the text of each cell a row has from cellText, which goes through
 * valueText, nodeText or edgeText down to formatProps and resolveToken; that text is cut and
 * measured before any drawing starts. Measuring, cutting and padding share one idea of a column,
 * the display width, since byte lengths would push the borders out of line.
 */
#include "shell/result_printer.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "query/query_result.hpp"
#include "shell/ansi.hpp"
#include "shell/typist/display_width.hpp"

namespace graph {

namespace query {

// Without a resolver the id itself is shown, so token 7 reads "?7". A resolver's answer is
// returned unchanged, even when it is empty.
std::string ResultValue::resolveToken(int64_t id, const std::function<std::string(int64_t)>& resolver) {
    if (resolver) return resolver(id);
    return "?" + std::to_string(id);
}

// Gives an empty string for no properties, which lets the callers leave out the separating blank
// as well. The keys are sorted through pointers into props, so none is copied and the text doesn't
// depend on the map's iteration order: keys "b" and "a" print with "a" first.
std::string ResultValue::formatProps(const PropertyMap& props) {
    if (props.empty()) return {};
    std::vector<const std::string*> keys;
    keys.reserve(props.size());
    for (const auto& [key, value] : props) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) text += ", ";
        text += *keys[i];
        text += ": ";
        text += props.at(*keys[i]).toString();
    }
    text += "}";
    return text;
}

}  // namespace query

namespace {

// A text of exactly 30 columns is kept; from 31 on, 27 columns plus three dots make 30 at most, so
// the two constants must move together.
constexpr size_t kMaxCellColumns = 30;
constexpr size_t kCutColumns = 27;

size_t columnsOf(const std::string& text) { return typist::core::getDisplayWidth(text); }

// Cut between characters: a wide character that would straddle the cut is
// left out, and marks that combine with the last character kept stay.
std::string cut(std::string text) {
    if (columnsOf(text) <= kMaxCellColumns) return text;
    // With 16 characters of two columns each (32 in all), the offset falls after the 13th, at 26
    // columns, because a 14th would reach 28.
    size_t end = typist::core::displayColToByteOffset(text, kCutColumns);
    // The offset stops as soon as 27 columns are reached, before any marks of width 0 that follow,
    // so the loop takes those in. It halts at ESC, which also measures 0: keeping it would leave
    // the start of an escape sequence without its end.
    for (size_t next = end; next < text.size() && text[next] != '\x1b';) {
        if (typist::core::codepointWidth(typist::core::decodeUtf8(text, next)) != 0) break;
        end = next;
    }
    text.resize(end);
    text += "...";
    return text;
}

std::string nodeText(const Node& node, const TokenResolver& resolver) {
    using query::ResultValue;
    std::string text = "(";
    for (int64_t label : node.getLabelIds()) {
        // Label id 0 is skipped, colon included, just as edgeText skips type id 0.
        if (label == 0) continue;
        text += ":";
        text += ResultValue::resolveToken(label, resolver);
    }
    const std::string props = ResultValue::formatProps(node.getProperties());
    if (!props.empty()) text += " " + props;
    return text + ")";
}

std::string edgeText(const Edge& edge, const TokenResolver& resolver) {
    using query::ResultValue;
    std::string text = "[";
    if (edge.getTypeId() != 0) text += ":" + ResultValue::resolveToken(edge.getTypeId(), resolver);
    const std::string props = ResultValue::formatProps(edge.getProperties());
    if (!props.empty()) text += " " + props;
    return text + "]";
}

// The text form, except that nodes and relationships inside lists and maps
// print as node and edge cells do.
std::string valueText(const PropertyValue& value, const TokenResolver& resolver) {
    // Values with no entity anywhere inside take the short way through toString; the others are
    // walked here because toString isn't given the resolver.
    if (!value.containsEntity()) return value.toString();
    if (value.isEntity()) {
        const auto& reference = value.get<EntityReference>();
        return reference.isNode() ? nodeText(*reference.node(), resolver) : edgeText(*reference.edge(), resolver);
    }
    std::string text;
    bool first = true;
    if (value.holds<PropertyValue::List>()) {
        text = "[";
        for (const auto& element : value.get<PropertyValue::List>()) {
            if (!first) text += ", ";
            first = false;
            text += valueText(element, resolver);
        }
        return text + "]";
    }
    // What is left is read as a map, entities and lists having returned above. Nested values go
    // through valueText again, so the recursion is as deep as the value.
    text = "{";
    for (const auto& [key, element] : value.get<PropertyValue::Map>()) {
        if (!first) text += ", ";
        first = false;
        text += key + ": " + valueText(element, resolver);
    }
    return text + "}";
}

std::string cellText(const query::ResultValue& cell, const TokenResolver& resolver) {
    if (cell.isValue()) return valueText(cell.asValue(), resolver);
    if (cell.isNode()) return nodeText(cell.asNode(), resolver);
    return edgeText(cell.asEdge(), resolver);
}

// Never shortens: a text already at or over width is appended as it is. The check guards the
// subtraction, which would wrap round in size_t.
void padTo(std::string& line, const std::string& text, size_t width) {
    line += text;
    const size_t used = columnsOf(text);
    if (used < width) line.append(width - used, ' ');
}

std::string border(const char* left, const char* middle, const char* right, const std::vector<size_t>& widths) {
    std::string line = ansi::dim(left);
    for (size_t i = 0; i < widths.size(); ++i) {
        std::string dashes;
        // The dash is three bytes long in UTF-8, hence the factor.
        dashes.reserve(widths[i] * 3);
        for (size_t j = 0; j < widths[i]; ++j) dashes += "\xE2\x94\x80";  // ─
        line += ansi::dim(dashes);
        if (i + 1 < widths.size()) line += ansi::dim(middle);
    }
    line += ansi::dim(right);
    line += '\n';
    return line;
}

}  // namespace

// Works in whole microseconds and drops the rest: 420,000 ns gives 420 and prints "0.42ms". The
// unit is chosen from ns before rounding, which is why 999,999,999 ns stays in milliseconds and
// rounds up to "1000.00ms".
std::string formatDuration(int64_t ns) {
    const int64_t micros = ns / 1000;
    char text[64];
    if (ns <= 999'999'999) std::snprintf(text, sizeof text, "%.2fms", static_cast<double>(micros) / 1000.0);
    else std::snprintf(text, sizeof text, "%.2fs", static_cast<double>(micros) / 1'000'000.0);
    return text;
}

void printResult(const query::QueryResult& result, const TokenResolver& resolver, int64_t elapsedNs) {
    printResult(result, resolver, elapsedNs, std::cout);
}

void printResult(const query::QueryResult& result, const TokenResolver& resolver, int64_t elapsedNs,
                 std::ostream& out, const std::vector<std::string>& whole) {
    const size_t rowCount = result.rows.size();
    const std::string footer = "(" + std::to_string(rowCount) + (rowCount == 1 ? " row, " : " rows, ") +
                               formatDuration(elapsedNs) + ")";
    if (rowCount == 0) {
        out << ansi::dim(footer) << "\n";
        return;
    }

    const size_t columnCount = result.columns.size();
    std::vector<std::string> headers;
    std::vector<size_t> widths;
    headers.reserve(columnCount);
    for (const auto& name : result.columns) {
        headers.push_back(cut(name));
        widths.push_back(columnsOf(headers.back()));
    }
    struct Cell {
        std::string text;
        bool missing = false;
    };
    std::vector<Cell> cells;
    cells.reserve(rowCount * columnCount);
    std::vector<bool> cutColumn;
    cutColumn.reserve(columnCount);
    // One flag per column, in column order, so that whole is searched once per column and not
    // again for every row.
    for (const auto& name : result.columns) {
        cutColumn.push_back(std::find(whole.begin(), whole.end(), name) == whole.end());
    }
    for (const auto& row : result.rows) {
        for (size_t c = 0; c < columnCount; ++c) {
            // A row is searched by column name. A name it lacks prints as "null" and is flagged,
            // so that the drawing loop can turn such cells grey.
            const auto it = row.find(result.columns[c]);
            Cell cell;
            if (it == row.end()) {
                cell.text = "null";
                cell.missing = true;
            } else {
                cell.text = cellText(it->second, resolver);
                if (cutColumn[c]) cell.text = cut(std::move(cell.text));
            }
            widths[c] = std::max(widths[c], columnsOf(cell.text));
            // Stored row after row with exactly one cell per column, missing ones included; the
            // drawing loop relies on that when it indexes r * columnCount + c.
            cells.push_back(std::move(cell));
        }
    }
    // Adds one blank on each side. A widest text of 5 gives 7, drawn as a leading blank and the
    // text padded to 6, while the borders draw 7 dashes.
    for (auto& w : widths) w += 2;

    const bool color = ansi::colorEnabled();
    const std::string bar = ansi::dim("\xE2\x94\x82");  // │
    std::string line;
    out << border("\xE2\x94\x8C", "\xE2\x94\xAC", "\xE2\x94\x90", widths);  // ┌ ┬ ┐
    line = bar;
    for (size_t c = 0; c < columnCount; ++c) {
        std::string head = " ";
        padTo(head, headers[c], widths[c] - 1);
        line += ansi::boldWhite(head);
        line += bar;
    }
    out << line << "\n";
    out << border("\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4", widths);  // ├ ┼ ┤
    for (size_t r = 0; r < rowCount; ++r) {
        line = bar;
        for (size_t c = 0; c < columnCount; ++c) {
            const Cell& cell = cells[r * columnCount + c];
            const bool grey = cell.missing && color;
            if (grey) line += "\x1b[3;90m";
            line += ' ';
            padTo(line, cell.text, widths[c] - 1);
            // Reset before the bar, so that the grey doesn't run on into the border.
            if (grey) line += "\x1b[0m";
            line += bar;
        }
        line += '\n';
        out << line;
    }
    out << border("\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\x98", widths);  // └ ┴ ┘
    out << ansi::dim(footer) << "\n";
}

}  // namespace graph
