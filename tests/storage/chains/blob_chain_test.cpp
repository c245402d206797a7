/*
 * Exercises chains of Blob records: a value, compressed first on request, is cut into pieces of at
 * most 206 bytes, one per record, and the records are linked in both directions. The tests write
 * through BlobChainManager and then look at the same records through the fixture's data manager to
 * see what was really stored. Values are read back while pending, after a save and after a reopen.
 * Later tests damage records, either through the data manager or in the file itself, and check
 * that reading fails with a definite message while deleting and replacing still work. The head id
 * is the handle to a chain, and replacing the value yields a new one.
 */
#include "storage/chains/blob_chain_manager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binary_io.hpp"
#include "core/blob.hpp"
#include "storage/chain_storage_fixture.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"

namespace graph::storage::test {
namespace {

// Owner type passed along with the owner id on create and update; the layout test expects to find
// it in each record, not just in the head.
constexpr uint32_t kNodeOwner = 0;

class BlobChainTest : public ChainStorageTest {
protected:
    // Builds a new manager on each call, so nothing a test sees can depend on state kept in an
    // earlier manager object.
    BlobChainManager chains() const { return BlobChainManager(dm()); }

    std::vector<Blob> create(const std::string& value, bool compress, int64_t owner = 42) const {
        return chains().createBlobChain(owner, kNodeOwner, value, compress);
    }

    static std::vector<int64_t> idsOf(const std::vector<Blob>& blobs) {
        std::vector<int64_t> ids;
        for (const Blob& b : blobs) ids.push_back(b.getId());
        return ids;
    }

    // Rewrites a pending or stored record, as a damaged file would hold it.
    template <class Change>
    void damage(int64_t id, Change change) const {
        // Edits a local copy and hands it back through updateBlobEntity, without going through the
        // chain manager, which would keep the links consistent. A missing record reads as id 0.
        // The ASSERT leaves only this helper, not the calling test.
        Blob blob = dm()->getBlob(id);
        ASSERT_NE(blob.getId(), 0);
        change(blob);
        dm()->updateBlobEntity(blob);
    }

    // The file offset of a saved record's slot.
    uint64_t slotOffset(int64_t id) const {
        // Slots follow the segment header in id order, so a record's place is its distance from
        // the segment's first id: with startId 1, id 3 lies two slots past the header. EXPECT is
        // used because ASSERT needs a function that returns void.
        const uint64_t segment = dm()->findSegmentForEntityId<Blob>(id);
        EXPECT_NE(segment, 0u);
        const SegmentHeader header = dm()->getSegmentTracker()->getSegmentHeader(segment);
        return segment + DatabaseFileLayout::SEGMENT_HEADER_SIZE +
               static_cast<uint64_t>(id - header.startId) * DatabaseFileLayout::SLOT_SIZE;
    }

