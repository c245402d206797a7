#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace graph::storage {

// A text table with borders: an optional centred title, a header row and
// rows of plain cells, each column as wide as its widest text. Widths count
// terminal columns (the line editor's display width), so any UTF-8 text
// lines up. Columns are added before the first row; every column then holds
// one cell per row.
class TableFormatter {
public:
    // UNICODE draws with box-drawing pieces; any other value with ASCII.
    enum class BorderStyle : int { UNICODE = 0, ASCII = 1 };

    struct Column {
        std::string header;
        size_t width = 0;  // widest of the header and every cell, in terminal columns
        std::vector<std::string> values;
    };

    TableFormatter(BorderStyle style, size_t margin);

    void addColumn(const std::string& header);
    // One cell per column, in column order. Throws std::runtime_error "Row
    // data size doesn't match column count" and changes nothing otherwise.
    void addRow(const std::vector<std::string>& row);
    // Nothing without columns. A title wider than the table is written
    // without centring spaces.
    void print(std::ostream& out) const;

    // Printed centred above the header row when not empty.
    std::string title;

private:
    void printBorder(std::ostream& out, const std::string& left, const std::string& junction,
                     const std::string& right) const;

    std::vector<Column> columns_;
    BorderStyle style_;
    size_t margin_;
    std::string topLeft_, topRight_, bottomLeft_, bottomRight_;
    std::string horizontal_, vertical_;
    std::string leftTee_, rightTee_, topTee_, bottomTee_, cross_;
};

}  // namespace graph::storage
