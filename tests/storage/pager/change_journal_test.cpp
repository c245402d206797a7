#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "storage/pager/persistence_manager.hpp"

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

// In-place patches of pending entities: every state an id can be in, each
// with the journal open; the patch must behave as an upsert of the patched
// entity would, for readers, the log and the rollback.
TEST_P(ChangeJournal, PatchesInPlaceOnlyWhatIsPendingAndRollBackLikeUpserts) {
    const int64_t id = GetParam();
    using State = PersistenceManager::PendingState;
    struct Case {
        const char* name;
        // Set up before the journal opens: what earlier transactions left.
        std::vector<DirtyEntityInfo<Node>> before;
        bool cutBefore;  // the earlier changes sit in a failed save's cut
        // Set up inside the journal, before the patch.
        std::vector<DirtyEntityInfo<Node>> inside;
        State expected;
    };
    const std::vector<Case> cases = {
        {"nothing pending", {}, false, {}, State::NONE},
        {"added in the transaction", {}, false, {version(id, 1, EntityChangeType::ADDED)}, State::ADDED},
        {"modified in the transaction", {}, false, {version(id, 1)}, State::MODIFIED},
        {"pending from before", {version(id, 1)}, false, {}, State::MODIFIED},
        {"addition from before", {version(id, 1, EntityChangeType::ADDED)}, false, {}, State::ADDED},
        {"deleted", {}, false, {version(id, 1, EntityChangeType::DELETED)}, State::OTHER},
        {"only in a failed save's cut", {version(id, 1)}, true, {}, State::OTHER},
        {"newer than a failed save's cut", {version(id, 1)}, true, {version(id, 2)}, State::MODIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistenceManager registry;
        for (const auto& info : c.before) registry.upsert(info);
        if (c.cutBefore) registry.createSnapshot();
        logged(registry, id);
        const std::optional<int64_t> beforeTransaction = versionOf(registry, id);
        registry.beginJournal();
        for (const auto& info : c.inside) registry.upsert(info);
        logged(registry, id);
        const std::optional<int64_t> beforePatch = versionOf(registry, id);

        const std::vector<int64_t> ids = {id};
        std::vector<State> seen;
        registry.patchPending<Node>(ids, [&](size_t k, Node* node, State state) {
            EXPECT_EQ(k, 0u);
            seen.push_back(state);
            EXPECT_EQ(node != nullptr, state == State::ADDED || state == State::MODIFIED);
            if (node != nullptr) node->setFirstOutEdgeId(*beforePatch + 10);
        });
        EXPECT_EQ(seen, std::vector<State>{c.expected});
        const bool patched = c.expected == State::ADDED || c.expected == State::MODIFIED;
        if (patched) {
            EXPECT_EQ(versionOf(registry, id), *beforePatch + 10);
            // The kind of change stays, and the log is handed the patch.
            EXPECT_EQ(registry.getDirtyInfo<Node>(id)->changeType,
                      c.expected == State::ADDED ? EntityChangeType::ADDED : EntityChangeType::MODIFIED);
            EXPECT_EQ(logged(registry, id), std::vector<int64_t>{*beforePatch + 10});
        } else {
            EXPECT_EQ(versionOf(registry, id), beforePatch);
            EXPECT_TRUE(logged(registry, id).empty());
        }
        registry.rollbackJournal();
        EXPECT_EQ(versionOf(registry, id), beforeTransaction);
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, ChangeJournal, testing::Values(int64_t{5}, int64_t{1} << 40),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return info.param < 1000 ? std::string("LowId") : std::string("FarId");
                         });

}  // namespace
}  // namespace graph::storage
