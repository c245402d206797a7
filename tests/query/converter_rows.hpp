#pragma once

#include <string>
#include <vector>

#include "query/query_result.hpp"

namespace graph::query::test {

// Each row as one line, its cells in column order joined by "|": a value by
// its text form, a node or an edge as "#" and its id, a missing cell as "-".
inline std::vector<std::string> rowTexts(const QueryResult& result) {
    std::vector<std::string> out;
    for (const auto& row : result.rows) {
        std::string line;
        for (size_t i = 0; i < result.columns.size(); ++i) {
            if (i > 0) line += "|";
            const auto it = row.find(result.columns[i]);
            if (it == row.end()) {
                line += "-";
            } else if (it->second.isNode()) {
                line += "#" + std::to_string(it->second.asNode().getId());
            } else if (it->second.isEdge()) {
                line += "#" + std::to_string(it->second.asEdge().getId());
            } else {
                line += it->second.asValue().toString();
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace graph::query::test
