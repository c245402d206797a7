#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "query/query_context.hpp"
#include "query/query_engine.hpp"
#include "query/query_result.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::test {

using Params = PropertyMap;

// Ann (30), Bob (25), Cy:Person:Admin (35.5), Oslo:City;
// Ann-KNOWS{since:1999}->Bob-KNOWS->Cy, Ann-LIVES_IN->Oslo.
inline constexpr const char* FIXTURE =
    "CREATE (ann:Person {name: 'Ann', age: 30}), (bob:Person {name: 'Bob', age: 25}), "
    "(cy:Person:Admin {name: 'Cy', age: 35.5}), (oslo:City {name: 'Oslo'}), "
    "(ann)-[:KNOWS {since: 1999}]->(bob), (bob)-[:KNOWS]->(cy), (ann)-[:LIVES_IN]->(oslo)";

// An open database and its query engine. run() takes a statement the way
// the API does: plan first, then a read-only transaction (mode 2) for a plan
// that changes nothing, else a read-write one (mode 0), execute, commit.
class EngineTest : public testing::Test {
protected:
    EngineTest() : path(dir.file("graph.db")) {
        db = std::make_unique<Database>(path, storage::OpenMode::OPEN_OR_CREATE, 256);
        db->open();
        engine = db->getQueryEngine();
    }
    ~EngineTest() override {
        engine.reset();
        db.reset();
        storage::DataManager::readOnlyMode_ = false;
        storage::DataManager::currentSnapshot_ = nullptr;
    }

    query::QueryResult run(const std::string& text, const Params& params = {}) const {
        query::QueryPlan plan = engine->buildPlan(text, query::Language::Cypher);
        const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
        Transaction txn = readOnly ? db->beginReadOnlyTransaction() : db->beginTransaction();
        query::QueryContext context;
        context.parameters = params;
        context.transactionMode = readOnly ? 2 : 0;
        query::QueryResult result = engine->executePlan(std::move(plan), context);
        txn.commit();
        return result;
    }

    // The values of one column, in row order; a missing cell is null.
    static std::vector<PropertyValue> column(const query::QueryResult& result, const std::string& name) {
        std::vector<PropertyValue> values;
        for (const auto& row : result.rows) {
            auto cell = row.find(name);
            values.push_back(cell != row.end() && cell->second.isValue() ? cell->second.asValue() : PropertyValue());
        }
        return values;
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<Database> db;
    std::shared_ptr<query::QueryEngine> engine;
};

// A row's cells as "TYPE:text|" each, so rows compare by kind and value;
// sortedTexts compares two row sets in any order.
inline std::string rowText(const std::vector<PropertyValue>& row) {
    std::string text;
    for (const auto& value : row) text += value.typeName() + ":" + value.toString() + "|";
    return text;
}

inline std::vector<std::string> sortedTexts(const std::vector<std::vector<PropertyValue>>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(rowText(row));
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace graph::test
