/*
 * Tests a store of named, typed fields grouped under string keys, which keeps its data in the data
 * manager's states. The fixture builds a manager over the storage and registers an observer that
 * records state events, so a test can look at a write from three sides: the value read back, the
 * events sent, and whether the storage has unsaved changes. That last check needs a save before
 * the operation under test. The cases cover conversion on read, writes left out for equal values,
 * merge and replace, key length, blob storage and a failed write.
 */
#include "storage/graph/state/system_state_manager.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/state.hpp"
#include "storage/chain_storage_fixture.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/entity_observer.hpp"
#include "storage/graph/entity_observer_manager.hpp"

namespace graph::storage::test {
namespace {

using state::SystemStateManager;
using state::UpdateMode;
using Floats = std::vector<float>;
using Values = std::vector<PropertyValue>;

// Every state event, as (head id before, head id after).
struct StateEvents : IEntityObserver {
    // Keeps just the two head ids. A key that did not exist before shows a first id of 0, which
    // tells a newly made state from an update.
    void onStateUpdated(const State& before, const State& after) override {
        events.emplace_back(before.getId(), after.getId());
    }
    std::vector<std::pair<int64_t, int64_t>> events;
};

class SystemStateTest : public ChainStorageTest {
protected:
    // The base set-up runs first because dm() is needed to build the store. The observer is
    // registered before a test writes, so it hears the test's first write too.
    void SetUp() override {
        ChainStorageTest::SetUp();
        store = std::make_unique<SystemStateManager>(dm());
        dm()->getObserverManager().registerObserver(observer);
    }
    // The store is dropped before the storage under it is reopened, then built on what dm()
    // returns afterwards. The observer is not registered again here, so event checks belong in
    // tests that do not reopen.
    void reopenStore() {
        store.reset();
        reopen();
        store = std::make_unique<SystemStateManager>(dm());
    }
    // Whether the last operation wrote anything: everything before it was saved.
    bool wrote() const { return dm()->hasUnsavedChanges(); }
    // Gives 0 for a missing key, which the tests use as the sign that a key is gone.
    int64_t headOf(const std::string& key) const { return dm()->findStateByKey(key).getId(); }

    std::unique_ptr<SystemStateManager> store;
    std::shared_ptr<StateEvents> observer = std::make_shared<StateEvents>();
};

TEST_F(SystemStateTest, EveryNativeTypeRoundTripsAndMissingFieldsGiveTheDefault) {
    // Six typed writes go to one key, and the field count of six further down shows that a set()
    // leaves the key's other fields in place.
    store->set<int64_t>("k", "int", -42);
    store->set<double>("k", "double", 2.5);
    store->set<bool>("k", "bool", true);
    store->set<std::string>("k", "text", "hello");
    store->set<Floats>("k", "floats", Floats{0.1f, -3.0f});
    store->set<Values>("k", "values", Values{PropertyValue(int64_t{1}), PropertyValue("a")});

    // The first pass reads the unsaved state, the second the same fields after a save and a
    // reopen.
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened);
        if (reopened) {
            save();
            reopenStore();
        }
        EXPECT_EQ(store->get<int64_t>("k", "int", 0), -42);
        EXPECT_EQ(store->get<double>("k", "double", 0.0), 2.5);
        EXPECT_TRUE(store->get<bool>("k", "bool", false));
        EXPECT_EQ(store->get<std::string>("k", "text", ""), "hello");
        EXPECT_EQ(store->get<Floats>("k", "floats", {}), (Floats{0.1f, -3.0f}));
        EXPECT_EQ(store->get<Values>("k", "values", {}), (Values{PropertyValue(int64_t{1}), PropertyValue("a")}));
        EXPECT_EQ(store->getAll("k").size(), 6u);

        // A missing field and a missing key are treated alike: the given default comes back and no
        // error is raised.
        EXPECT_EQ(store->get<int64_t>("k", "missing", 9), 9);
        EXPECT_EQ(store->get<std::string>("nokey", "text", "dflt"), "dflt");
        EXPECT_TRUE(store->getAll("nokey").empty());
    }
}

