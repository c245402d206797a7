#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/import/import_id_map.hpp"

namespace graph::cli {
namespace {

// Random adds, reassignments and removals, checked against a standard map
// after every step: removals shift later entries back, and every id still
// there must stay findable through the growths and the shifts.
TEST(ImportIdGroupTest, FollowsAStandardMapThroughAddsAssignsAndErases) {
    ImportIdGroup group;
    std::unordered_map<std::string, uint64_t> model;
    std::mt19937 random(61);
    // Few distinct ids, so that the same ids come back after their removal
    // and probe chains collide and wrap around; short ones and ones too long
    // to sit in a slot.
    const auto forms = [](int n) {
        return std::vector<std::string>{std::to_string(n), "0" + std::to_string(n), "person-" + std::to_string(n)};
    };
    auto anId = [&] { return forms(static_cast<int>(random() % 3000))[random() % 3]; };
    for (int step = 0; step < 60000; ++step) {
        const std::string id = anId();
        const uint64_t node = random();
        switch (random() % 4) {
            case 0:
            case 1:
                EXPECT_EQ(group.emplace(id, node), model.emplace(id, node).second) << id;
                break;
            case 2:
                group.assign(id, node);
                model[id] = node;
                break;
            default:
                EXPECT_EQ(group.erase(id), model.erase(id)) << id;
        }
        ASSERT_EQ(group.size(), model.size());
        if (step % 997 == 0) {
            for (int n = 0; n < 3000; ++n) {
                for (const std::string& probe : forms(n)) {
                    const auto it = model.find(probe);
                    const uint64_t* found = group.find(probe);
                    ASSERT_EQ(found != nullptr, it != model.end()) << probe;
                    if (found != nullptr) {
                        EXPECT_EQ(*found, it->second) << probe;
                    }
                }
            }
        }
    }
}

TEST(ImportIdGroupTest, IdsAreTextComparedByteForByte) {
    ImportIdGroup group;
    EXPECT_EQ(group.find("1"), nullptr);
    EXPECT_EQ(group.erase("1"), 0u);
    EXPECT_TRUE(group.emplace("1", 10));
    EXPECT_TRUE(group.emplace("01", 11));
    EXPECT_TRUE(group.emplace("1 ", 12));
    EXPECT_TRUE(group.emplace(std::string("1\0", 2), 13));
    EXPECT_TRUE(group.emplace("12345678", 14));
    EXPECT_TRUE(group.emplace("123456789", 15));
    EXPECT_FALSE(group.emplace("1", 99));
    EXPECT_EQ(*group.find("1"), 10u);
    EXPECT_EQ(*group.find("01"), 11u);
    EXPECT_EQ(*group.find("1 "), 12u);
    EXPECT_EQ(*group.find(std::string("1\0", 2)), 13u);
    EXPECT_EQ(*group.find("12345678"), 14u);
    EXPECT_EQ(*group.find("123456789"), 15u);
    EXPECT_EQ(group.find("1234567"), nullptr);
    EXPECT_EQ(group.find("1234567890"), nullptr);
    EXPECT_EQ(group.count("2"), 0u);
}

}  // namespace
}  // namespace graph::cli
