#pragma once

// Statements that fail part way, after some of their writes, for the tests
// that run them inside an explicit transaction through the C++ and the C
// interface and then compare the committed graph with one that never ran
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "api/value_text.hpp"
#include "qav/qav.hpp"

namespace qav::test {

struct FailingStatement {
    const char* name;
    const char* statement;
    const char* error;  // a part of the error text
    // A query limit set (auto-commit) before the transaction and lifted after.
    const char* limit = nullptr;
};

// Row 1800 of 2500 fails, so each statement has written for a while first.
inline const std::vector<FailingStatement>& failingStatements() {
    static const std::vector<FailingStatement> cases = {
        {"create nodes", "UNWIND range(1, 2500) AS i CREATE (:X {v: 10 / (1800 - i)})", "Division by zero"},
        {"create edges and nodes", "UNWIND range(1, 2500) AS i MATCH (k:Keep) CREATE (k)-[:E {v: 10 / (1800 - i)}]->(:Y)",
         "Division by zero"},
        {"merge", "UNWIND range(1, 2500) AS i MERGE (m:M {k: i}) ON CREATE SET m.v = 10 / (1800 - i)",
         "Division by zero"},
        {"set properties", "MATCH (s:S) SET s.tag = 2, s.v = 10 / (1800 - s.i)", "Division by zero"},
        {"set labels", "MATCH (s:S) SET s:T SET s.v = 10 / (1800 - s.i)", "Division by zero"},
        {"remove", "MATCH (s:S) REMOVE s.tag, s:S2 SET s.v = 10 / (1800 - s.i)", "Division by zero"},
        {"set edge properties", "MATCH (:Keep)-[r:R]->(s) SET r.w = 10 / (3 - s.i)", "Division by zero"},
        {"delete", "MATCH (s:S) WITH s, s.i AS i DETACH DELETE s CREATE (:Z {v: 10 / (1800 - i)})",
         "Division by zero"},
        {"delete edges", "MATCH ()-[r:R]->(s) WITH r, s.i AS i DELETE r CREATE (:Z {v: 10 / (3 - i)})",
         "Division by zero"},
        {"unique constraint",
         "UNWIND range(1, 2500) AS i CREATE (:U {name: CASE WHEN i = 1800 THEN 'dup' ELSE 'u' + toString(i) END})",
         "dup"},
        {"not null constraint",
         "UNWIND range(1, 2500) AS i CREATE (n:N) SET n.i = CASE WHEN i = 1800 THEN null ELSE i END", "null"},
        {"constraint over stored data", "CREATE CONSTRAINT st FOR (n:S) REQUIRE n.tag IS UNIQUE", "st"},
        {"timeout", "FOREACH (i IN range(1, 200000) | CREATE (:W {i: i}))", "timeout", "query.timeout_ms"},
        {"memory", "FOREACH (i IN range(1, 200000) | CREATE (:W {i: i}))", "memory", "query.max_memory_mb"},
    };
    return cases;
}

// Auto-commit statements that build the graph every case starts from.
inline const std::vector<std::string>& seedStatements() {
    static const std::vector<std::string> statements = {
        "CREATE INDEX ON :S(tag)",
        "CREATE INDEX ON :S(v)",
        "CREATE INDEX ON :M(k)",  // MERGE looks each row up
        "CREATE INDEX ON :Mark(n)",
        "CREATE CONSTRAINT u FOR (n:U) REQUIRE n.name IS UNIQUE",
        "CREATE CONSTRAINT nn FOR (n:N) REQUIRE n.i IS NOT NULL",
        "CREATE (:Keep)",
        "UNWIND range(1, 2500) AS i CREATE (:S:S2 {i: i, tag: 1})",
        "CREATE (:U {name: 'dup'})",
        "MATCH (k:Keep), (s:S) WHERE s.i <= 3 CREATE (k)-[:R {w: s.i}]->(s)",
    };
    return statements;
}

// Inside the transaction, before and after the failing statement. The one
// after runs under the limit too: found through its index, it does too
// little work to meet a test of the guard.
inline constexpr const char* kBeforeFailure = "CREATE (:Mark {n: 1})";
inline constexpr const char* kAfterFailure = "MATCH (m:Mark {n: 1}) SET m.n = 2";

// Everything a reader can see of the graph: nodes, edges, indexes,
// constraints, and lookups the indexes answer; sorted, ids left out.
inline std::vector<std::string> dumpGraph(const qav::Database& db) {
    const std::vector<std::string> queries = {
        "MATCH (n) RETURN labels(n) AS l, properties(n) AS p",
        "MATCH (a)-[r]->(b) RETURN labels(a) AS a, a.i AS ai, type(r) AS t, properties(r) AS p, labels(b) AS b, "
        "b.i AS bi",
        "SHOW INDEXES",
        "SHOW CONSTRAINTS",
        "MATCH (s:S {tag: 1}) RETURN 'tag 1' AS q, count(s) AS c",
        "MATCH (s:S {tag: 2}) RETURN 'tag 2' AS q, count(s) AS c",
        "MATCH (s:S) WHERE s.v = 10 RETURN 'v 10' AS q, count(s) AS c",
        "MATCH (n:T) RETURN 'T' AS q, count(n) AS c",
        "MATCH (n:S2) RETURN 'S2' AS q, count(n) AS c",
        "MATCH (n:U {name: 'u1'}) RETURN 'u1' AS q, count(n) AS c",
    };
    std::vector<std::string> out;
    for (const std::string& query : queries) {
        const qav::Result result = db.execute(query);
        if (!result.isSuccess()) {
            out.push_back(query + ": " + result.getError());
            continue;
        }
        while (result.hasNext()) {
            result.next();
            std::string row = query.substr(0, 12) + ":";
            for (int i = 0; i < result.getColumnCount(); ++i) row += " " + text(result.get(i));
            out.push_back(row);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What one sorted dump has that the other has not, a few lines of each;
// empty when they are the same.
inline std::string dumpDifference(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    std::vector<std::string> missing;
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::string out;
    const auto list = [&](const std::vector<std::string>& lines, const char* sign) {
        for (size_t k = 0; k < lines.size() && k < 5; ++k) out += sign + lines[k] + "\n";
        if (lines.size() > 5) out += sign + std::string("... ") + std::to_string(lines.size()) + " in all\n";
    };
    list(extra, "+ ");
    list(missing, "- ");
    return out;
}

// The graph a transaction that ran only the statements around the failing
// one leaves.
inline std::vector<std::string> referenceDump(const std::string& path) {
    qav::Database db(path);
    for (const std::string& statement : seedStatements()) {
        EXPECT_TRUE(db.execute(statement).isSuccess()) << statement;
    }
    qav::Transaction tx = db.beginTransaction();
    EXPECT_TRUE(tx.execute(kBeforeFailure).isSuccess());
    EXPECT_TRUE(tx.execute(kAfterFailure).isSuccess());
    tx.commit();
    return dumpGraph(db);
}

}  // namespace qav::test
