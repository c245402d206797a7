/*
 * Exercises values stored under a key in State records, in two layouts: chunked, where a chain of
 * records holds up to 151 bytes each, and blob, where a single head record points to a compressed
 * blob chain. The first tests drive StateChainManager directly: key limits, layouts, updates,
 * deletion and damaged chains. The next ones pin the byte encoding of property maps, and the last
 * ones put both together by writing encoded maps under keys. In contrast to blob chains, an update
 * keeps the head record and its id, so a head id stays valid until the state is deleted.
 */
#include "storage/chains/state_chain_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "core/state.hpp"
#include "storage/chain_storage_fixture.hpp"
#include "storage/chains/blob_chain_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/property_map_encoding.hpp"
#include "storage/graph/state_properties.hpp"

namespace graph::storage::test {
namespace {

// Returns a fixed text when nothing is thrown, so a missing error shows up as a readable mismatch.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Keeps the order of the records, so comparing two results also compares the order of the chain.
std::vector<int64_t> idsOf(const std::vector<State>& states) {
    std::vector<int64_t> ids;
    for (const State& s : states) ids.push_back(s.getId());
    return ids;
}

class StateChainTest : public ChainStorageTest {
protected:
    StateChainManager chains() const { return StateChainManager(dm()); }
    // Looked up through the data manager on each call, so no test holds on to a reference across a
    // reopen.
    StateManager& states() const { return *dm()->getStateManager(); }

    template <class Change>
    void damage(int64_t id, Change change) const {
        // Changes a copy and writes it back past the chain manager, which would otherwise keep the
        // links and positions consistent. A missing record reads as id 0; the ASSERT then ends
        // this helper but not the test.
        State state = dm()->getState(id);
        ASSERT_NE(state.getId(), 0);
        change(state);
        dm()->updateStateEntity(state);
    }
};

// --- Keys -----------------------------------------------------------------------

TEST_F(StateChainTest, KeysOfUpTo63CharactersAreStoredAndLongerOnesCostNoId) {
    const std::string key63(63, 'k');
    const int64_t firstId = chains().createStateChain("first", "v", false)[0].getId();
    // The refused call also writes the key and its length to standard output. It is captured so
    // that the exact line can be compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(messageOf([&] { chains().createStateChain(key63 + "x", "v", false); }),
              "State key exceeds maximum length of 63 characters");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "new key: " + key63 + "x length: 64\n");

    const std::vector<State> chain = chains().createStateChain(key63, "v", false);
    EXPECT_EQ(chain[0].getId(), firstId + 1);  // the refused key took no id
    EXPECT_EQ(chains().findStateByKey(key63).getId(), chain[0].getId());
    EXPECT_EQ(dm()->getState(chain[0].getId()).getKey(), key63);
    // Looking up a key that is too long is not an error, and it must not find the stored key that
    // equals its first 63 characters.
    EXPECT_EQ(chains().findStateByKey(key63 + "x").getId(), 0);
}

// --- Layouts --------------------------------------------------------------------

TEST(StateChainSplit, CutsIntoPiecesOf151BytesWithOneEmptyPieceForNothing) {
    // 302 is exactly two full pieces and gets no empty third; 303 spills one byte into a third. An
    // empty value still gives one piece, which becomes the head.
    const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
        {0, {0}}, {151, {151}}, {152, {151, 1}}, {302, {151, 151}}, {303, {151, 151, 1}}};
    for (const auto& [length, sizes] : cases) {
        SCOPED_TRACE(length);
        const std::vector<std::string> pieces = StateChainManager::splitData(std::string(length, 'a'));
        ASSERT_EQ(pieces.size(), sizes.size());
        for (size_t k = 0; k < pieces.size(); ++k) EXPECT_EQ(pieces[k].size(), sizes[k]);
    }
}

