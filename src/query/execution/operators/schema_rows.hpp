/*
 * Builds string-only records and joined text for the schema statements.
 */
#pragma once

#include <string>
#include <vector>

#include "query/execution/record.hpp"

// Row building shared by the schema statements: every value is a string.
namespace graph::query::execution::operators::schema_rows {

inline Record row(const std::vector<std::string>& columns, const std::vector<std::string>& values) {
    Record record;
    // Pairs by position and stops at the shorter list, so surplus columns stay unbound and surplus
    // values are dropped.
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) record.setValue(columns[i], PropertyValue(values[i]));
    return record;
}

inline std::vector<Record> result(const std::string& message) { return {row({"result"}, {message})}; }

// Separators go only between parts: "a" and "b" with ", " give "a, b", and an empty list gives "".
inline std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

}  // namespace graph::query::execution::operators::schema_rows
