#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "query/procedure_fixture.hpp"
#include "query/query_context.hpp"

namespace graph::test {
namespace {

using query::QueryGuard;

// The address sanitizer holds freed memory back for a while, so a statement's
// short-lived allocations pile up as the process's own memory there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreesHeldBack = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreesHeldBack = true;
#else
constexpr bool kFreesHeldBack = false;
#endif
#else
constexpr bool kFreesHeldBack = false;
#endif

// The limit in MiB that leaves this much room above what the process holds
// of its own memory now.
int64_t limitWithRoom(int64_t roomMb) {
    return static_cast<int64_t>(QueryGuard::getCurrentAnonymousBytes() >> 20) + roomMb;
}

class MemoryLimit : public ProcedureTest {
protected:
    void setLimit(int64_t mb) const { run("CALL dbms.setConfig('query.max_memory_mb', " + std::to_string(mb) + ")"); }

    int64_t count(const std::string& label) const {
        return column(run("MATCH (n:" + label + ") RETURN count(n) AS c"), "c").front().get<int64_t>();
    }
};

// A scan reads every page of a file far larger than the room the limit
// leaves: those pages are the file's, so the statement answers.
TEST_F(MemoryLimit, PagesOfTheMappedFileDoNotCount) {
    if (kFreesHeldBack) GTEST_SKIP() << "the scan's freed memory is held back under the address sanitizer";
    constexpr int64_t kNodes = 120000;
    {
        storage::DataManager& dm = *db->getStorage()->getDataManager();
        Transaction txn = db->beginTransaction();
        const int64_t label = dm.getOrCreateTokenId("P");
        std::vector<Node> nodes;
        for (int64_t i = 0; i < kNodes; ++i) {
            nodes.emplace_back(0, label);
            nodes.back().setProperties({{"s", PropertyValue(std::to_string(i) + std::string(400, 'x'))}});
        }
        dm.addNodes(nodes);
        txn.commit();
    }
    // A fresh open: the data lies in the file, none of it in this process
    // (no checks ahead of need, which would bring the pages in first).
    run("CALL dbms.setConfig('storage.precheck.threads', 0)");
    engine.reset();
    db->close();
    db->open();
    engine = db->getQueryEngine();
    constexpr int64_t kRoomMb = 16;
    ASSERT_GT(std::filesystem::file_size(path), static_cast<uintmax_t>(3 * kRoomMb) << 20);

    setLimit(limitWithRoom(kRoomMb));
    const uint64_t fileBytesBefore = QueryGuard::getCurrentRSSBytes() - QueryGuard::getCurrentAnonymousBytes();
    EXPECT_EQ(column(run("MATCH (n:P) WHERE n.s = 'none' RETURN count(n) AS c"), "c"),
              (std::vector<PropertyValue>{int64_t{0}}));
    const uint64_t fileBytesAfter = QueryGuard::getCurrentRSSBytes() - QueryGuard::getCurrentAnonymousBytes();
    setLimit(0);
    EXPECT_GT(fileBytesAfter - fileBytesBefore, static_cast<uint64_t>(2 * kRoomMb) << 20)
        << "the scan read the file's pages";
}

// Each way of building a long list or string meets the limit while it
// builds, with 32 MiB of room where each would take hundreds, and a
// failing write leaves nothing behind.
TEST_F(MemoryLimit, EveryListBuilderMeetsTheLimitWhileItBuilds) {
    struct Case {
        const char* name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"range", "RETURN size(range(1, 9000000)) AS n"},
        {"range folded into a list", "RETURN size([range(1, 9000000)]) AS n"},
        {"list literal of copies", "UNWIND [range(1, 1000000)] AS r RETURN size([r, r, r, r, r, r, r, r, r, r]) AS n"},
        {"map literal of copies",
         "UNWIND [range(1, 1000000)] AS r RETURN size(keys({a: r, b: r, c: r, d: r, e: r, f: r, g: r, h: r})) AS n"},
        {"comprehension", "RETURN size([x IN range(1, 3000) | range(1, 3000)]) AS n"},
        {"collect", "UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN size(collect(a)) AS n"},
        {"joined string", "RETURN size(reduce(s = 'x', i IN range(1, 28) | s + s)) AS n"},
        {"replaced string", "RETURN size(reduce(s = 'x', i IN range(1, 28) | replace(s, 'x', 'xx'))) AS n"},
        {"unwind", "UNWIND range(1, 9000000) AS i RETURN count(i) AS n"},
        {"created property", "CREATE (:T {xs: range(1, 9000000)})"},
        {"created under unwind", "UNWIND range(1, 3) AS i CREATE (:T {xs: [x IN range(1, 3000) | range(1, 3000)]})"},
        {"set property", "CREATE (t:T) SET t.s = reduce(s = 'x', i IN range(1, 28) | s + s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLimit(limitWithRoom(32));
        const std::string error = errorOf(c.text);
        setLimit(0);
        EXPECT_TRUE(error.starts_with("Query exceeded memory limit of ")) << error;
        EXPECT_NE(error.find("MB (current anonymous memory: "), std::string::npos) << error;
        EXPECT_EQ(count("T"), 0);
    }
    // Below the limit the same forms answer.
    setLimit(limitWithRoom(32));
    EXPECT_EQ(column(run("RETURN size(range(1, 100000)) AS n"), "n"), (std::vector<PropertyValue>{int64_t{100000}}));
    EXPECT_EQ(column(run("RETURN size(reduce(s = 'x', i IN range(1, 16) | s + s)) AS n"), "n"),
              (std::vector<PropertyValue>{int64_t{65536}}));
    setLimit(0);
}

}  // namespace
}  // namespace graph::test