TEST_F(StateChainTest, ChunkedChainsCarryTheKeyOnlyInTheHeadAndLinkEveryRecord) {
    struct Case {
        size_t length;
        size_t records;
        uint32_t lastSize;
    };
    // 1000 bytes are six full pieces, 6 * 151 = 906, and a last one of 94, hence seven records.
    const std::vector<Case> cases = {{0, 1, 0}, {151, 1, 151}, {152, 2, 1}, {302, 2, 151}, {1000, 7, 94}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string key = "chunked." + std::to_string(c.length);
        const std::string value = randomBytes(c.length);
        const std::vector<State> chain = chains().createStateChain(key, value, false);
        ASSERT_EQ(chain.size(), c.records);
        for (size_t k = 0; k < chain.size(); ++k) {
            SCOPED_TRACE(k);
            const State stored = dm()->getState(chain[k].getId());
            // Checks the returned copy as well as the stored record, so a field set on one side
            // and not on the other is noticed.
            for (const State& s : {chain[k], stored}) {
                EXPECT_EQ(s.getChainPosition(), k);
                EXPECT_EQ(s.getPrevStateId(), k == 0 ? 0 : chain[k - 1].getId());
                EXPECT_EQ(s.getNextStateId(), k + 1 == chain.size() ? 0 : chain[k + 1].getId());
                EXPECT_EQ(s.getBlobId(), 0);
                // Only the head carries the key, so a lookup can never land in the middle of a
                // chain.
                EXPECT_EQ(s.getKey(), k == 0 ? key : "");
                EXPECT_EQ(s.getDataSize(), k + 1 == chain.size() ? c.lastSize : State::CHUNK_SIZE);
            }
        }
        // The serialized size is a fixed 105 bytes plus the data: 105 for the empty value, 256 for
        // a head with a full piece of 151.
        EXPECT_EQ(chain[0].getSerializedSize(), 105u + chain[0].getDataSize());
        EXPECT_EQ(chains().readStateChain(chain[0].getId()), value);
        EXPECT_EQ(chains().getStateChainIds(chain[0].getId()), idsOf(chain));
        EXPECT_EQ(chains().findStateByKey(key).getId(), chain[0].getId());
    }
}

TEST_F(StateChainTest, TheBlobLayoutKeepsTheValueInACompressedChainOwnedByTheHead) {
    const std::string value = randomBytes(3000);
    const std::vector<State> chain = chains().createStateChain("blob", value, true);
    ASSERT_EQ(chain.size(), 1u);
    const State head = dm()->getState(chain[0].getId());
    // The head holds none of the value itself. With no data and no next record, its blob id is the
    // sole way to the value.
    EXPECT_EQ(head.getDataSize(), 0u);
    EXPECT_NE(head.getBlobId(), 0);
    EXPECT_EQ(head.getNextStateId(), 0);
    EXPECT_EQ(head.getPrevStateId(), 0);
    const Blob blob = dm()->getBlob(head.getBlobId());
    // The blob chain names the head as its owner, with 5 as the owner type for a state.
    EXPECT_EQ(blob.getEntityId(), head.getId());
    EXPECT_EQ(blob.getEntityType(), 5u);
    EXPECT_TRUE(blob.isCompressed());
    // The list covers state records only; the ids of the blob chain are not part of it.
    EXPECT_EQ(chains().getStateChainIds(head.getId()), std::vector<int64_t>{head.getId()});
    EXPECT_EQ(chains().readStateChain(head.getId()), value);
}

TEST_F(StateChainTest, ValuesOfAnySizeSurviveASaveAndAReopenWithTheirKeys) {
    struct Case {
        std::string key;
        std::string value;
        bool blob;
    };
    // Both layouts appear with a tiny and a large value. The 60000 bytes in the chunked layout
    // take 398 records, while the blob cases have one state record each.
    const std::vector<Case> cases = {
        {"empty", "", false},        {"one", "x", false},
        {"several", randomBytes(700, 1), false}, {"many", randomBytes(60000, 2), false},
        {"blob.small", "y", true},   {"blob.large", randomBytes(200000, 3), true},
    };
    std::vector<int64_t> heads;
    for (const Case& c : cases) heads.push_back(chains().createStateChain(c.key, c.value, c.blob)[0].getId());
    // Looks each key up again in each round, so the key must lead to the same head after a reopen
    // and not just while the data manager that created it is alive.
    auto checkAll = [&](const char* when) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + cases[i].key);
            EXPECT_EQ(chains().findStateByKey(cases[i].key).getId(), heads[i]);
            EXPECT_EQ(chains().readStateChain(heads[i]), cases[i].value);
        }
    };
    checkAll("pending");
    save();
    checkAll("saved");
    reopen();
    checkAll("reopened");
}

// --- Updates ------------------------------------------------------------------

