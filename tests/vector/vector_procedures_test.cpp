/*
 * Runs Cypher statements against vector indexes and checks which nodes a query returns, in what
 * order, and which error text a refused statement gives. A typical test creates an index, writes
 * nodes before or after it, then compares the names the shared helper returns with the expected
 * list. Refusal tests loop over tables of statements and then query again, to show that the failed
 * ones left data and index as they were. Several tests reuse the index name 'docs', and a taken
 * name is refused, so each needs to start without that index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/procedure_fixture.hpp"

namespace graph::test {
namespace {

// Adds one helper to the procedure fixture; whatever tests need beyond names, such as scores or
// error text, they get from run, column and errorOf directly.
class VectorProceduresTest : public ProcedureTest {
protected:
    // Names of the query's rows, nearest first.
    std::vector<std::string> nearest(const std::string& index, int k, const std::string& query) const {
        std::vector<std::string> names;
        // The index name lands inside single quotes, while the query goes in as raw Cypher, so it
        // must be a list literal such as "[1, 0]". No ORDER BY is added: the order of the names is
        // the order in which the procedure yields its rows.
        const auto result = run("CALL db.index.vector.queryNodes('" + index + "', " + std::to_string(k) + ", " + query +
                                ") YIELD node, score RETURN node.name AS name, score");
        for (const PropertyValue& name : column(result, "name")) names.push_back(name.toString());
        return names;
    }
};

TEST_F(VectorProceduresTest, CypherIndexesNodesAndFindsTheNearest) {
    // Written before the index exists, so finding 'old' later shows that index creation takes in
    // nodes already stored.
    run("CREATE (:Doc {name: 'old', embedding: [0.0, 1.0]})");
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2, metric: 'cosine'}");
    // 'both' has a second label, and 'text' holds a string where the others hold a list. With k =
    // 10 below, four names come back, so 'text' is stored but not indexed.
    run("CREATE (:Doc {name: 'east', embedding: [2.0, 0.1]}), (:Doc {name: 'north', embedding: [0.1, 3]}), "
        "(:Other:Doc {name: 'both', embedding: [1, 1]}), (:Doc {name: 'text', embedding: 'no list'})");

    const auto result = run("CALL db.index.vector.queryNodes('docs', 2, [1, 0]) YIELD node, score "
                            "RETURN node.name AS name, score");
    ASSERT_EQ(column(result, "name"), (std::vector<PropertyValue>{PropertyValue("east"), PropertyValue("both")}));
    const auto scores = column(result, "score");
    // Scores are negated cosines, so the smallest is nearest: [2, 0.1] against [1, 0] gives 2 /
    // sqrt(4.01) = 0.9988, and [1, 1] gives 1 / sqrt(2) = 0.7071.
    EXPECT_NEAR(scores[0].get<double>(), -0.9988, 0.005);  // -cosine
    EXPECT_NEAR(scores[1].get<double>(), -0.7071, 0.005);
    EXPECT_EQ(nearest("docs", 10, "[0, 1]"), (std::vector<std::string>{"old", "north", "both", "east"}));
    EXPECT_TRUE(nearest("docs", 0, "[0, 1]").empty());

    // Three ways out of the index: the node goes, its value stops being a list, or it loses the
    // label. Only 'east' stays.
    run("MATCH (n:Doc {name: 'old'}) DETACH DELETE n");
    run("MATCH (n:Doc {name: 'north'}) SET n.embedding = 'gone'");
    run("MATCH (n:Doc {name: 'both'}) REMOVE n:Doc");
    EXPECT_EQ(nearest("docs", 10, "[0, 1]"), std::vector<std::string>{"east"});
}

TEST_F(VectorProceduresTest, TwoIndexesOnOneKeyAreBothKeptCurrent) {
    run("CREATE VECTOR INDEX a ON :Doc(embedding) OPTIONS {dimension: 2}");
    // Falls between the two index creations, so 'a' receives this node through the write and 'b'
    // through its initial fill.
    run("CREATE (:Doc {name: 'old', embedding: [1, 0]})");
    run("CREATE VECTOR INDEX b ON :Doc(embedding) OPTIONS {dimension: 2, metric: 'IP'}");
    run("CREATE (:Doc {name: 'one', embedding: [0, 1]})");
    run("UNWIND [[2, 2], [3, 3]] AS e CREATE (:Doc {name: 'batch', embedding: e})");
    for (const char* index : {"a", "b"}) {
        auto names = nearest(index, 10, "[1, 1]");
        // Sorted because rank is not the point here: [1, 0] and [0, 1] mirror each other about the
        // query [1, 1] and tie, so their order is not fixed. Both 'batch' rows must appear, as
        // equal names are still separate nodes.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"batch", "batch", "old", "one"})) << index;
    }
    run("MATCH (n:Doc) WHERE n.name <> 'one' DELETE n");
    for (const char* index : {"a", "b"}) EXPECT_EQ(nearest(index, 10, "[1, 1]"), std::vector<std::string>{"one"}) << index;
}

TEST_F(VectorProceduresTest, BadCallsAreRefused) {
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2}");
    run("CREATE (:Doc {name: 'a', embedding: [1.0, 2.0]})");
    // The message is only a part of the error that must occur, so wording around it may change
    // freely.
    struct Case {
        std::string call;
        std::string message;
    };
    // The last entry names another property, e, yet is refused, since index names must be unique
    // whatever they cover.
    const Case cases[] = {
        {"CALL db.index.vector.queryNodes('nope', 1, [1, 2])", "Vector index not found: nope"},
        {"CALL db.index.vector.queryNodes('docs', -1, [1, 2])", "topK must not be negative"},
        {"CALL db.index.vector.queryNodes('docs', 1, [1, 2, 3])", "components"},
        {"CALL db.index.vector.queryNodes('docs', 1, [1, 2], 0)", "searchBreadth must be a positive integer"},
        {"CALL db.index.vector.queryNodes('docs', 1, [1, 2], -5)", "searchBreadth must be a positive integer"},
        {"CALL db.index.vector.queryNodes('docs', 1, [1, 2], 'wide')", "searchBreadth must be a positive integer"},
        {"CALL db.index.vector.queryNodes('docs', 1, [1, 2], 10, 1)", "expects (indexName, topK, queryVector"},
        {"CALL db.index.vector.train('nope')", "Vector index not found: nope"},
        {"CREATE VECTOR INDEX odd ON :Doc(e) OPTIONS {dimension: 2, metric: 'manhattan'}", "manhattan"},
        {"CREATE VECTOR INDEX docs ON :Doc(e) OPTIONS {dimension: 2}", "already exists"},
    };
    for (const Case& c : cases) {
        const std::string error = errorOf(c.call);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.call << " gave: " << error;
    }
    // After all the refusals the index still answers with its one node.
    EXPECT_EQ(nearest("docs", 5, "[1, 2]"), std::vector<std::string>{"a"});
}

TEST_F(VectorProceduresTest, QueryVectorsThatAreNotFiniteAreRefusedLikeNonNumericOnes) {
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2}");
    run("CREATE (:Doc {name: 'a', embedding: [1.0, 2.0]})");
    // The bad values travel as the parameter $q rather than as query text, so NaN and the
    // infinities reach the procedure as doubles.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        PropertyValue query;
        std::string message;
    };
    // 1e39 is a finite double but exceeds the largest 32-bit float, about 3.4e38, so it is refused
    // together with the infinities.
    const Case cases[] = {
        {"null", PropertyValue(), "must be a List"},
        {"text element", PropertyValue(PropertyValue::List{1.0, PropertyValue("x")}), "numeric values only"},
        {"NaN", PropertyValue(PropertyValue::List{1.0, std::nan("")}), "finite numbers only"},
        {"infinity", PropertyValue(PropertyValue::List{inf, 1.0}), "finite numbers only"},
        {"negative infinity", PropertyValue(PropertyValue::List{1.0, -inf}), "finite numbers only"},
        {"beyond the float range", PropertyValue(PropertyValue::List{1.0, 1e39}), "finite numbers only"},
    };
    for (const Case& c : cases) {
        // Stays empty when nothing is thrown, and then the search for the message below fails the
        // case.
        std::string error;
        try {
            run("CALL db.index.vector.queryNodes('docs', 1, $q) YIELD node RETURN node", {{"q", c.query}});
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << " gave: " << error;
    }
}

TEST_F(VectorProceduresTest, SearchBreadthStillGivesTopKRows) {
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2}");
    // The query 10.2 lies 0.2 from 10, 0.8 from 11 and 1.2 from 9, so there are no ties. The order
    // also relies on the default metric ranking by distance: under cosine all thirty would tie,
    // and under inner product 30 would come first.
    run("UNWIND range(1, 30) AS i CREATE (:Doc {name: toString(i), embedding: [i, 0]})");
    // The walk keeps at least 2 x topK nodes, however narrow it is asked to be.
    for (const char* breadth : {"1", "5", "500"}) {
        const auto result = run(std::string("CALL db.index.vector.queryNodes('docs', 3, [10.2, 0], ") + breadth +
                                ") YIELD node, score RETURN node.name AS name");
        EXPECT_EQ(column(result, "name"),
                  (std::vector<PropertyValue>{PropertyValue("10"), PropertyValue("11"), PropertyValue("9")}))
            << "breadth " << breadth;
    }
}

TEST_F(VectorProceduresTest, AVectorOfTheWrongDimensionIsRefusedAndNothingIsWritten) {
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2}");
    // The :Other node may hold three components because the index covers :Doc alone; it becomes a
    // problem only once a statement adds that label.
    run("CREATE (:Doc {name: 'a', embedding: [1.0, 2.0]}), (:Other {name: 'o', embedding: [1, 2, 3]})");
    const std::string refusal = "The vector index 'docs' holds vectors of 2 components, but property 'embedding'";
    struct Case {
        std::string statement;
        std::string given;
    };
    // In the UNWIND case the first row fits and the second does not, so the whole statement has to
    // be undone, not just the bad row.
    const Case cases[] = {
        {"CREATE (:Doc {name: 'b', embedding: [1.0, 2.0, 3.0]})", "has 3."},
        {"CREATE (:Doc {name: 'b', embedding: []})", "has 0."},
        {"UNWIND [[1, 2], [1, 2, 3]] AS e CREATE (:Doc {name: 'b', embedding: e})", "has 3."},
        {"MATCH (n:Doc {name: 'a'}) SET n.embedding = [5]", "has 1."},
        {"MATCH (n:Doc {name: 'a'}) SET n += {embedding: [5, 6, 7, 8]}", "has 4."},
        {"MATCH (n:Other) SET n:Doc", "has 3."},
    };
    for (const Case& c : cases) {
        const std::string error = errorOf(c.statement);
        EXPECT_NE(error.find(refusal), std::string::npos) << c.statement << " gave: " << error;
        EXPECT_NE(error.find(c.given), std::string::npos) << c.statement << " gave: " << error;
    }
    // One :Doc row with its first value proves that no 'b' was kept, not even the valid UNWIND
    // row, and that neither SET took effect.
    EXPECT_EQ(column(run("MATCH (n:Doc) RETURN n.name AS name, n.embedding AS e"), "e"),
              (std::vector<PropertyValue>{PropertyValue(PropertyValue::List{1.0, 2.0})}));
    EXPECT_EQ(column(run("MATCH (n:Other) RETURN labels(n) AS l"), "l"),
              (std::vector<PropertyValue>{PropertyValue(PropertyValue::List{PropertyValue("Other")})}));
    EXPECT_EQ(nearest("docs", 5, "[5, 6]"), std::vector<std::string>{"a"});

    // A value that is no list is not a vector: stored, unindexed.
    run("CREATE (:Doc {name: 'text', embedding: 'no list'})");
    // Three components are fine here, since the index watches another property.
    run("MATCH (n:Doc {name: 'a'}) SET n.other = [1, 2, 3]");
    EXPECT_EQ(nearest("docs", 5, "[5, 6]"), std::vector<std::string>{"a"});
}

TEST_F(VectorProceduresTest, AVectorTheIndexCannotHoldIsRefusedAtCreationAndAtWrite) {
    struct Case {
        const char* name;
        const char* metric;
        std::string vector;
        std::string reason;       // at index creation
        std::string writeReason;  // at write, after "The vector index 'wN' "
    };
    // Ends before the number of the label, so the same text matches :W0, :W1 and so on.
    const std::string notHeld = "cannot take property 'e' of a :W";
    // The first entry must stay first: its write message spells out :W0, and that number is the
    // position in this table. Creation reasons are matched up to the closing full stop, write
    // reasons only as a fragment.
    const Case cases[] = {
        {"wrong dimension", "L2", "[1, 2]", "has 2 components, but the index holds vectors of 3",
         "holds vectors of 3 components, but property 'e' of a :W0 node has 2."},
        {"NaN", "L2", "[1.0, toFloat('NaN'), 2.0]", "holds NaN at component 1", "holds NaN at component 1"},
        {"NaN under cosine", "cosine", "[toFloat('NaN'), 0.0, 0.0]", "holds NaN at component 0",
         "holds NaN at component 0"},
        {"infinite", "IP", "[1.0, 2.0, toFloat('Infinity')]", "holds an infinite number at component 2",
         "holds an infinite number at component 2"},
        {"beyond float range", "L2", "[1e300, 0, 0]", "holds 1e+300 at component 0, beyond the range of a 32-bit float",
         "holds 1e+300 at component 0"},
        {"zero under cosine", "cosine", "[0, 0.0, 0]", "is a zero vector, and a Cosine index cannot normalise it",
         "is a zero vector"},
        {"strings", "L2", "['x', 'y', 'z']", "holds a STRING at component 0, not a number",
         "holds a STRING at component 0, not a number"},
        {"null", "L2", "[1, null, 2]", "holds null at component 1, not a number", "holds null at component 1"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // All cases share one database, so the number keeps their labels, indexes and node names
        // apart.
        const std::string n = std::to_string(i);
        const std::string options = std::string(" OPTIONS {dimension: 3, metric: '") + c.metric + "'}";

        // At creation: the statement names the node, and no index is left.
        const std::string label = "C" + n, index = "c" + n;
        run("CREATE (:" + label + " {name: 'good" + n + "', e: [1, 2, 3]}), (:" + label + " {name: 'bad" + n +
            "', e: " + c.vector + "})");
        // Read while the node exists, because the creation error must name it by id.
        const int64_t bad = idOf("bad" + n);
        const std::string created = errorOf("CREATE VECTOR INDEX " + index + " ON :" + label + "(e)" + options);
        EXPECT_NE(created.find("Cannot create the vector index '" + index + "': property 'e' of node " +
                               std::to_string(bad) + " " + c.reason + "."),
                  std::string::npos)
            << c.name << " gave: " << created;
        EXPECT_NE(errorOf("CALL db.index.vector.queryNodes('" + index + "', 1, [1, 2, 3])").find("not found"),
                  std::string::npos)
            << c.name;
        const auto listed = column(run("SHOW INDEXES"), "name");
        EXPECT_EQ(std::count(listed.begin(), listed.end(), PropertyValue(index)), 0) << c.name;
        run("MATCH (n:" + label + " {name: 'bad" + n + "'}) DELETE n");
        // The same statement succeeds once the bad node is gone, which also shows that the failed
        // attempt did not keep the name.
        run("CREATE VECTOR INDEX " + index + " ON :" + label + "(e)" + options);
        EXPECT_EQ(nearest(index, 10, "[1, 2, 3]"), std::vector<std::string>{"good" + n}) << c.name;

        // At write: the statement fails and writes nothing.
        const std::string wlabel = "W" + n, windex = "w" + n;
        run("CREATE VECTOR INDEX " + windex + " ON :" + wlabel + "(e)" + options);
        run("CREATE (:" + wlabel + " {name: 'ok" + n + "', e: [1, 2, 3]})");
        // Accepted, as no index covers :Loose; the last write below then tries to bring this
        // stored vector in by label alone.
        run("CREATE (:Loose {name: 'loose', e: " + c.vector + "})");
        const std::string writes[] = {
            "CREATE (:" + wlabel + " {name: 'new', e: " + c.vector + "})",
            "UNWIND [[3, 2, 1], " + c.vector + "] AS v CREATE (:" + wlabel + " {name: 'new', e: v})",
            "MATCH (n:" + wlabel + ") SET n.e = " + c.vector,
            "MATCH (n:Loose) SET n:" + wlabel,
        };
        for (const std::string& write : writes) {
            const std::string error = errorOf(write);
            EXPECT_NE(error.find("The vector index '" + windex + "' "), std::string::npos)
                << c.name << ": " << write << " gave: " << error;
            EXPECT_NE(error.find(c.writeReason), std::string::npos) << c.name << ": " << write << " gave: " << error;
            // A wrong dimension is reported in a sentence of its own, so that case skips the
            // general wording.
            if (c.writeReason.find("holds vectors of") == std::string::npos) {
                EXPECT_NE(error.find(notHeld), std::string::npos) << c.name << " gave: " << error;
            }
        }
        // The integers come back as integers: the stored property keeps its own type.
        EXPECT_EQ(column(run("MATCH (n:" + wlabel + ") RETURN n.e AS e"), "e"),
                  (std::vector<PropertyValue>{PropertyValue(PropertyValue::List{int64_t{1}, int64_t{2}, int64_t{3}})}))
            << c.name;
        EXPECT_EQ(column(run("MATCH (n:Loose) RETURN labels(n) AS l"), "l"),
                  (std::vector<PropertyValue>{PropertyValue(PropertyValue::List{PropertyValue("Loose")})}))
            << c.name;
        // Without this, the next case's MATCH on :Loose would also find this node and could be
        // refused for the wrong reason.
        run("MATCH (n:Loose) DELETE n");
        EXPECT_EQ(nearest(windex, 10, "[1, 2, 3]"), std::vector<std::string>{"ok" + n}) << c.name;
    }
}

TEST_F(VectorProceduresTest, TrainingReportsItsStatus) {
    run("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 4, metric: 'L2'}");
    // Training an empty index is no error; it yields a row with a status instead.
    EXPECT_EQ(column(run("CALL db.index.vector.train('docs') YIELD status RETURN status"), "status"),
              std::vector<PropertyValue>{PropertyValue("Skipped (Empty Data)")});
    run("UNWIND range(1, 40) AS i CREATE (:Doc {name: toString(i), embedding: [i, i * 2, 0, 1]})");
    EXPECT_EQ(column(run("CALL db.index.vector.train('docs') YIELD status RETURN status"), "status"),
              std::vector<PropertyValue>{PropertyValue("Success")});
    // The query equals node 7's vector, [7, 7 * 2, 0, 1], so its L2 distance is zero.
    EXPECT_EQ(nearest("docs", 1, "[7, 14, 0, 1]"), std::vector<std::string>{"7"});
    // Lies far outside the trained range, which ends at [40, 80, 0, 1], and must still be found
    // without training again.
    run("CREATE (:Doc {name: 'new', embedding: [100, 200, 0, 1]})");
    EXPECT_EQ(nearest("docs", 1, "[100, 200, 0, 1]"), std::vector<std::string>{"new"});
}

} // namespace
} // namespace graph::test