// A case stores one raw value and reads it with a chosen type. Most defaults differ from what a
// conversion would give, so the result tells a conversion from a refusal: 5.0 read as an integer
// must give -1 and not 5, while integer 7 read as bool must give true against a default of false.
TEST_F(SystemStateTest, ReadsConvertOnlyWhatTheirTypeAccepts) {
    const float big = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        PropertyValue stored;
        std::function<void(const SystemStateManager&)> check;
    };
    // A list of floats is taken whole or not at all: integers 1 and 2 become 1.0f and 2.0f, but
    // one string among the items gives the default {9.0f}. An empty list is a valid value and wins
    // over the default. A double beyond FLT_MAX, such as 1e300, becomes infinity with its sign
    // kept, while FLT_MAX itself must come back unchanged.
    const std::vector<Case> cases = {
        {"double as integer", PropertyValue(5.0),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<int64_t>("c", "f", -1), -1); }},
        {"integer as double", PropertyValue(int64_t{5}),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<double>("c", "f", -1.0), -1.0); }},
        {"integer 0 as bool", PropertyValue(int64_t{0}),
         [](const SystemStateManager& s) { EXPECT_FALSE(s.get<bool>("c", "f", true)); }},
        {"integer 7 as bool", PropertyValue(int64_t{7}),
         [](const SystemStateManager& s) { EXPECT_TRUE(s.get<bool>("c", "f", false)); }},
        {"string as bool", PropertyValue("true"),
         [](const SystemStateManager& s) { EXPECT_FALSE(s.get<bool>("c", "f", false)); }},
        {"integer as text", PropertyValue(int64_t{1}),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<std::string>("c", "f", "d"), "d"); }},
        {"integers as floats", PropertyValue(Values{PropertyValue(int64_t{1}), PropertyValue(int64_t{2})}),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<Floats>("c", "f", {9.0f}), (Floats{1.0f, 2.0f})); }},
        {"a string among floats", PropertyValue(Values{PropertyValue(int64_t{1}), PropertyValue("a")}),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<Floats>("c", "f", {9.0f}), Floats{9.0f}); }},
        {"an empty list as floats", PropertyValue(Values{}),
         [](const SystemStateManager& s) { EXPECT_TRUE(s.get<Floats>("c", "f", {9.0f}).empty()); }},
        {"doubles beyond the float range", PropertyValue(Values{PropertyValue(1e300), PropertyValue(-1e39)}),
         [big](const SystemStateManager& s) { EXPECT_EQ(s.get<Floats>("c", "f", {}), (Floats{big, -big})); }},
        {"the largest float", PropertyValue(Values{PropertyValue(static_cast<double>(FLT_MAX))}),
         [](const SystemStateManager& s) { EXPECT_EQ(s.get<Floats>("c", "f", {}), Floats{FLT_MAX}); }},
        {"a map as a list of values", PropertyValue(PropertyMap{}),
         [](const SystemStateManager& s) {
             EXPECT_EQ(s.get<Values>("c", "f", {PropertyValue(1)}), Values{PropertyValue(1)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Storing a PropertyValue directly lets a case put down any type, and REPLACE clears what
        // the previous case left under the key.
        store->setMap<PropertyValue>("c", {{"f", c.stored}}, UpdateMode::REPLACE);
        c.check(*store);
    }
}

TEST_F(SystemStateTest, AListOfFloatsIsStoredAsTheExactDoublesOfItsFloats) {
    store->set<Floats>("v", "f", Floats{0.1f});
    const PropertyValue stored = store->getAll("v").at("f");
    ASSERT_TRUE(stored.holds<PropertyValue::List>());
    // 0.1f widens to about 0.10000000149, which is not the double 0.1, so the expected value is
    // cast from the float. Widening is exact, so the stored double can give back the same float.
    EXPECT_EQ(stored.get<PropertyValue::List>().at(0), PropertyValue(static_cast<double>(0.1f)));
    // An empty vector becomes an empty list and not a null, which keeps it apart from a value that
    // is not there.
    EXPECT_EQ(state::toPropertyValue(Floats{}), PropertyValue(Values{}));
}

// Equality here means same type and same value. Integer 1 differs from true and from 1.0, so both
// of those writes go through, while 0.5f matches the stored double 0.5 and is left out.
TEST_F(SystemStateTest, WritesAreLeftOutExactlyWhenTheValueIsEqual) {
    struct Case {
        std::string name;
        PropertyValue before;
        std::function<void(SystemStateManager&)> write;
        bool writes;
        PropertyValue after;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"equal integer", PropertyValue(int64_t{3}), [](SystemStateManager& s) { s.set<int64_t>("w", "f", 3); },
         false, PropertyValue(int64_t{3})},
        {"other integer", PropertyValue(int64_t{3}), [](SystemStateManager& s) { s.set<int64_t>("w", "f", 4); },
         true, PropertyValue(int64_t{4})},
        {"minus zero on zero", PropertyValue(0.0), [](SystemStateManager& s) { s.set<double>("w", "f", -0.0); },
         false, PropertyValue(0.0)},
        {"true on integer 1", PropertyValue(int64_t{1}), [](SystemStateManager& s) { s.set<bool>("w", "f", true); },
         true, PropertyValue(true)},
        {"integer on double", PropertyValue(1.0), [](SystemStateManager& s) { s.set<int64_t>("w", "f", 1); }, true,
         PropertyValue(int64_t{1})},
        {"equal floats", PropertyValue(Values{PropertyValue(static_cast<double>(0.5f))}),
         [](SystemStateManager& s) { s.set<Floats>("w", "f", Floats{0.5f}); }, false,
         PropertyValue(Values{PropertyValue(0.5)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second field shows that a write to f leaves its neighbour alone. The save that
        // follows clears the unsaved state, so wrote() speaks for the case's own write.
        store->setMap<PropertyValue>("w", {{"f", c.before}, {"other", PropertyValue("kept")}}, UpdateMode::REPLACE);
        save();
        c.write(*store);
        EXPECT_EQ(wrote(), c.writes);
        const PropertyMap map = store->getAll("w");
        EXPECT_EQ(map.at("f"), c.after);
        EXPECT_EQ(map.at("other"), PropertyValue("kept"));
    }
    // The stored zero keeps its sign.
    store->set<double>("zero", "f", 0.0);
    // -0.0 == 0.0 holds, so this write is left out and the positive zero stays. The default of
    // -1.0 below has its sign bit set, so a missing field would fail the check as well.
    store->set<double>("zero", "f", -0.0);
    EXPECT_FALSE(std::signbit(store->get<double>("zero", "f", -1.0)));

    // NaN equals nothing, so it is written (and announced) again; the chain
    // below finds the same bytes and rewrites no record.
    store->set<double>("nan", "f", nan);
    save();
    observer->events.clear();
    store->set<double>("nan", "f", nan);
    // An event is sent though no record changes, so an event alone does not prove that something
    // was written.
    EXPECT_EQ(observer->events.size(), 1u);
    EXPECT_FALSE(wrote());
    EXPECT_TRUE(std::isnan(store->get<double>("nan", "f", 0.0)));
}

TEST_F(SystemStateTest, MergeWritesOnlyGivenFieldsAndReplaceMakesTheMapTheWholeContent) {
    using Ints = std::unordered_map<std::string, int64_t>;
    store->setMap<int64_t>("m", Ints{{"a", 1}, {"b", 2}}, UpdateMode::MERGE);
    // The merge above created the key. Its head id is kept to show that later merges update the
    // state in place.
    const int64_t head = headOf("m");
    save();

    observer->events.clear();
    // A merge that gives no field, or just fields with equal values, must cause neither a write
    // nor an event.
    store->setMap<int64_t>("m", Ints{}, UpdateMode::MERGE);
    store->setMap<int64_t>("m", Ints{{"a", 1}}, UpdateMode::MERGE);
    EXPECT_FALSE(wrote());
    EXPECT_TRUE(observer->events.empty());
    store->setMap<int64_t>("m", Ints{{"b", 3}, {"c", 4}}, UpdateMode::MERGE);
    EXPECT_TRUE(wrote());
    // One merge of two fields sends one event, and the same id on both sides shows that the head
    // was kept.
    EXPECT_EQ(observer->events, (std::vector<std::pair<int64_t, int64_t>>{{head, head}}));
    EXPECT_EQ(store->getMap<int64_t>("m"), (Ints{{"a", 1}, {"b", 3}, {"c", 4}}));
    EXPECT_EQ(headOf("m"), head);
    save();

    observer->events.clear();
    store->setMap<int64_t>("m", Ints{{"a", 1}, {"b", 3}, {"c", 4}}, UpdateMode::REPLACE);
    EXPECT_FALSE(wrote());
    EXPECT_TRUE(observer->events.empty());
    // Field c is missing from the new map, so REPLACE has to drop it, which a merge would not do.
    store->setMap<int64_t>("m", Ints{{"a", 1}, {"b", 3}}, UpdateMode::REPLACE);
    EXPECT_TRUE(wrote());
    // Removed first, so the one event starts from a missing key.
    ASSERT_EQ(observer->events.size(), 1u);
    EXPECT_EQ(observer->events[0].first, 0);
    EXPECT_EQ(observer->events[0].second, headOf("m"));
    EXPECT_EQ(store->getMap<int64_t>("m"), (Ints{{"a", 1}, {"b", 3}}));
    // Backs up the event check above, which would also pass if both ids were 0.
    EXPECT_NE(headOf("m"), 0);

    // Replacing with an empty map removes the key itself, so its head reads as 0. Doing it again
    // on the missing key changes nothing.
    store->setMap<int64_t>("m", Ints{}, UpdateMode::REPLACE);
    EXPECT_EQ(headOf("m"), 0);
    EXPECT_TRUE(store->getAll("m").empty());
    save();
    store->setMap<int64_t>("m", Ints{}, UpdateMode::REPLACE);
    EXPECT_FALSE(wrote());
    EXPECT_EQ(headOf("m"), 0);
}

TEST_F(SystemStateTest, GetMapKeepsOnlyTheFieldsOfItsType) {
    // getMap leaves out fields of another type instead of converting them or failing, so 1.0 does
    // not turn up among the integers. The list of doubles can be read both as Floats and as
    // Values, so it appears in both of those maps.
    store->setMap<PropertyValue>("g",
                                 {{"i", PropertyValue(int64_t{1})},
                                  {"s", PropertyValue("x")},
                                  {"d", PropertyValue(1.0)},
                                  {"l", PropertyValue(Values{PropertyValue(2.0)})}},
                                 UpdateMode::MERGE);
    EXPECT_EQ(store->getMap<int64_t>("g"), (std::unordered_map<std::string, int64_t>{{"i", 1}}));
    EXPECT_EQ(store->getMap<std::string>("g"), (std::unordered_map<std::string, std::string>{{"s", "x"}}));
    EXPECT_EQ(store->getMap<Floats>("g"), (std::unordered_map<std::string, Floats>{{"l", Floats{2.0f}}}));
    EXPECT_EQ(store->getMap<Values>("g").size(), 1u);
    EXPECT_TRUE(store->getMap<int64_t>("nokey").empty());
}

TEST_F(SystemStateTest, KeysLongerThan63BytesCannotBeWrittenAndReadAsMissing) {
    const std::string key(64, 'k');
    // Without this save, writes still pending from open would make the wrote() check below true,
    // whatever the refused key did.
    save();  // what open wrote (the token registry's root)
    // The capture has to be ended by GetCapturedStdout(), which is reached both when set() throws
    // the expected error and when it returns.
    testing::internal::CaptureStdout();
    try {
        store->set<int64_t>(key, "f", 1);
        ADD_FAILURE() << "a 64-byte key was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "State key exceeds maximum length of 63 characters");
    }
    testing::internal::GetCapturedStdout();
    // Reading is more lenient than writing: the overlong key gives the default 7 instead of an
    // error.
    EXPECT_EQ(store->get<int64_t>(key, "f", 7), 7);
    EXPECT_FALSE(wrote());

    // 63 bytes is the longest key accepted, so this checks the limit from the inside.
    store->set<int64_t>(std::string(63, 'k'), "f", 1);
    EXPECT_EQ(store->get<int64_t>(std::string(63, 'k'), "f", 7), 1);
}

// An instance must not answer from fields it remembers, since another one over the same data
// manager can change or remove them in between. Removing a key that is already gone must not
// throw.
TEST_F(SystemStateTest, InstancesOverOneDataManagerSeeEachOthersWrites) {
    SystemStateManager other(dm());
    store->set<std::string>("shared", "f", "one");
    EXPECT_EQ(other.get<std::string>("shared", "f", ""), "one");
    other.set<std::string>("shared", "f", "two");
    EXPECT_EQ(store->get<std::string>("shared", "f", ""), "two");
    other.remove("shared");
    EXPECT_TRUE(store->getAll("shared").empty());
    EXPECT_NO_THROW(store->remove("shared"));
}

TEST_F(SystemStateTest, TheBlobFlagOrALargeMapPutsTheKeyInABlobChain) {
    // The flag sends even a five-letter value to a blob. Without it the size decides: the short
    // text gets no blob and keeps blob id 0, while 5000 characters go to one.
    store->set<std::string>("flagged", "f", "short", /*storeInBlob=*/true);
    store->set<std::string>("small", "f", "short");
    store->set<std::string>("large", "f", std::string(5000, 'x'));
    EXPECT_NE(dm()->findStateByKey("flagged").getBlobId(), 0);
    EXPECT_EQ(dm()->findStateByKey("small").getBlobId(), 0);
    EXPECT_NE(dm()->findStateByKey("large").getBlobId(), 0);
    save();
    reopenStore();
    // Values held in blobs are read with the same call as other fields, so a caller need not know
    // where a value lies.
    EXPECT_EQ(store->get<std::string>("flagged", "f", ""), "short");
    EXPECT_EQ(store->get<std::string>("large", "f", ""), std::string(5000, 'x'));
}

TEST_F(SystemStateTest, AFailedMergeLeavesTheStoredFieldsAsTheyWere) {
    store->set<int64_t>("keep", "a", 1);
    save();
    // The new value alone is 64 bytes over the largest blob chain, so the merged map cannot be
    // stored. The failure must not cost the key its old content: getAll() still has to show a with
    // 1, and no b.
    EXPECT_THROW(store->set<std::string>("keep", "b", randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 64)),
                 std::runtime_error);
    EXPECT_EQ(store->getAll("keep"), (PropertyMap{{"a", PropertyValue(int64_t{1})}}));
}

}  // namespace
}  // namespace graph::storage::test
