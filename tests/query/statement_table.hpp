#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "query/engine_fixture.hpp"

namespace graph::test {

// A table of statements, each case on a database of its own. A case names
// its `setup` statements, the `statement`, and either the text its failure
// must hold (`error`) or the `columns` and `rows` it must give; a case may
// also carry `params`, `ordered` (rows compare in order, else in any),
// `check` with `checkRows` (a query run afterwards, one column "c", to show
// what the statement left behind) and `csv` (the text of a file whose path
// stands for "{csv}" in the statement). Cells compare by kind and value; a
// node or relationship cell reads as "node" or "edge".
// The case most tables need; a table with other fields declares its own.
struct StatementCase {
    std::string name{};
    std::vector<std::string> setup{};
    std::string statement{};
    Params params{};
    std::vector<std::string> columns{};
    std::vector<std::vector<PropertyValue>> rows{};
    bool ordered = false;
    std::string error{};
    std::string check{};
    std::vector<std::vector<PropertyValue>> checkRows{};
};

class StatementTableTest : public EngineTest {
protected:
    using Row = std::vector<PropertyValue>;

    template <class Case>
    void runTable(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ": " + c.statement);
            TempDir caseDir;
            try {
                runCase(c, caseDir);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "setup or check failed: " << e.what();
            }
            engine.reset();
            db.reset();
        }
    }

    static PropertyValue cellText(const query::ResultValue& cell) {
        if (cell.isNode()) return PropertyValue(std::string("node"));
        if (cell.isEdge()) return PropertyValue(std::string("edge"));
        return cell.asValue();
    }

private:
    template <class Case>
    void runCase(const Case& c, const TempDir& caseDir) {
        db = std::make_unique<Database>(caseDir.file("case.db"), storage::OpenMode::OPEN_OR_CREATE, 256);
        db->open();
        engine = db->getQueryEngine();
        for (const auto& step : c.setup) run(step);

        std::string statement = c.statement;
        if constexpr (requires { c.csv; }) {
            if (const size_t at = statement.find("{csv}"); at != std::string::npos) {
                const std::string file = caseDir.file("rows.csv");
                std::ofstream(file) << c.csv;
                statement.replace(at, 5, file);
            }
        }
        Params params;
        if constexpr (requires { c.params; }) params = c.params;

        std::optional<query::QueryResult> result;
        try {
            result = run(statement, params);
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.error.empty()) << "failed: " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        if (result) {
            EXPECT_TRUE(c.error.empty()) << "succeeded, expected a failure with '" << c.error << "'";
            EXPECT_EQ(sortedNames(result->columns), sortedNames(c.columns));
            std::vector<std::string> got;
            for (const auto& cells : result->rows) {
                Row row;
                for (const auto& name : c.columns) {
                    const auto cell = cells.find(name);
                    row.push_back(cell == cells.end() ? PropertyValue() : cellText(cell->second));
                }
                got.push_back(rowText(row));
            }
            std::vector<std::string> want;
            for (const auto& row : c.rows) want.push_back(rowText(row));
            bool ordered = false;
            if constexpr (requires { c.ordered; }) ordered = c.ordered;
            if (!ordered) {
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
            }
            EXPECT_EQ(got, want);
        }
        if constexpr (requires { c.check; }) {
            if (!c.check.empty()) {
                std::vector<Row> checked;
                for (const auto& value : column(run(c.check), "c")) checked.push_back({value});
                EXPECT_EQ(sortedTexts(checked), sortedTexts(c.checkRows)) << c.check;
            }
        }
    }

    static std::vector<std::string> sortedNames(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace graph::test
