#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/query_result.hpp"

namespace graph::test {

// A value's text with map keys in byte order, so that two equal maps built
// in different orders read alike.
inline std::string canonicalText(const PropertyValue& value) {
    if (value.holds<PropertyValue::List>()) {
        std::string text = "[";
        for (const PropertyValue& element : value.get<PropertyValue::List>()) text += canonicalText(element) + ",";
        return text + "]";
    }
    if (!value.holds<PropertyValue::Map>()) return value.toString();
    std::vector<std::string> parts;
    for (const auto& [key, element] : value.get<PropertyValue::Map>())
        parts.push_back(key + ":" + canonicalText(element));
    std::sort(parts.begin(), parts.end());
    std::string text = "{";
    for (const std::string& part : parts) text += part + ",";
    return text + "}";
}

// A node or edge cell shows its id and every property, so a row whose
// entity misses keys differs from the full load.
inline std::string cellText(const query::ResultValue& cell) {
    if (cell.isNode()) {
        return "node#" + std::to_string(cell.asNode().getId()) +
               canonicalText(PropertyValue(cell.asNode().getProperties()));
    }
    if (cell.isEdge()) {
        return "edge#" + std::to_string(cell.asEdge().getId()) +
               canonicalText(PropertyValue(cell.asEdge().getProperties()));
    }
    return canonicalText(cell.asValue());
}

// One line per row, the cells in column order, in the result's row order.
inline std::vector<std::string> rowsWithProperties(const query::QueryResult& result) {
    std::vector<std::string> out;
    for (const auto& row : result.rows) {
        std::string line;
        for (const std::string& column : result.columns) {
            const auto it = row.find(column);
            line += (it == row.end() ? std::string("-") : cellText(it->second)) + "|";
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace graph::test
