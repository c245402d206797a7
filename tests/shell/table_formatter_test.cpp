/*
 * Compares the complete text that TableFormatter prints with the expected tables, in ASCII and
 * Unicode borders. The printed helper turns a table into a string, and fieldValueTable builds the
 * small two-column table shared by the plain, title and refused-row tests. Columns have to be
 * added before rows, because a row must have as many cells as there are columns.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "shell/table_formatter.hpp"

namespace graph::storage {
namespace {

std::string printed(const TableFormatter& table) {
    std::ostringstream out;
    table.print(out);
    return out.str();
}

TableFormatter fieldValueTable(const std::string& title = "") {
    // The second argument is the number of blanks on each side of a cell.
    TableFormatter table(TableFormatter::BorderStyle::ASCII, 1);
    table.addColumn("Field");
    table.addColumn("Value");
    table.addRow({"ID", "7"});
    // An empty title draws no title row, as the first test shows.
    table.title = title;
    return table;
}

TEST(TableFormatter, AsciiTableWithoutTitleHasBordersHeaderAndRows) {
    EXPECT_EQ(printed(fieldValueTable()),
              "+-------+-------+\n"
              "| Field | Value |\n"
              "+-------+-------+\n"
              "| ID    | 7     |\n"
              "+-------+-------+\n");
}

TEST(TableFormatter, TitleIsCentredWithTheOddSpaceOnTheRight) {
    // The title spans both columns and the border between them: 7 + 1 + 7 = 15. "Metadata" leaves
    // 7 blanks, 3 on the left and 4 on the right.
    EXPECT_EQ(printed(fieldValueTable("Metadata")),
              "+-------+-------+\n"
              "|   Metadata    |\n"
              "+-------+-------+\n"
              "| Field | Value |\n"
              "+-------+-------+\n"
              "| ID    | 7     |\n"
              "+-------+-------+\n");
    // Even spare width: both sides alike.
    EXPECT_NE(printed(fieldValueTable("Metadat")).find("|    Metadat    |\n"), std::string::npos);
}

TEST(TableFormatter, LongCellWidensItsColumnAndEmptyCellsArePadded) {
    // With a padding of 2, the nine letters of "wide cell" need 13 dashes, and the one-letter
    // header "B" needs 5 although its cell is empty.
    TableFormatter table(TableFormatter::BorderStyle::ASCII, 2);
    table.addColumn("A");
    table.addColumn("B");
    table.addRow({"wide cell", ""});
    EXPECT_EQ(printed(table),
              "+-------------+-----+\n"
              "|  A          |  B  |\n"
              "+-------------+-----+\n"
              "|  wide cell  |     |\n"
              "+-------------+-----+\n");
}

TEST(TableFormatter, UnicodeStyleDrawsWholeBoxPieces) {
    TableFormatter table(TableFormatter::BorderStyle::UNICODE, 1);
    table.addColumn("Ab");
    table.addColumn("C");
    table.addRow({"x", "yz"});
    EXPECT_EQ(printed(table),
              "┌────┬────┐\n"
              "│ Ab │ C  │\n"
              "├────┼────┤\n"
              "│ x  │ yz │\n"
              "└────┴────┘\n");
}

TEST(TableFormatter, MultiByteTextLinesUpByTerminalColumns) {
    TableFormatter table(TableFormatter::BorderStyle::ASCII, 1);
    table.title = "Ελένη";
    table.addColumn("Name");
    table.addColumn("Ω");
    // "日本語" takes 6 columns but 9 bytes, so counting bytes would make the second column too wide.
    // The title's 5 columns leave 10 of the inner 15, five on each side.
    table.addRow({"Zoë", "日本語"});
    table.addRow({"Bo", "x"});
    EXPECT_EQ(printed(table),
              "+------+--------+\n"
              "|     Ελένη     |\n"
              "+------+--------+\n"
              "| Name | Ω      |\n"
              "+------+--------+\n"
              "| Zoë  | 日本語 |\n"
              "| Bo   | x      |\n"
              "+------+--------+\n");
}

TEST(TableFormatter, EmptyTablesPrintOnlyWhatTheyHave) {
    // Without columns nothing is printed, not even the title that was set.
    TableFormatter none(TableFormatter::BorderStyle::ASCII, 1);
    none.title = "Title";
    EXPECT_EQ(printed(none), "");

    // With a column but no rows, the rule under the header and the closing border follow each
    // other directly.
    TableFormatter noRows(TableFormatter::BorderStyle::ASCII, 1);
    noRows.addColumn("Key");
    EXPECT_EQ(printed(noRows),
              "+-----+\n"
              "| Key |\n"
              "+-----+\n"
              "+-----+\n");
}

TEST(TableFormatter, RowOfWrongLengthIsRefusedAndChangesNothing) {
    TableFormatter table = fieldValueTable();
    const std::string before = printed(table);
    // One row is too short and one too long for the two columns.
    for (const auto& row : {std::vector<std::string>{"only one"}, std::vector<std::string>{"a", "b", "c"}}) {
        try {
            table.addRow(row);
            // Reached only if addRow did not throw; the failure is recorded and the loop goes on.
            ADD_FAILURE() << "a row of " << row.size() << " cells was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Row data size doesn't match column count");
        }
    }
    // Both refused rows must leave no trace, neither in the cells nor in the column widths.
    EXPECT_EQ(printed(table), before);
}

}  // namespace
}  // namespace graph::storage