TEST_F(StateChainTest, UpdatesKeepTheHeadAndReleaseTheOldLayout) {
    struct Case {
        std::string name;
        size_t fromLength;
        bool fromBlob;
        size_t toLength;
        bool toBlob;
    };
    // Covers a change of layout in both directions, and within the chunked layout a chain that
    // grows and one that shrinks from 14 records to one.
    const std::vector<Case> cases = {
        {"chunked to blob", 500, false, 500, true}, {"blob to chunked", 500, true, 800, false},
        {"chunked bigger", 200, false, 2000, false}, {"chunked smaller", 2000, false, 10, false},
        {"blob to blob", 300, true, 4000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<State> old = chains().createStateChain(c.name, randomBytes(c.fromLength, 1), c.fromBlob);
        const int64_t head = old[0].getId();
        // Taken before the update, because afterwards the head no longer leads to the old blob
        // chain; 0 for the chunked cases.
        const int64_t oldBlob = old[0].getBlobId();
        save();

        const std::string value = randomBytes(c.toLength, 2);
        const std::vector<State> fresh = chains().updateStateChain(head, value, c.toBlob);
        ASSERT_FALSE(fresh.empty());
        // The head is rewritten in place and keeps its id and key, so the key lookup and stored
        // head ids stay valid.
        EXPECT_EQ(fresh[0].getId(), head);
        EXPECT_EQ(fresh[0].getKey(), c.name);
        EXPECT_EQ(fresh[0].getBlobId() != 0, c.toBlob);
        // Starts at 1 because the head survives; the records behind it must be gone even when the
        // new value needs as many.
        for (size_t k = 1; k < old.size(); ++k) EXPECT_EQ(dm()->getState(old[k].getId()).getId(), 0) << k;
        if (oldBlob != 0) {
            EXPECT_EQ(dm()->getBlob(oldBlob).getId(), 0);
        }
        EXPECT_EQ(chains().readStateChain(head), value);
        EXPECT_EQ(chains().getStateChainIds(head), idsOf(fresh));

        save();
        reopen();
        EXPECT_EQ(chains().findStateByKey(c.name).getId(), head);
        EXPECT_EQ(chains().readStateChain(head), value);
    }
}

TEST_F(StateChainTest, UpdatingWithTheStoredValueWritesNothing) {
    const std::string value = randomBytes(500);
    const std::vector<State> chain = chains().createStateChain("same", value, false);
    save();
    // The second pass asks for the blob layout, but since the value is the same nothing is
    // written. The flag alone does not convert a chain.
    for (const bool blob : {false, true}) {
        EXPECT_EQ(idsOf(chains().updateStateChain(chain[0].getId(), value, blob)), idsOf(chain));
        EXPECT_FALSE(dm()->hasUnsavedChanges());
    }
}

TEST_F(StateChainTest, AnUpdateOverTheBlobLimitLeavesTheOldValueIntact) {
    // Random bytes do not compress, and the extra 1024 keep the result above the limit of a blob
    // chain.
    const std::string huge = randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 1024);
    for (const bool fromBlob : {false, true}) {
        SCOPED_TRACE(fromBlob);
        const std::string key = fromBlob ? "from.blob" : "from.chunked";
        const std::string oldValue = randomBytes(900, fromBlob ? 1 : 2);
        const std::vector<State> old = chains().createStateChain(key, oldValue, fromBlob);
        save();

        EXPECT_EQ(messageOf([&] { chains().updateStateChain(old[0].getId(), huge, true); }),
                  "Compressed data exceeds maximum size limit of 5MB");
        // Nothing is left to save, so the refusal comes before the old records are released or the
        // head is touched.
        EXPECT_FALSE(dm()->hasUnsavedChanges());
        EXPECT_EQ(chains().readStateChain(old[0].getId()), oldValue);
        EXPECT_EQ(chains().getStateChainIds(old[0].getId()), idsOf(old));
    }
}

TEST_F(StateChainTest, UpdatingAMissingHeadIsAnError) {
    // Here a missing head is an error, whereas updating a missing blob chain creates one. The call
    // takes no key, so there is nothing a new state could be stored under.
    EXPECT_EQ(messageOf([&] { chains().updateStateChain(77, "v", false); }), "Head state not found or inactive");
    EXPECT_EQ(messageOf([&] { chains().readStateChain(77); }), "Head state not found or inactive");
}

// --- Deletion and damage ----------------------------------------------------------

