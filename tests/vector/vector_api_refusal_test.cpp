/*
 * Opens a database in a temporary directory with a two-component vector index, then checks that
 * vectors of another length are refused on both ways in. Direct node creation reports the refusal
 * by throwing, a statement by a failed Result, and both carry the same message text. Nodes are
 * counted by label after the refusals, so a write that failed but left its node behind would show.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qav/qav.hpp"
#include "support/temp_dir.hpp"

namespace {

// The public C++ API over a vector index of dimension 2 on :Doc(embedding).
class VectorApiRefusal : public ::testing::Test {
protected:
    // ASSERT macros cannot be used in a constructor, so a failed index creation is recorded here
    // and the test body still runs.
    VectorApiRefusal() {
        const qav::Result made =
            db.execute("CREATE VECTOR INDEX docs ON :Doc(embedding) OPTIONS {dimension: 2}");
        EXPECT_TRUE(made.isSuccess()) << made.getError();
    }

    static qav::Params withVector(std::vector<qav::Value> components) {
        auto list = std::make_shared<qav::ValueList>();
        list->items = std::move(components);
        return {{"embedding", list}};
    }

    // The label is pasted into the query text, so it must be a plain identifier. Without a row the
    // result is -1, which matches no real count.
    int64_t count(const std::string& label) const {
        const qav::Result r = db.execute("MATCH (n:" + label + ") RETURN count(n) AS c");
        EXPECT_TRUE(r.isSuccess()) << r.getError();
        if (!r.hasNext()) return -1;
        r.next();
        return std::get<int64_t>(r.get("c"));
    }

    // Declared before db, whose initialiser uses it; destruction runs in reverse, so the database
    // goes before its directory.
    graph::test::TempDir dir;
    qav::Database db{dir.file("graph.db")};
};

TEST_F(VectorApiRefusal, DirectWritesOfTheWrongDimensionThrowAndStoreNothing) {
    db.createNode("Doc", withVector({1.0, 2.0}));
    const std::string refusal = "The vector index 'docs' holds vectors of 2 components";
    // Only std::runtime_error counts as a refusal; another exception type escapes and fails the
    // test. The expected text ends in a full stop, so "has 3." cannot match a longer number.
    auto expectRefused = [&](const std::function<void()>& write, const std::string& given) {
        try {
            write();
            ADD_FAILURE() << "the write was accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(refusal), std::string::npos) << message;
            EXPECT_NE(message.find(given), std::string::npos) << message;
        }
    };
    expectRefused([&] { db.createNode("Doc", withVector({1.0, 2.0, 3.0})); }, "has 3.");
    expectRefused([&] { db.createNode(std::vector<std::string>{"Other", "Doc"}, withVector({int64_t{1}})); },
                  "has 1.");
    // The first vector fits and the second does not. The count of 1 below, the node made at the
    // start, shows that the fitting one was not stored either.
    expectRefused([&] { db.createNodes("Doc", {withVector({3.0, 4.0}), withVector({1.0, 2.0, 3.0, 4.0})}); },
                  "has 4.");
    EXPECT_EQ(count("Doc"), 1);
    EXPECT_EQ(count("Other"), 0);
}

TEST_F(VectorApiRefusal, StatementsOfTheWrongDimensionFailAndStoreNothing) {
    const qav::Result refused = db.execute("CREATE (:Doc {embedding: [1, 2, 3]})");
    EXPECT_FALSE(refused.isSuccess());
    EXPECT_NE(refused.getError().find("The vector index 'docs' holds vectors of 2 components"), std::string::npos)
        << refused.getError();
    EXPECT_EQ(count("Doc"), 0);

    const qav::Result fits = db.execute("CREATE (:Doc {embedding: [1, 2]})");
    EXPECT_TRUE(fits.isSuccess()) << fits.getError();
    const qav::Result found = db.execute("CALL db.index.vector.queryNodes('docs', 5, [1, 2]) YIELD score RETURN score");
    ASSERT_TRUE(found.isSuccess()) << found.getError();
    ASSERT_TRUE(found.hasNext());
    found.next();
    // The query equals the stored vector and 1 and 2 are exact in floating point, so the score is
    // compared for equality.
    EXPECT_EQ(std::get<double>(found.get("score")), 0.0);
}

} // namespace