    void rawWrite(uint64_t offset, const std::string& bytes) const {
        // Goes straight to the file behind the data manager's back, so the record must already be
        // saved, and the caller has to clear the cache before a read can be expected to see the
        // new bytes.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Catches runtime_error and what derives from it; other exceptions reach the test framework
    // and fail the test. The fixed text for the case without an exception makes a failed
    // comparison readable.
    static std::string messageOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

// --- Layout -----------------------------------------------------------------

TEST(BlobChainSplit, CutsIntoPiecesOf206BytesWithOneEmptyPieceForNothing) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // The edges lie at multiples of 206: 412 gives two full pieces and no empty third, 413 gives
    // 206 + 206 + 1. Length 0 still gives one piece, so that an empty value has a head record.
    const std::vector<Case> cases = {
        {0, {0}}, {1, {1}}, {206, {206}}, {207, {206, 1}}, {412, {206, 206}}, {413, {206, 206, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string bytes = randomBytes(c.length);
        const std::vector<std::string> pieces = BlobChainManager::splitData(bytes);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        std::string joined;
        for (size_t k = 0; k < pieces.size(); ++k) {
            EXPECT_EQ(pieces[k].size(), c.pieces[k]);
            joined += pieces[k];
        }
        // The sizes alone would not notice pieces that overlap or come in the wrong order; joining
        // them does.
        EXPECT_EQ(joined, bytes);
    }
}

TEST_F(BlobChainTest, CreatedRecordsAreLinkedBothWaysAndAgreeWithWhatTheDataManagerHolds) {
    struct Case {
        size_t length;
        size_t records;
        uint32_t lastSize;
    };
    // 1000 bytes are four full pieces, 4 * 206 = 824, and a last one of 176, hence five records.
    const std::vector<Case> cases = {{0, 1, 0}, {206, 1, 206}, {207, 2, 1}, {412, 2, 206}, {1000, 5, 176}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string value = randomBytes(c.length);
        const std::vector<Blob> chain = create(value, /*compress=*/false, 77);
        ASSERT_EQ(chain.size(), c.records);
        for (size_t k = 0; k < chain.size(); ++k) {
            SCOPED_TRACE(k);
            const Blob stored = dm()->getBlob(chain[k].getId());
            // The returned copy and the stored record are held to the same expectations, so a link
            // or position set on one side and not on the other fails here.
            for (const Blob& b : {chain[k], stored}) {
                EXPECT_EQ(b.getChainPosition(), k);
                // Id 0 ends the chain in both directions: the head has no predecessor and the last
                // record no successor.
                EXPECT_EQ(b.getPrevBlobId(), k == 0 ? 0 : chain[k - 1].getId());
                EXPECT_EQ(b.getNextBlobId(), k + 1 == chain.size() ? 0 : chain[k + 1].getId());
                EXPECT_EQ(b.getEntityId(), 77);
                EXPECT_EQ(b.getEntityType(), kNodeOwner);
                // The original size is that of the whole value and is repeated in each record; the
                // size of the piece itself is the data size checked below.
                EXPECT_EQ(b.getOriginalSize(), c.length);
                EXPECT_FALSE(b.isCompressed());
                EXPECT_EQ(b.getDataSize(), k + 1 == chain.size() ? c.lastSize : Blob::BLOB_CHUNK_SIZE);
            }
        }
        EXPECT_EQ(chains().readBlobChain(chain[0].getId()), value);
    }
}

TEST_F(BlobChainTest, AnEmptyCompressedValueIsOneRecordHoldingTheEmptyZlibStream) {
    const std::vector<Blob> chain = create("", /*compress=*/true);
    ASSERT_EQ(chain.size(), 1u);
    const Blob head = dm()->getBlob(chain[0].getId());
    // The stored size and the original size are separate figures: 8 bytes are kept for a value of
    // length 0. The literal holds zero bytes, so its length is passed explicitly; without it the
    // string would stop at the first zero.
    EXPECT_EQ(head.getDataSize(), 8u);
    EXPECT_EQ(head.getDataAsString(), std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8));
    EXPECT_EQ(head.getOriginalSize(), 0u);
    EXPECT_EQ(head.getChainPosition(), 0u);
    EXPECT_EQ(head.getNextBlobId(), 0);
    EXPECT_EQ(head.getPrevBlobId(), 0);
    EXPECT_TRUE(head.isCompressed());
    EXPECT_EQ(chains().readBlobChain(head.getId()), "");
}

// --- Reading back -------------------------------------------------------------

TEST_F(BlobChainTest, ValuesReadBackBeforeAndAfterASaveAndAReopen) {
    struct Case {
        std::string name;
        std::string value;
        bool compress;
    };
    std::string text;
    // Gives 34890 bytes of text that compresses well but not to nothing, so the compressed value
    // still needs more than one record.
    for (int i = 0; i < 4000; ++i) text += "row " + std::to_string(i) + ";";
    // Random bytes hardly shrink under compression, so 900 of them span several records either
    // way. The last value starts with a zero byte and is built with an explicit length to keep it.
    const std::vector<Case> cases = {
        {"one record", "short", false},
        {"one record compressed", "short", true},
        {"several records", randomBytes(900, 1), false},
        {"several records compressed", randomBytes(900, 2), true},
        {"many records", randomBytes(120000, 3), false},
        {"many records compressed", text, true},
        {"zero and high bytes", std::string("\0\xff\n\0", 4) + randomBytes(300, 4), true},
    };
    std::vector<int64_t> heads;
    for (const Case& c : cases) heads.push_back(create(c.value, c.compress).front().getId());

    // Uses the head ids taken at creation in all three rounds, so saving and reopening must not
    // renumber the records. isDataSame has to agree with the full read.
    auto checkAll = [&](const char* when) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + cases[i].name);
            EXPECT_EQ(chains().readBlobChain(heads[i]), cases[i].value);
            EXPECT_TRUE(chains().isDataSame(heads[i], cases[i].value));
        }
    };
    checkAll("pending");
    save();
    checkAll("saved");
    reopen();
    checkAll("reopened");
}

TEST_F(BlobChainTest, TheSizeLimitAppliesToTheStoredBytesAndRefusesBeforeStoringAnything) {
    const std::string atLimit(Blob::MAX_BLOB_CHAIN_SIZE, 'x');
    const std::vector<Blob> chain = create(atLimit, /*compress=*/false);
    // 25450 full pieces hold 5242700 bytes, so 25451 records place the limit just above that; 5
    // MiB, 5242880 bytes, would leave 180 for the last record.
    EXPECT_EQ(chain.size(), 25451u);
    EXPECT_EQ(chains().readBlobChain(chain.front().getId()), atLimit);
    // Far below the limit once compressed.
    EXPECT_NO_THROW(create(std::string(Blob::MAX_BLOB_CHAIN_SIZE + 1, 'x'), /*compress=*/true));

    // Empties the pending set first, so that the count of 0 below proves the refused calls stored
    // nothing.
    save();
    // The second value is random and 1024 bytes over, so compression cannot bring it under the
    // limit. The message speaks of compressed data even when compress is false.
    const std::vector<std::pair<std::string, bool>> refused = {
        {std::string(Blob::MAX_BLOB_CHAIN_SIZE + 1, 'x'), false},
        {randomBytes(Blob::MAX_BLOB_CHAIN_SIZE + 1024), true},
    };
    for (const auto& [value, compress] : refused) {
        SCOPED_TRACE(compress);
        EXPECT_EQ(messageOf([&] { create(value, compress); }), "Compressed data exceeds maximum size limit of 5MB");
        EXPECT_EQ(pendingCount<Blob>(), 0u);
    }
}

// --- Updates ------------------------------------------------------------------

TEST_F(BlobChainTest, UpdatingWithTheStoredValueChangesNothing) {
    const std::string value = randomBytes(700);
    const std::vector<Blob> chain = create(value, /*compress=*/true);
    save();
    // Equality is judged on the value, not on how it is stored: asking for an uncompressed copy of
    // a compressed chain still returns the old records and leaves nothing to save.
    for (const bool compress : {true, false}) {
        const std::vector<Blob> same = chains().updateBlobChain(chain[0].getId(), 42, kNodeOwner, value, compress);
        EXPECT_EQ(idsOf(same), idsOf(chain));
        EXPECT_FALSE(dm()->hasUnsavedChanges());
    }
}

TEST_F(BlobChainTest, UpdatingWithAnotherValueReplacesTheWholeChain) {
    struct Case {
        std::string name;
        size_t from;
        size_t to;
    };
    const std::vector<Case> cases = {{"bigger", 300, 5000}, {"smaller", 5000, 10}, {"same length", 600, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Old and new value use different seeds, so the case with equal lengths still differs in
        // content and cannot be taken for an unchanged value.
        const std::vector<Blob> old = create(randomBytes(c.from, 1), /*compress=*/false);
        save();
        const std::string value = randomBytes(c.to, 2);
        const std::vector<Blob> fresh = chains().updateBlobChain(old[0].getId(), 42, kNodeOwner, value, false);
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(chains().readBlobChain(fresh[0].getId()), value);
        // The old records must be gone at once, not just after the next save; the same check is
        // repeated after the reopen.
        for (const int64_t id : idsOf(old)) EXPECT_EQ(dm()->getBlob(id).getId(), 0) << id;
        save();
        reopen();
        EXPECT_EQ(chains().readBlobChain(fresh[0].getId()), value);
        // The new chain took fresh ids before the old ones were freed.
        for (const int64_t id : idsOf(old)) EXPECT_EQ(dm()->getBlob(id).getId(), 0) << id;
        EXPECT_EQ(chains().getBlobChainIds(fresh[0].getId()), idsOf(fresh));
    }
}

TEST_F(BlobChainTest, AnUpdateOverTheLimitLeavesTheOldChainIntact) {
    const std::string oldValue = randomBytes(1500);
    const std::vector<Blob> old = create(oldValue, /*compress=*/true);
    const int64_t head = old[0].getId();
    // The first pass runs while the old chain is still pending, the second after it was saved.
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved);
        if (saved) save();
        // In the first pass the old records are themselves pending, so the count is compared with
        // its earlier value and not with 0.
        const size_t pendingBefore = pendingCount<Blob>();
        EXPECT_EQ(messageOf([&] {
                      chains().updateBlobChain(head, 42, kNodeOwner, std::string(Blob::MAX_BLOB_CHAIN_SIZE + 1, 'y'),
                                               false);
                  }),
                  "Compressed data exceeds maximum size limit of 5MB");
        EXPECT_EQ(pendingCount<Blob>(), pendingBefore);
        EXPECT_EQ(chains().readBlobChain(head), oldValue);
        EXPECT_EQ(chains().getBlobChainIds(head), idsOf(old));
    }
    reopen();
    EXPECT_EQ(chains().readBlobChain(head), oldValue);
}