TEST_F(StateChainTest, DeletionRemovesEveryRecordOfEitherLayout) {
    // 500 bytes take four chunked records, 3 * 151 + 47, so the loop below checks more than the
    // head.
    const std::vector<State> chunked = chains().createStateChain("a", randomBytes(500), false);
    const std::vector<State> blob = chains().createStateChain("b", randomBytes(500), true);
    save();
    chains().deleteStateChain(chunked[0].getId());
    chains().deleteStateChain(blob[0].getId());
    for (const State& s : chunked) EXPECT_EQ(dm()->getState(s.getId()).getId(), 0);
    EXPECT_EQ(dm()->getState(blob[0].getId()).getId(), 0);
    // Deleting the head must also free the blob chain it owns. The id comes from the copy returned
    // at creation, as the stored head is already gone.
    EXPECT_EQ(dm()->getBlob(blob[0].getBlobId()).getId(), 0);
    EXPECT_EQ(chains().findStateByKey("a").getId(), 0);
    EXPECT_EQ(chains().findStateByKey("b").getId(), 0);

    // Deleting is harmless when there is nothing to delete, be it an unknown id or a state deleted
    // before; the blob chain manager throws in that case.
    EXPECT_NO_THROW(chains().deleteStateChain(999));
    EXPECT_NO_THROW(chains().deleteStateChain(chunked[0].getId()));
}

TEST_F(StateChainTest, DamagedWalksReportWhatIsWrong) {
    struct Case {
        std::string name;
        // Applied to a saved chain of three records, to make it unreadable in one particular way.
        std::function<void(const std::vector<State>&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"cycle back to the head",
         [this](const std::vector<State>& c) {
             // Closes the loop from the last record to the head. This is reported as a circular
             // reference, where a blob chain with the same damage reports a wrong position.
             damage(c[2].getId(), [&](State& s) { s.setNextStateId(c[0].getId()); });
         },
         "Circular reference detected"},
        {"missing record",
         [this](const std::vector<State>& c) {
             // Removes the middle record while the head still links to it, so the walk runs into
             // an id that no longer exists.
             State s = dm()->getState(c[1].getId());
             dm()->deleteState(s);
         },
         "State chain corrupted"},
        {"record out of place",
         [this](const std::vector<State>& c) {
             damage(c[2].getId(), [](State& s) { s.setChainPosition(7); });
         },
         "Chain position mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 400 bytes are 151 + 151 + 98, the three records the damage functions index into.
        const std::vector<State> chain = chains().createStateChain(c.name, randomBytes(400), false);
        ASSERT_EQ(chain.size(), 3u);
        save();
        c.damage(chain);
        EXPECT_EQ(messageOf([&] { chains().readStateChain(chain[0].getId()); }), c.message);
        // The bytes are the ones first stored, yet the answer is false, because a chain that
        // cannot be read never counts as equal.
        EXPECT_FALSE(chains().isDataSame(chain[0].getId(), randomBytes(400)));
        // An upper bound, since the cases differ: a missing record may shorten the list, while a
        // cycle must not make it longer than the chain.
        EXPECT_LE(chains().getStateChainIds(chain[0].getId()).size(), 3u);

        // An unreadable chain is rebuilt by an update, on the same head.
        const std::vector<State> mended = chains().updateStateChain(chain[0].getId(), "mended", false);
        EXPECT_EQ(mended[0].getId(), chain[0].getId());
        EXPECT_EQ(chains().readStateChain(chain[0].getId()), "mended");
        chains().deleteStateChain(chain[0].getId());
        EXPECT_EQ(chains().findStateByKey(c.name).getId(), 0);
    }
}

TEST_F(StateChainTest, ALinkIntoAnotherChainDoesNotMakeItsRecordsOurs) {
    const std::vector<State> a = chains().createStateChain("a", randomBytes(300, 1), false);
    const std::vector<State> b = chains().createStateChain("b", randomBytes(400, 2), false);
    // Chain a has two records, 151 + 149 bytes, and its last one now points into the middle of b.
    damage(a[1].getId(), [&](State& s) { s.setNextStateId(b[1].getId()); });
    EXPECT_EQ(chains().getStateChainIds(a[0].getId()), idsOf(a));
    // Both the update and the deletion release old records of a. Had they followed the false link,
    // b would lose its second record and the last read would fail.
    chains().updateStateChain(a[0].getId(), "new", false);
    chains().deleteStateChain(a[0].getId());
    EXPECT_EQ(chains().readStateChain(b[0].getId()), randomBytes(400, 2));
}

TEST_F(StateChainTest, AHeadWhoseBlobChainIsGoneCanStillBeDeletedAndRewritten) {
    for (const bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite);
        const std::string key = rewrite ? "rewrite" : "delete";
        const std::vector<State> chain = chains().createStateChain(key, "value", true);
        // Deletes the blob chain alone, so the head keeps a blob id that leads nowhere. Deleting
        // or rewriting the state must not fail on that.
        BlobChainManager(dm()).deleteBlobChain(chain[0].getBlobId());
        if (rewrite) {
            chains().updateStateChain(chain[0].getId(), "again", false);
            EXPECT_EQ(chains().readStateChain(chain[0].getId()), "again");
        } else {
            chains().deleteStateChain(chain[0].getId());
            EXPECT_EQ(chains().findStateByKey(key).getId(), 0);
        }
    }
}

