#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "query/engine_fixture.hpp"

namespace graph::test {

// An engine over a graph whose nodes carry a "name"; procedure rows are read
// back by those names.
class ProcedureTest : public EngineTest {
protected:
    std::map<int64_t, std::string> namesById() const {
        std::map<int64_t, std::string> names;
        const auto result = run("MATCH (n) RETURN id(n) AS id, n.name AS name");
        const auto ids = column(result, "id");
        const auto texts = column(result, "name");
        for (size_t i = 0; i < ids.size(); ++i) names[ids[i].get<int64_t>()] = texts[i].toString();
        return names;
    }

    int64_t idOf(const std::string& name) const {
        for (const auto& [id, text] : namesById()) {
            if (text == name) return id;
        }
        ADD_FAILURE() << "no node named " << name;
        return -1;
    }

    // (name of the row's nodeId, value of column) in row order.
    std::vector<std::pair<std::string, PropertyValue>> named(const std::string& query,
                                                             const std::string& valueColumn) const {
        const auto names = namesById();
        const auto result = run(query);
        const auto ids = column(result, "nodeId");
        const auto values = column(result, valueColumn);
        std::vector<std::pair<std::string, PropertyValue>> rows;
        for (size_t i = 0; i < ids.size(); ++i) rows.emplace_back(names.at(ids[i].get<int64_t>()), values[i]);
        return rows;
    }

    // The message the statement fails with; empty when it runs.
    std::string errorOf(const std::string& query) const {
        try {
            run(query);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace graph::test