TEST_F(BlobChainTest, UpdatingAMissingChainCreatesOne) {
    // No chain starts at 999, yet this is not an error. The new head's id comes from the result;
    // the id passed in is not a handle to the new chain.
    const std::vector<Blob> fresh = chains().updateBlobChain(999, 42, kNodeOwner, "new", true);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(chains().readBlobChain(fresh[0].getId()), "new");
}

// --- Deletion -----------------------------------------------------------------

TEST_F(BlobChainTest, DeletingRemovesEveryRecordAndAMissingHeadIsAnError) {
    const std::vector<Blob> chain = create(randomBytes(1000), false);
    save();
    chains().deleteBlobChain(chain[0].getId());
    for (const Blob& b : chain) EXPECT_EQ(dm()->getBlob(b.getId()).getId(), 0);
    EXPECT_EQ(messageOf([&] { chains().readBlobChain(chain[0].getId()); }),
              "Head blob not found: " + std::to_string(chain[0].getId()));
    save();
    reopen();
    for (const Blob& b : chain) EXPECT_EQ(dm()->getBlob(b.getId()).getId(), 0);

    EXPECT_EQ(messageOf([&] { chains().deleteBlobChain(999); }), "Head blob not found for deletion: 999");
    // Listing ids is lenient where reading and deleting throw: both id 0, which means no record,
    // and an unknown head give an empty list.
    EXPECT_TRUE(chains().getBlobChainIds(0).empty());
    EXPECT_TRUE(chains().getBlobChainIds(999).empty());
}