// --- Property maps under keys -----------------------------------------------------

TEST(PropertyMapEncoding, OneEntryEncodesToTheHandComputedBytes) {
    // Count, key length, key, type byte and value take 4 + 4 + 1 + 1 + 8 = 18 bytes, numbers in
    // little-endian order. The literal is split before the key because a hex escape would swallow
    // the following letter a, and the length is given since the data contains zero bytes.
    const std::string expected("\x01\x00\x00\x00"
                               "\x01\x00\x00\x00"
                               "a"
                               "\x03"
                               "\x01\x00\x00\x00\x00\x00\x00\x00",
                               18);
    std::ostringstream os;
    serializeProperties(os, PropertyMap{{"a", PropertyValue(int64_t{1})}});
    EXPECT_EQ(os.str(), expected);
    std::istringstream is(expected);
    EXPECT_EQ(deserializeProperties(is), (PropertyMap{{"a", PropertyValue(int64_t{1})}}));
}

TEST(PropertyMapEncoding, DecodesEmptyMapsAndKeepsTheLaterOfTwoEqualKeys) {
    std::istringstream empty(std::string(4, '\0'));
    EXPECT_TRUE(deserializeProperties(empty).empty());

    // Two entries of 4 + 1 + 2 bytes behind a 4-byte count make 18. Both have the key k, first
    // with false and then with true, and the later one wins.
    const std::string twice("\x02\x00\x00\x00"
                            "\x01\x00\x00\x00" "k" "\x02\x00"
                            "\x01\x00\x00\x00" "k" "\x02\x01",
                            18);
    std::istringstream is(twice);
    EXPECT_EQ(deserializeProperties(is), (PropertyMap{{"k", PropertyValue(true)}}));
}

TEST(PropertyMapEncoding, ShortOrDamagedInputIsRefused) {
    std::ostringstream os;
    serializeProperties(os, PropertyMap{{"name", PropertyValue("Ada")}, {"n", PropertyValue(int64_t{5})}});
    const std::string full = os.str();
    // Tries each proper prefix; the full length is left out because it decodes. A cut exactly
    // between the two entries fails as well, since the count has already promised two.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::istringstream is(full.substr(0, cut));
        EXPECT_THROW(deserializeProperties(is), std::runtime_error);
    }
    // Counts and lengths far beyond the bytes present allocate nothing large.
    for (const std::string& bad : {std::string("\xff\xff\xff\xff", 4),
                                   std::string("\x01\x00\x00\x00\xff\xff\xff\x7f" "abc", 11),
                                   std::string("\x01\x00\x00\x00\x01\x00\x00\x00" "k" "\x63", 10)}) {
        // In turn: a huge count with no entries behind it, a key length far beyond the three bytes
        // that follow, and an entry that ends at the type byte 0x63.
        std::istringstream is(bad);
        EXPECT_THROW(deserializeProperties(is), std::runtime_error);
    }
}

class StatePropertiesTest : public StateChainTest {
protected:
    // Goes through the same entry points for keys old and new; the flag asks for the blob layout
    // whatever the size of the map.
    void put(const std::string& key, const PropertyMap& map, bool blob = false) {
        state::addStateProperties(chains(), states(), key, map, blob);
    }
    PropertyMap read(const std::string& key) { return state::getStateProperties(chains(), states(), key); }

    // One string field whose map encodes to exactly n bytes.
    static PropertyMap mapOfEncodedSize(size_t n) { return {{"k", PropertyValue(std::string(n - 14, 's'))}}; }
};

