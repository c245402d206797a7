#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "storage/persistence_manager.hpp"

namespace graph::storage {
namespace {

// A node whose first-out-edge field stands for its version.
DirtyEntityInfo<Node> version(int64_t id, int64_t v, EntityChangeType type = EntityChangeType::MODIFIED) {
    Node node(id, 0);
    node.setFirstOutEdgeId(v);
    return {type, node};
}

std::optional<int64_t> versionOf(const PersistenceManager& registry, int64_t id) {
    const auto info = registry.getDirtyInfo<Node>(id);
    if (!info) return std::nullopt;
    return info->entity->getFirstOutEdgeId();
}

// The versions the log is handed for the id, in one take.
std::vector<int64_t> logged(const PersistenceManager& registry, int64_t id) {
    std::vector<int64_t> versions;
    registry.takeUnlogged<Node>(1000, [&](const DirtyEntityInfo<Node>& info) {
        if (info.entity->getId() == id) versions.push_back(info.entity->getFirstOutEdgeId());
    });
    return versions;
}

// Low ids and ids far past any dense range take different roads inside the
// registry; both must keep the journal and the log's bookkeeping alike.
class ChangeJournal : public testing::TestWithParam<int64_t> {};

TEST_P(ChangeJournal, ATouchAgainAfterTheLogTookTheIdIsLoggedAgain) {
    const int64_t id = GetParam();
    PersistenceManager registry;
    registry.beginJournal();
    registry.upsert(version(id, 1, EntityChangeType::ADDED));
    registry.upsert(version(id, 2, EntityChangeType::ADDED));
    EXPECT_EQ(logged(registry, id), std::vector<int64_t>{2});
    EXPECT_TRUE(logged(registry, id).empty());
    registry.upsert(version(id, 3, EntityChangeType::ADDED));
    EXPECT_EQ(logged(registry, id), std::vector<int64_t>{3});
    registry.endJournal();
}

TEST_P(ChangeJournal, RollbackPutsBackWhatEachJournalFoundHoweverOftenTouched) {
    const int64_t id = GetParam();
    struct Round {
        const char* name;
        std::vector<int64_t> writes;
        bool rollBack;
        std::optional<int64_t> after;
    };
    // One registry through all rounds: each journal must journal anew.
    const std::vector<Round> rounds = {
        {"new id, touched twice, rolled back", {1, 2}, true, std::nullopt},
        {"written and kept", {4}, false, 4},
        {"touched thrice, rolled back to the kept version", {5, 6, 7}, true, 4},
        {"kept again", {8, 9}, false, 9},
        {"rolled back to the latest kept version", {10}, true, 9},
    };
    PersistenceManager registry;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        registry.beginJournal();
        for (const int64_t v : round.writes) registry.upsert(version(id, v));
        if (round.rollBack) {
            registry.rollbackJournal();
        } else {
            registry.endJournal();
        }
        EXPECT_EQ(versionOf(registry, id), round.after);
        // Whatever is pending afterwards is still to be logged.
        EXPECT_EQ(logged(registry, id).size(), round.after ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, ChangeJournal, testing::Values(int64_t{5}, int64_t{1} << 40),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return info.param < 1000 ? std::string("LowId") : std::string("FarId");
                         });

}  // namespace
}  // namespace graph::storage