// --- Damaged chains -------------------------------------------------------------

TEST_F(BlobChainTest, AMissingRecordBreaksTheReadAndEndsTheIdList) {
    const std::vector<Blob> chain = create(randomBytes(600), false);
    ASSERT_EQ(chain.size(), 3u);
    save();
    // Deletes the middle record directly, so the head still points to it and the third record is
    // cut off.
    Blob second = dm()->getBlob(chain[1].getId());
    dm()->deleteBlob(second);
    EXPECT_EQ(messageOf([&] { chains().readBlobChain(chain[0].getId()); }),
              "Blob chain corrupted: missing blob at position 1");
    // The list stops before the gap: the third record still exists but cannot be reached, so it is
    // left out.
    EXPECT_EQ(chains().getBlobChainIds(chain[0].getId()), std::vector<int64_t>{chain[0].getId()});
    // An unreadable chain counts as different instead of throwing.
    EXPECT_FALSE(chains().isDataSame(chain[0].getId(), "anything"));
}

TEST_F(BlobChainTest, ARecordOutOfPlaceIsReportedWithBothPositions) {
    const std::vector<Blob> chain = create(randomBytes(600), false);
    damage(chain[2].getId(), [](Blob& b) { b.setChainPosition(5); });
    EXPECT_EQ(messageOf([&] { chains().readBlobChain(chain[0].getId()); }),
              "Blob chain corrupted: expected position 2 but found 5");
}