TEST_F(StatePropertiesTest, EncodingsLongerThan4096BytesGoToABlobChain) {
    struct Case {
        size_t encoded;
        bool flag;
        bool blob;
        size_t records;
    };
    // 4096 bytes still go into chunks: 27 full pieces hold 4077, so a 28th takes the last 19. One
    // byte more switches to a blob chain with a single state record, as does the flag on a map of
    // 20 bytes.
    const std::vector<Case> cases = {{4096, false, false, 28}, {4097, false, true, 1}, {20, true, true, 1},
                                     {20, false, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.encoded) + (c.flag ? " flagged" : ""));
        const std::string key = "size." + std::to_string(c.encoded) + (c.flag ? ".blob" : "");
        put(key, mapOfEncodedSize(c.encoded), c.flag);
        const State head = states().findByKey(key);
        EXPECT_EQ(head.getBlobId() != 0, c.blob);
        EXPECT_EQ(chains().getStateChainIds(head.getId()).size(), c.records);
        // Reading yields the encoded length in both layouts, so the compression of the blob chain
        // does not show at this level.
        EXPECT_EQ(chains().readStateChain(head.getId()).size(), c.encoded);
        EXPECT_EQ(read(key), mapOfEncodedSize(c.encoded));
    }
    // An empty map reads the same as a missing key, so the blob id is checked to prove that
    // something was stored.
    put("empty.blob", {}, true);
    EXPECT_NE(states().findByKey("empty.blob").getBlobId(), 0);
    EXPECT_TRUE(read("empty.blob").empty());
}

TEST_F(StatePropertiesTest, RewritesKeepTheHeadAndAnEqualMapWritesNothing) {
    put("cfg", {{"a", PropertyValue(int64_t{1})}});
    const int64_t head = states().findByKey("cfg").getId();
    // Encodes to 514 bytes, which is four records where the first map fitted in one, so the
    // rewrite has to grow the chain behind the same head.
    const PropertyMap longer = {{"a", PropertyValue(std::string(500, 'a'))}};
    put("cfg", longer);
    EXPECT_EQ(states().findByKey("cfg").getId(), head);
    save();
    put("cfg", longer);
    // The save just before makes this check meaningful: anything written by the second put would
    // show as unsaved.
    EXPECT_FALSE(dm()->hasUnsavedChanges());
    reopen();
    EXPECT_EQ(states().findByKey("cfg").getId(), head);
    EXPECT_EQ(read("cfg"), longer);
}

TEST_F(StatePropertiesTest, RemovedKeysReadAsEmptyAndCanBeWrittenAgain) {
    put("gone", {{"a", PropertyValue(true)}});
    save();
    state::removeState(chains(), states(), "gone");
    EXPECT_EQ(states().findByKey("gone").getId(), 0);
    // A removed key is not an error to read; it gives an empty map, and removing a key that was
    // never written is accepted too.
    EXPECT_TRUE(read("gone").empty());
    EXPECT_NO_THROW(state::removeState(chains(), states(), "never"));
    save();
    // The removal itself has to be saved, otherwise the key from the first save could come back
    // here.
    reopen();
    EXPECT_TRUE(read("gone").empty());
    put("gone", {{"b", PropertyValue(false)}});
    EXPECT_EQ(read("gone"), (PropertyMap{{"b", PropertyValue(false)}}));
}

TEST_F(StatePropertiesTest, AValueThatIsNotExactlyOneEncodingIsRefused) {
    // Four zero bytes are a complete empty map, so the 4 letters after it are left over. Decoding
    // succeeds and the leftover is what gets refused, with key and count in the message.
    chains().createStateChain("trailing", std::string(4, '\0') + "junk", false);
    EXPECT_EQ(messageOf([&] { read("trailing"); }),
              "The stored value of state key 'trailing' has 4 unexpected trailing bytes.");
    // The count promises one entry, but just one of the four bytes of its key length is there.
    chains().createStateChain("short", std::string("\x01\x00\x00\x00\x05", 5), false);
    EXPECT_THROW(read("short"), std::runtime_error);
}

TEST_F(StatePropertiesTest, AMapOverTheBlobLimitLeavesTheStoredMapAsItWas) {
    put("big", {{"a", PropertyValue(int64_t{1})}});
    save();
    // No flag is needed: the size alone sends this map to a blob chain, whose limit then refuses
    // it. The random string keeps compression from helping.
    EXPECT_EQ(messageOf([&] { put("big", {{"a", PropertyValue(randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 64))}}); }),
              "Compressed data exceeds maximum size limit of 5MB");
    EXPECT_EQ(read("big"), (PropertyMap{{"a", PropertyValue(int64_t{1})}}));
}

}  // namespace
}  // namespace graph::storage::test
