#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database_fixture.hpp"
#include "database/transaction.hpp"
#include "database/transaction_manager.hpp"

namespace graph::test {
namespace {

// Saves of the database file fail from the moment the fault is armed; the
// write-ahead log keeps working, so commits still stand.
class SaveFailureLogTest : public DatabaseTest {
protected:
    void SetUp() override { db->open(); }

    void armSaveFault() {
        db->getStorage()->setSaveFaultForTesting([] { throw std::runtime_error("Injected save failure."); });
    }
    void disarmSaveFault() { db->getStorage()->setSaveFaultForTesting({}); }

    // One committed transaction adding one node with one property.
    int64_t commitOneNode(int64_t value) {
        Transaction tx = db->beginTransaction();
        const int64_t id = addNode(0, {{"v", PropertyValue(value)}});
        tx.commit();
        return id;
    }
};

TEST_F(SaveFailureLogTest, EachCommitLogsOnlyWhatTheLogDoesNotHoldYet) {
    commitOneNode(0);  // creates the log
    armSaveFault();
    const std::uintmax_t start = walSize();
    for (int i = 1; i <= 20; ++i) commitOneNode(i);
    const std::uintmax_t afterTwenty = walSize();
    for (int i = 21; i <= 40; ++i) commitOneNode(i);
    const std::uintmax_t afterForty = walSize();

    // Every commit adds its own records and nothing else: the second twenty
    // commits grow the log by exactly as much as the first twenty, where
    // logging every pending image again grows it quadratically.
    EXPECT_EQ(afterForty - afterTwenty, afterTwenty - start);
    // Begin, node, property record, commit.
    EXPECT_EQ(afterTwenty - start, 20u * (32 + 312 + 312 + 32));
    disarmSaveFault();
}

// The snapshot a commit publishes holds what its save could not write, and
// nothing once a later save wrote it: readers see every commit either way.
TEST_F(SaveFailureLogTest, ReadersSeeCommitsWhetherOrNotTheirSaveSucceeded) {
    commitOneNode(0);
    armSaveFault();
    const int64_t unsaved = commitOneNode(1);
    auto readValue = [&](int64_t id) {
        Transaction tx = db->beginReadOnlyTransaction();
        const PropertyMap properties = dm().getNodeProperties(id);
        tx.commit();
        return properties.count("v") == 1 ? properties.at("v") : PropertyValue();
    };
    EXPECT_EQ(readValue(unsaved), PropertyValue(int64_t{1}));
    disarmSaveFault();
    const int64_t saved = commitOneNode(2);
    EXPECT_EQ(readValue(unsaved), PropertyValue(int64_t{1}));
    EXPECT_EQ(readValue(saved), PropertyValue(int64_t{2}));
}

TEST_F(SaveFailureLogTest, EveryCommitWhoseSaveFailedComesBackFromTheLog) {
    std::vector<int64_t> ids;
    ids.push_back(commitOneNode(0));
    armSaveFault();
    for (int i = 1; i <= 30; ++i) {
        const int64_t id = commitOneNode(i);
        ids.push_back(id);
        if (i % 10 == 0) {
            // Changes of a node saved nowhere yet, logged once more.
            Transaction tx = db->beginTransaction();
            dm().addNodeProperties(ids[1], {{"v", PropertyValue(int64_t{1000 + i})}});
            tx.commit();
        }
    }
    // The files as a crash would leave them: the log holds every
    // acknowledged commit, the database file none since the fault.
    TempDir copy;
    const std::string copied = copy.file("graph.db");
    std::filesystem::copy_file(path, copied);
    std::filesystem::copy_file(walPath, copied + "-wal");

    Database recovered(copied, storage::OpenMode::OPEN_EXISTING, 64);
    recovered.open();
    {
        Transaction tx = recovered.beginReadOnlyTransaction();
        const auto& data = *recovered.getStorage()->getDataManager();
        for (size_t i = 0; i < ids.size(); ++i) {
            const Node node = data.getNode(ids[i]);
            ASSERT_EQ(node.getId(), ids[i]);
            const PropertyMap properties = data.getNodeProperties(ids[i]);
            ASSERT_EQ(properties.count("v"), 1u) << "node " << ids[i];
            const int64_t expected = i == 1 ? 1030 : static_cast<int64_t>(i);
            EXPECT_EQ(properties.at("v"), PropertyValue(expected)) << "node " << ids[i];
        }
        tx.commit();
    }
    recovered.close();
    disarmSaveFault();
}

}  // namespace
}  // namespace graph::test