TEST_F(BlobChainTest, ACycleEndsEveryWalkAndTheChainCanStillBeDeletedOrReplaced) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        const std::vector<Blob> chain = create(randomBytes(600), false);
        const int64_t head = chain[0].getId();
        // The last record now leads back to the head. A read expects position 3 there and finds 0,
        // so the position check is what ends the loop.
        damage(chain[2].getId(), [&](Blob& b) { b.setNextBlobId(head); });
        save();

        EXPECT_EQ(messageOf([&] { chains().readBlobChain(head); }),
                  "Blob chain corrupted: expected position 3 but found 0");
        // Each record is listed once, which lets the deletion or replacement below free all three.
        EXPECT_EQ(chains().getBlobChainIds(head), idsOf(chain));
        if (replace) {
            const std::vector<Blob> fresh = chains().updateBlobChain(head, 42, kNodeOwner, "mended", false);
            EXPECT_EQ(chains().readBlobChain(fresh[0].getId()), "mended");
        } else {
            chains().deleteBlobChain(head);
        }
        for (const Blob& b : chain) EXPECT_EQ(dm()->getBlob(b.getId()).getId(), 0);
    }
}

TEST_F(BlobChainTest, ALinkIntoAnotherChainDoesNotMakeItsRecordsOurs) {
    const std::vector<Blob> a = create(randomBytes(400, 1), false);
    const std::vector<Blob> b = create(randomBytes(600, 2), false);
    // Chain a has two records, so its third should have position 2. The record it now points to
    // has position 1 and belongs to b, and must be neither listed nor deleted with a.
    damage(a[1].getId(), [&](Blob& r) { r.setNextBlobId(b[1].getId()); });

    EXPECT_EQ(chains().getBlobChainIds(a[0].getId()), idsOf(a));
    chains().deleteBlobChain(a[0].getId());
    EXPECT_EQ(chains().readBlobChain(b[0].getId()), randomBytes(600, 2));
}

TEST_F(BlobChainTest, AnOversizedRecordInTheFileIsACorruptChainNotAnOverread) {
    // 100 bytes make a single record, so the head itself is damaged; 600 bytes make three, and the
    // last one is.
    for (const size_t length : {size_t{100}, size_t{600}}) {
        SCOPED_TRACE(length);
        const std::vector<Blob> chain = create(randomBytes(length), false);
        save();
        // Read once, so the slot area passed its check: what follows tests
        // the record's bounds, not the checksum.
        ASSERT_EQ(chains().readBlobChain(chain[0].getId()), randomBytes(length));
        // A size of 300 is more than the 206 bytes a record can hold. It is written in
        // little-endian order into the size field, taken to start at byte 32 of the slot; this
        // offset must follow the record layout.
        std::string size(4, '\0');
        utils::storeLE<uint32_t>(size.data(), 300);
        rawWrite(slotOffset(chain.back().getId()) + 32, size);
        dm()->clearCache();

        EXPECT_THROW(chains().readBlobChain(chain[0].getId()), std::runtime_error);
        EXPECT_FALSE(chains().isDataSame(chain[0].getId(), randomBytes(length)));
        // The new value equals the one first stored, but the damaged chain does not compare as
        // equal, so a fresh chain is written instead of the old one being returned.
        const std::vector<Blob> fresh =
            chains().updateBlobChain(chain[0].getId(), 42, kNodeOwner, randomBytes(length), false);
        EXPECT_EQ(chains().readBlobChain(fresh[0].getId()), randomBytes(length));
    }
}

TEST_F(BlobChainTest, InflatingIsBoundedByTheRecordedOriginalSize) {
    const std::string value(10000, 'z');
    const std::vector<Blob> chain = create(value, true);
    ASSERT_EQ(chain.size(), 1u);
    // One byte less than the value inflates to, so the output no longer fits the recorded size and
    // the read fails instead of growing its buffer.
    damage(chain[0].getId(), [](Blob& b) { b.setOriginalSize(9999); });
    EXPECT_EQ(messageOf([&] { chains().readBlobChain(chain[0].getId()); }), "Decompression failed");

    // The original size is still 9999 here; data that cannot be inflated gives the same message as
    // data that inflates to too much.
    damage(chain[0].getId(), [](Blob& b) { b.setData("not a zlib stream"); });
    EXPECT_EQ(messageOf([&] { chains().readBlobChain(chain[0].getId()); }), "Decompression failed");
}

}  // namespace
}  // namespace graph::storage::test
