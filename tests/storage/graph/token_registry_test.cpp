/*
 * Checks that names map to stable integer tokens and back, from the small recency cache up to a
 * whole database file that is closed, damaged and opened again. The fixture opens real file
 * storage, and the tests go through its data manager, then look beneath it at blob chains, the
 * name tree and the root record in the system state. That record ties the parts together: a
 * registry finds its tree through it, so it has to follow the root whenever the tree grows or is
 * rebuilt. Many tests note the highest blob or page id before a call and compare it afterwards to
 * prove that nothing was stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/blob.hpp"
#include "core/index.hpp"
#include "core/property_value.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/graph/token_registry.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "support/temp_dir.hpp"
#include "util/lru_cache.hpp"

namespace graph::storage {
namespace {

const std::string kRootKey = "sys.dict.token_registry.root";

// --- The cache ------------------------------------------------------------------

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsedAndAHitOrAReplaceRefreshes) {
    LRUCache<std::string, int64_t> cache(3);
    cache.put("a", 1);
    cache.put("b", 2);
    cache.put("c", 3);
    EXPECT_EQ(cache.get("a"), 1);  // a is now the most recent; b the least
    // The order is now a, c, b from newest to oldest, so d pushes out b and leaves d, a, c.
    cache.put("d", 4);
    EXPECT_FALSE(cache.get("b").has_value());
    cache.put("c", 30);  // replaced in place, refreshed, nothing evicted
    cache.put("e", 5);   // evicts a (d, c were used later)
    EXPECT_FALSE(cache.get("a").has_value());
    EXPECT_EQ(cache.get("c"), 30);
    EXPECT_EQ(cache.get("d"), 4);
    EXPECT_EQ(cache.get("e"), 5);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(LRUCacheTest, CapacityZeroKeepsNothing) {
    LRUCache<int64_t, std::string> cache(0);
    cache.put(1, "x");
    EXPECT_FALSE(cache.get(1).has_value());
    EXPECT_EQ(cache.size(), 0u);
}

// --- The registry behind an open database -----------------------------------------

class TokenRegistryTest : public testing::Test {
public:  // the damage table's lambdas reach the helpers
    // The path is built from dir, so dir has to be declared before path and storage. Destruction
    // runs the other way and drops the storage before its directory.
    TokenRegistryTest() : path(dir.file("tokens.db")) { open(); }
    // The snapshot pointer is static and outlives the fixture, so it is cleared in case a test
    // ended while it still pointed at a local. Storage may be null because a test can reset it.
    ~TokenRegistryTest() override {
        DataManager::currentSnapshot_ = nullptr;
        if (storage) storage->close();
    }

    // OPEN_OR_CREATE lets one helper serve both the first open and each later one on the same
    // path.
    void open() {
        storage = std::make_unique<FileStorage>(path, 64, OpenMode::OPEN_OR_CREATE);
        storage->open();
    }
    // The old storage is destroyed before open() builds the next. Assigning over it instead would
    // construct the new object while the old one still exists.
    void reopen() {
        storage->close();
        storage.reset();
        open();
    }

    // The accessors go through storage on each call, so after reopen() they reach the new
    // components. A reference kept from before a reopen must not be used.
    const std::shared_ptr<DataManager>& dm() const { return storage->getDataManager(); }
    state::SystemStateManager& store() const { return *storage->getSystemStateManager(); }
    TokenRegistry& registry() const { return *dm()->getTokenRegistry(); }
    // Gives 0 both when the record is missing and when it really holds 0, so tests that need a
    // root assert that the value is not 0.
    int64_t storedRoot() const { return store().get<int64_t>(kRootKey, "root_id", 0); }
    // The highest id handed out for the kind. Equal values before and after a call show that it
    // allocated no record of that kind.
    int64_t maxId(EntityType kind) const { return dm()->getIdAllocator(kind)->getCurrentMaxId(); }

    // How many tokens the name tree holds for the name.
    size_t treeEntries(const std::string& name) const {
        // A separate tree manager searches from the registry's current root and so bypasses the
        // registry's cache. A name inserted twice would show up here as 2, which a lookup by name
        // could hide.
        query::indexes::IndexTreeManager tree(dm(), 5, PropertyType::STRING);
        return tree.find(registry().getRootId(), PropertyValue(name)).size();
    }

    graph::test::TempDir dir;
    std::string path;
    std::unique_ptr<FileStorage> storage;
};

// A token is the id of the first blob in the chain that stores the name. Entity id 0 and type 0
// mean that the chain has no owner, which sets names apart from property chains.
TEST_F(TokenRegistryTest, ANewNameBecomesTheHeadBlobOfAChainHoldingIt) {
    const int64_t person = dm()->getOrCreateTokenId("Person");
    ASSERT_GT(person, 0);
    const Blob head = dm()->getBlob(person);
    EXPECT_EQ(head.getId(), person);
    EXPECT_EQ(head.getEntityId(), 0);
    EXPECT_EQ(head.getEntityType(), 0u);
    EXPECT_EQ(head.getChainPosition(), 0u);
    EXPECT_EQ(dm()->getBlobManager()->readBlobChain(person), "Person");

    // From here on the name exists, so creating it again and resolving it either way must leave
    // the highest blob id where it is.
    const int64_t blobsBefore = maxId(EntityType::Blob);
    EXPECT_EQ(dm()->getOrCreateTokenId("Person"), person);
    EXPECT_EQ(dm()->resolveTokenId("Person"), person);
    EXPECT_EQ(dm()->resolveTokenName(person), "Person");
    EXPECT_EQ(maxId(EntityType::Blob), blobsBefore);  // nothing new stored

    const int64_t knows = dm()->getOrCreateTokenId("KNOWS");
    EXPECT_NE(knows, person);
    EXPECT_EQ(dm()->resolveTokenName(knows), "KNOWS");
    // Names are compared byte for byte.
    EXPECT_NE(dm()->getOrCreateTokenId("person"), person);
    // Storing the lower-case name must not have added a second entry under the capitalised one.
    EXPECT_EQ(treeEntries("Person"), 1u);
}

// Token 0 doubles as the answer for an unknown name, so the empty name needs no blob and resolves
// the same way in both directions.
TEST_F(TokenRegistryTest, TheEmptyNameIsTokenZeroAndIsNeverStored) {
    const int64_t blobsBefore = maxId(EntityType::Blob);
    EXPECT_EQ(dm()->getOrCreateTokenId(""), 0);
    EXPECT_EQ(dm()->resolveTokenId(""), 0);
    EXPECT_EQ(dm()->resolveTokenName(0), "");
    EXPECT_EQ(maxId(EntityType::Blob), blobsBefore);
}

// One name is stored first so that the misses search a tree with content. Both blob and index page
// ids are compared, since a lookup that inserted would raise at least one of them.
TEST_F(TokenRegistryTest, ResolvingAnUnknownNameGivesZeroAndCreatesNothing) {
    dm()->getOrCreateTokenId("Known");
    const int64_t blobsBefore = maxId(EntityType::Blob);
    const int64_t pagesBefore = maxId(EntityType::Index);
    EXPECT_EQ(dm()->resolveTokenId("Unknown"), 0);
    EXPECT_EQ(dm()->resolveTokenId("Unknown"), 0);  // a miss is not cached as a token
    EXPECT_EQ(maxId(EntityType::Blob), blobsBefore);
    EXPECT_EQ(maxId(EntityType::Index), pagesBefore);
    EXPECT_EQ(treeEntries("Unknown"), 0u);
}

TEST_F(TokenRegistryTest, IdsThatNameNoStoredNameResolveToTheEmptyString) {
    std::mt19937 rng(3);
    std::string longName(700, '\0');  // incompressible: several blob records
    // Each random letter carries about 4.7 bits, so 700 of them cannot shrink below roughly 411
    // bytes. A repeated letter could compress into a single record and leave no second one to
    // test.
    for (char& ch : longName) ch = static_cast<char>('a' + rng() % 26);
    const int64_t longToken = dm()->getOrCreateTokenId(longName);
    const std::vector<int64_t> chainIds = dm()->getBlobChainManager()->getBlobChainIds(longToken);
    // Guards the use of chainIds[1] below.
    ASSERT_GE(chainIds.size(), 2u);
    // A chain owned by an entity is a property chain, not a name.
    const int64_t owned = dm()->getBlobManager()->createBlobChain(7, 0, "not a name").front().getId();

    // Each id must give an empty string and not throw, whether it is unknown, negative, in the
    // middle of a chain or owned by an entity.
    const struct {
        const char* what;
        int64_t id;
    } cases[] = {
        {"no blob has the id", 999999},
        {"negative id", -3},
        {"a chain's second record", chainIds[1]},
        {"the head of a chain owned by node 7", owned},
    };
    for (const auto& c : cases) EXPECT_EQ(dm()->resolveTokenName(c.id), "") << c.what;
    // The refused ids, one of them from this very chain, must not disturb the lookup through its
    // head.
    EXPECT_EQ(dm()->resolveTokenName(longToken), longName);
}

TEST_F(TokenRegistryTest, NamesKeepTheirTokensAcrossCloseAndReopen) {
    // Covers names with spaces, multi-byte characters, long runs and an embedded nul. The last
    // needs its explicit length of 10 (3 + 1 + 6), because construction from the literal alone
    // would stop at the nul and give "nul".
    const std::vector<std::string> names = {
        "Person", "KNOWS", "with space", "Ünïcödé ラベル", std::string(40, 'k'), std::string(1000, 'x'),
        std::string("nul\0inside", 10),
    };
    std::unordered_map<std::string, int64_t> tokens;
    for (const std::string& name : names) tokens[name] = dm()->getOrCreateTokenId(name);
    const int64_t root = registry().getRootId();
    ASSERT_NE(root, 0);
    EXPECT_EQ(storedRoot(), root);

    reopen();
    EXPECT_EQ(registry().getRootId(), root);  // read back, no new root
    // Taken after the reopen, so the loop shows that getOrCreateTokenId finds the stored names and
    // does not write them again.
    const int64_t blobsBefore = maxId(EntityType::Blob);
    for (const std::string& name : names) {
        EXPECT_EQ(dm()->resolveTokenName(tokens[name]), name);
        EXPECT_EQ(dm()->resolveTokenId(name), tokens[name]);
        EXPECT_EQ(dm()->getOrCreateTokenId(name), tokens[name]);
    }
    EXPECT_EQ(maxId(EntityType::Blob), blobsBefore);
}

// The root exists before any name does: opening a new file writes an empty leaf and records its
// id.
TEST_F(TokenRegistryTest, ANewDatabaseGetsItsRootRecordAtOpenAndKeepsItWhenReopened) {
    const int64_t root = storedRoot();
    ASSERT_GT(root, 0);
    const Index page = dm()->getIndex(root);
    EXPECT_EQ(page.getTreeTag(), 5u);
    EXPECT_EQ(page.getNodeType(), Index::NodeType::LEAF);
    EXPECT_EQ(page.getEntryCount(), 0u);

    reopen();
    // Counted after one reopen, so the next compares two opens of an existing file. An open that
    // made a fresh root page would raise the highest index id.
    const int64_t pagesBefore = maxId(EntityType::Index);
    reopen();
    EXPECT_EQ(storedRoot(), root);
    EXPECT_EQ(maxId(EntityType::Index), pagesBefore);
}

TEST_F(TokenRegistryTest, ThousandsOfNamesSplitTheTreeAndAllSurviveAReopen) {
    const int64_t firstRoot = registry().getRootId();
    std::vector<std::string> names;
    // 7919 shares no factor with 3000, so the products modulo 3000 visit each number from 0 to
    // 2999 once, out of order: 0, 1919, 838 and so on. Inserts therefore land all over the tree
    // and not just at its right edge.
    for (int i = 0; i < 3000; ++i) names.push_back("Label_" + std::to_string(i * 7919 % 3000));
    std::unordered_map<std::string, int64_t> tokens;
    for (size_t i = 0; i < names.size(); ++i) {
        tokens[names[i]] = dm()->getOrCreateTokenId(names[i]);
        if (i == 1500) storage->save();  // half of them saved, half pending
    }
    // A changed root id proves that the tree grew a level. The stored record must have followed,
    // or the reopen below would start from a page that covers only part of the names.
    EXPECT_NE(registry().getRootId(), firstRoot);
    EXPECT_EQ(storedRoot(), registry().getRootId());
    // A set drops repeats, so equal sizes mean that no two names share a token.
    std::set<int64_t> distinct;
    for (const auto& [name, token] : tokens) distinct.insert(token);
    EXPECT_EQ(distinct.size(), names.size());

    reopen();
    for (const auto& [name, token] : tokens) {
        ASSERT_EQ(dm()->resolveTokenId(name), token) << name;
        ASSERT_EQ(dm()->resolveTokenName(token), name);
    }
}

TEST_F(TokenRegistryTest, ASmallCacheEvictsButLookupsStillFindEveryName) {
    // With room for 2, the cache cannot hold all three names, so some of the lookups below have to
    // be answered from storage.
    TokenRegistry small(dm(), storage->getSystemStateManager(), 2);
    const int64_t a = small.getOrCreateTokenId("A");
    const int64_t b = small.getOrCreateTokenId("B");
    const int64_t c = small.getOrCreateTokenId("C");
    EXPECT_EQ(small.resolveTokenId("A"), a);  // evicted: from the tree
    EXPECT_EQ(small.getOrCreateTokenId("A"), a);
    EXPECT_EQ(small.resolveTokenName(b), "B");
    EXPECT_EQ(small.resolveTokenName(c), "C");
    EXPECT_EQ(small.resolveTokenName(a), "A");
    // The data manager's own registry shares the tree through the root record.
    dm()->reloadTokenRegistry();
    EXPECT_EQ(dm()->resolveTokenId("B"), b);
}

TEST_F(TokenRegistryTest, FourThreadsCreatingTheSameNamesGetOneTokenPerName) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("T" + std::to_string(i));
    constexpr int kThreads = 4;
    // Sized before the threads start, and each thread writes only to its own map, so the results
    // need no lock.
    std::vector<std::unordered_map<std::string, int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            std::vector<std::string> order = names;
            // Each thread seeds its shuffle with its own number, so the threads meet the same
            // names in different orders and race to create them.
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(t)));
            for (const std::string& name : order) {
                const int64_t token = dm()->getOrCreateTokenId(name);
                seen[t][name] = token;
                // A token must be resolvable as soon as it is returned, even if another thread
                // created it.
                EXPECT_EQ(dm()->resolveTokenName(token), name);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<int64_t> distinct;
    for (const std::string& name : names) {
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][name], seen[0][name]) << name;
        // Equal tokens alone would not reveal a duplicate insert, so the tree is searched for each
        // name as well.
        EXPECT_EQ(treeEntries(name), 1u) << name;
        distinct.insert(seen[0][name]);
    }
    EXPECT_EQ(distinct.size(), names.size());
}

TEST_F(TokenRegistryTest, AThreadOnAnOlderCommittedSnapshotSeesAndExtendsTheLatestNames) {
    // Nothing saved yet: the root page and the first name are pending only.
    const int64_t first = dm()->getOrCreateTokenId("First");
    const CommittedSnapshot empty;
    // The empty snapshot holds nothing, so a registry that read through it would miss "First" and
    // might give it a second token.
    DataManager::currentSnapshot_ = &empty;
    EXPECT_EQ(dm()->resolveTokenId("First"), first);
    EXPECT_EQ(dm()->resolveTokenName(first), "First");
    std::vector<int64_t> created;
    for (int i = 0; i < 200; ++i) created.push_back(dm()->getOrCreateTokenId("Snap" + std::to_string(i)));
    // Cleared before the reopen, so that closing, opening and the final lookups run without a
    // snapshot.
    DataManager::currentSnapshot_ = nullptr;

    reopen();
    EXPECT_EQ(dm()->resolveTokenId("First"), first);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(dm()->resolveTokenId("Snap" + std::to_string(i)), created[i]);
}

TEST_F(TokenRegistryTest, ANameTooLongToStoreFailsAndLeavesNothingBehind) {
    std::mt19937 rng(1);
    std::string huge(6 * 1024 * 1024, '\0');
    // Random bytes keep compression from bringing the 6 MiB name down to a size that fits.
    for (char& ch : huge) ch = static_cast<char>(rng());
    const int64_t blobsBefore = maxId(EntityType::Blob);
    EXPECT_THROW(dm()->getOrCreateTokenId(huge), std::runtime_error);
    // Looking up the name that failed is an ordinary miss that gives 0. The unchanged blob id
    // below shows that the failed create used up no ids.
    EXPECT_EQ(dm()->resolveTokenId(huge), 0);
    EXPECT_EQ(maxId(EntityType::Blob), blobsBefore);
    EXPECT_GT(dm()->getOrCreateTokenId("After"), 0);
}

TEST_F(TokenRegistryTest, WithoutARegistryNamesThrowAndTokensResolveEmpty) {
    const int64_t person = dm()->getOrCreateTokenId("Person");
    dm()->releaseTokenRegistry();

    // The empty name and token lookups have answers without a registry. Any other name throws,
    // since returning 0 would look like an unknown name.
    EXPECT_EQ(dm()->getOrCreateTokenId(""), 0);
    EXPECT_EQ(dm()->resolveTokenId(""), 0);
    EXPECT_EQ(dm()->resolveTokenName(person), "");
    EXPECT_EQ(dm()->resolveTokenName(5), "");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { dm()->getOrCreateTokenId("Person"); }, [&] { dm()->resolveTokenId("Person"); }}) {
        // Caught by hand because the message is compared too. An exception of another type leaves
        // the test and fails it.
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "TokenRegistry not initialized. Ensure SystemStateManager is set.");
        }
    }

    // A new registry starts from the root record.
    dm()->setSystemStateManager(storage->getSystemStateManager());
    EXPECT_EQ(dm()->resolveTokenId("Person"), person);
    EXPECT_THROW(dm()->setSystemStateManager(nullptr), std::invalid_argument);
}

TEST_F(TokenRegistryTest, ClosingReleasesTheDataManager) {
    dm()->getOrCreateTokenId("Person");
    // A weak pointer watches the data manager without keeping it alive. It must expire at close(),
    // while the storage object itself still exists, so no component may hold a shared pointer back
    // to it.
    std::weak_ptr<DataManager> weak = dm();
    storage->close();
    EXPECT_TRUE(weak.expired());
    // Keeps the fixture's destructor from closing the storage a second time.
    storage.reset();
}

// Each damage is written into the root record and saved; the next open must
// rebuild the name index from the stored chains so that every name keeps its
// token and new names get new ones.
TEST_F(TokenRegistryTest, ADamagedRootRecordIsRebuiltFromTheStoredNames) {
    struct Damage {
        const char* what;
        // Takes the fixture as an argument because the storage is replaced for each case, and the
        // helpers then reach the current one.
        std::function<void(TokenRegistryTest&)> apply;
    };
    const std::vector<Damage> damages = {
        {"names a missing page", [](TokenRegistryTest& t) { t.store().set<int64_t>(kRootKey, "root_id", 999999); }},
        {"negative", [](TokenRegistryTest& t) { t.store().set<int64_t>(kRootKey, "root_id", -4); }},
        {"zero", [](TokenRegistryTest& t) { t.store().set<int64_t>(kRootKey, "root_id", 0); }},
        {"of another kind",
         [](TokenRegistryTest& t) {
             // The value is a string where an integer is expected. REPLACE swaps the whole map, so
             // the old integer does not stay beside it.
             t.store().setMap<PropertyValue>(kRootKey, {{"root_id", PropertyValue("12")}},
                                             state::UpdateMode::REPLACE);
         }},
        {"removed", [](TokenRegistryTest& t) { t.store().remove(kRootKey); }},
        {"names a page of another tree",
         [](TokenRegistryTest& t) {
             // This page exists and is a proper tree root, so only its tag, 1 and not 5, shows
             // that it belongs elsewhere.
             query::indexes::IndexTreeManager other(t.dm(), 1, PropertyType::STRING);
             t.store().set<int64_t>(kRootKey, "root_id", other.initialize());
         }},
        {"names a page below the root",
         [](TokenRegistryTest& t) {
             // The 400 names must have split the root, or there would be no page below it to point
             // at.
             const Index root = t.dm()->getIndex(t.registry().getRootId());
             ASSERT_EQ(root.getNodeType(), Index::NodeType::INTERNAL);
             // The leaf carries the right tag but holds only some of the names. Accepting it would
             // make the others look unknown and give them new tokens.
             const int64_t leaf = query::indexes::IndexTreeManager(t.dm(), 5, PropertyType::STRING)
                                      .findLeafNode(root.getId(), PropertyValue("N0"));
             t.store().set<int64_t>(kRootKey, "root_id", leaf);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Every case starts from a new file, so no damage carries over. The storage is closed
        // before the file is removed.
        storage->close();
        storage.reset();
        std::filesystem::remove(path);
        open();

        std::unordered_map<std::string, int64_t> tokens;
        for (int i = 0; i < 400; ++i) {
            const std::string name = "N" + std::to_string(i);
            tokens[name] = dm()->getOrCreateTokenId(name);
        }
        damage.apply(*this);
        // Keeps what the open prints out of the test output. The capture must be ended before the
        // next case starts another.
        testing::internal::CaptureStdout();
        reopen();
        testing::internal::GetCapturedStdout();

        const int64_t root = registry().getRootId();
        EXPECT_EQ(storedRoot(), root);
        EXPECT_EQ(dm()->getIndex(root).getTreeTag(), 5u);
        for (const auto& [name, token] : tokens) ASSERT_EQ(dm()->resolveTokenId(name), token) << name;
        // New names after a rebuild must not be given the id of a chain that already holds a name.
        const int64_t fresh = dm()->getOrCreateTokenId("Fresh");
        EXPECT_EQ(tokens.count("Fresh"), 0u);
        for (const auto& [name, token] : tokens) ASSERT_NE(token, fresh);

        reopen();  // the repaired record holds
        // The same root id shows that the record was accepted this time and the tree was not built
        // anew.
        EXPECT_EQ(registry().getRootId(), root);
        EXPECT_EQ(dm()->resolveTokenId("Fresh"), fresh);
        EXPECT_EQ(dm()->resolveTokenId("N399"), tokens["N399"]);
    }
}

// A rebuild reads the blob segments the file has, not every id up to the
// blob allocator's highest: a damaged file may claim ids near 2^62.
TEST_F(TokenRegistryTest, ARebuildReadsOnlyTheStoredAndPendingBlobs) {
    // One name is in the file and the other only pending when the rebuild runs, so it has to
    // gather both.
    const int64_t stored = dm()->getOrCreateTokenId("Stored");
    storage->save();
    const int64_t pending = dm()->getOrCreateTokenId("Pending");
    // Trying each id up to 2^62, about 4.6e18, would take some 146 years at a billion a second, so
    // such a rebuild would hang here. Both names are created first and keep low ids.
    dm()->getIdAllocator(EntityType::Blob)->ensureMaxId(int64_t{1} << 62);
    store().set<int64_t>(kRootKey, "root_id", 0);
    testing::internal::CaptureStdout();
    // Reloads in place and not through a reopen, which would close the storage and end the pending
    // state of the second name.
    dm()->reloadTokenRegistry();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dm()->resolveTokenId("Stored"), stored);
    EXPECT_EQ(dm()->resolveTokenId("Pending"), pending);
}

}  // namespace
}  // namespace graph::storage
