/*
 * Collects text cells column by column and draws them as a bordered table. Widths are kept up to
 * date as data comes in: addColumn starts from the header, addRow widens where needed, and print
 * only reads them. The drawing rests on two rules: every column holds the same number of cells,
 * and no text is wider than its column.
 */
#include "shell/table_formatter.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "shell/typist/display_width.hpp"

namespace graph::storage {

namespace {
size_t columnsOf(const std::string& text) { return typist::core::getDisplayWidth(text); }
}  // namespace

TableFormatter::TableFormatter(BorderStyle style, size_t margin) : style_(style), margin_(margin) {
    if (style_ == BorderStyle::UNICODE) {
        topLeft_ = "┌";
        topRight_ = "┐";
        bottomLeft_ = "└";
        bottomRight_ = "┘";
        horizontal_ = "─";
        vertical_ = "│";
        leftTee_ = "├";
        rightTee_ = "┤";
        topTee_ = "┬";
        bottomTee_ = "┴";
        cross_ = "┼";
    } else {
        topLeft_ = topRight_ = bottomLeft_ = bottomRight_ = "+";
        leftTee_ = rightTee_ = topTee_ = bottomTee_ = cross_ = "+";
        horizontal_ = "-";
        vertical_ = "|";
    }
}

void TableFormatter::addColumn(const std::string& header) {
    Column column;
    column.header = header;
    column.width = columnsOf(header);
    // A column added after rows gets empty cells for them, keeping every
    // column the same length.
    if (!columns_.empty()) column.values.resize(columns_.front().values.size());
    columns_.push_back(std::move(column));
}

void TableFormatter::addRow(const std::vector<std::string>& row) {
    // Checked before any push, since a partly stored row would leave columns of different lengths.
    if (row.size() != columns_.size()) throw std::runtime_error("Row data size doesn't match column count");
    for (size_t i = 0; i < row.size(); ++i) {
        columns_[i].values.push_back(row[i]);
        columns_[i].width = std::max(columns_[i].width, columnsOf(row[i]));
    }
}

void TableFormatter::printBorder(std::ostream& out, const std::string& left, const std::string& junction,
                                 const std::string& right) const {
    out << left;
    for (size_t c = 0; c < columns_.size(); ++c) {
        for (size_t i = 0; i < columns_[c].width + 2 * margin_; ++i) out << horizontal_;
        out << (c + 1 < columns_.size() ? junction : right);
    }
    out << std::endl;
}

void TableFormatter::print(std::ostream& out) const {
    if (columns_.empty()) return;
    const std::string pad(margin_, ' ');
    // Draws a cell and the bar to its right; the caller writes the bar at the left edge. The
    // subtraction can't wrap, as width is the maximum over the column's header and cells.
    auto cell = [&](const std::string& text, size_t width) {
        out << pad << text << std::string(width - columnsOf(text), ' ') << pad << vertical_;
    };

    // One for the left edge, then per column its width, both margins and the bar after it. Widths
    // 3 and 5 with margin 1 give 1 + 6 + 8 = 15.
    size_t lineWidth = 1;
    for (const Column& column : columns_) lineWidth += column.width + 2 * margin_ + 1;

    printBorder(out, topLeft_, topTee_, topRight_);
    if (!title.empty()) {
        // The 2 stands for the outer bars. In a line of 15, a title of 5 columns with margin 1
        // uses 9 and leaves 6, so 3 on each side; an odd remainder puts the extra blank on the
        // right.
        const size_t used = columnsOf(title) + 2 * margin_ + 2;
        const size_t spare = lineWidth > used ? lineWidth - used : 0;
        const size_t left = spare / 2;
        out << vertical_ << pad << std::string(left, ' ') << title << std::string(spare - left, ' ') << pad
            << vertical_ << std::endl;
        printBorder(out, leftTee_, cross_, rightTee_);
    }
    out << vertical_;
    for (const Column& column : columns_) cell(column.header, column.width);
    out << std::endl;
    printBorder(out, leftTee_, cross_, rightTee_);
    const size_t rows = columns_.front().values.size();
    for (size_t r = 0; r < rows; ++r) {
        out << vertical_;
        for (const Column& column : columns_) cell(column.values[r], column.width);
        out << std::endl;
    }
    printBorder(out, bottomLeft_, bottomTee_, bottomRight_);
}

}  // namespace graph::storage
