/*
 * Drives FlatIdMap with string values and a std::map through the same operations and compares the
 * two after each phase. An id list from idCases feeds the long test, which inserts, assigns,
 * erases, pops, copies, moves, clears and refills, while expectSame checks size, iteration and
 * lookups. The phases build on each other: each starts from the contents the previous one left, so
 * map and model must change together. A second, shorter test covers the calls on a map with no
 * entry or just one.
 */
#include "storage/pager/flat_id_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using graph::storage::FlatIdMap;

namespace {

// Long enough to live on the heap, so that a lost or doubly freed value
// shows under the sanitizer.
std::string valueOf(int64_t id, int round) {
    // The round makes values of one id differ between phases, so a stale value fails the
    // comparison. The shortest result, for id 0 in round 0, has 21 + 24 = 45 characters.
    return "value of " + std::to_string(id) + " in round " + std::to_string(round) + std::string(24, '.');
}

using Map = FlatIdMap<std::string>;
using Model = std::map<int64_t, std::string>;

// The map holds exactly the model: every entry found, every other probe
// missed, and iteration visiting each entry once.
void expectSame(const Map& map, const Model& model, const std::vector<int64_t>& probes, const std::string& step) {
    SCOPED_TRACE(step);
    // A failed ASSERT returns from this helper only; the calling test still goes on to its next
    // phase.
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    Model seen;
    for (const auto& [id, value] : map) {
        // Checked here because a repeated id would collapse in seen and leave the final comparison
        // equal.
        EXPECT_TRUE(seen.emplace(id, value).second) << "id " << id << " visited twice";
    }
    EXPECT_EQ(seen, model);
    for (const int64_t id : probes) {
        const auto it = map.find(id);
        const auto want = model.find(id);
        if (want == model.end()) {
            EXPECT_TRUE(it == map.end()) << "id " << id << " found after it was erased";
            EXPECT_FALSE(map.contains(id));
        } else {
            ASSERT_TRUE(it != map.end()) << "id " << id << " lost";
            EXPECT_EQ(it->first, id);
            EXPECT_EQ(it->second, want->second);
            EXPECT_EQ(map.at(id), want->second);
        }
    }
}

// The ids come from a callable, so a case's list is built only when the test reaches it.
struct IdCase {
    const char* name;
    std::function<std::vector<int64_t>()> ids;
};

// Both ends are inclusive: range(3, 40000, 8) gives 3, 11, ... 39995, which is 5000 ids. The step
// must be positive, and last + step must fit in int64_t, since the addition runs before the final
// comparison.
std::vector<int64_t> range(int64_t first, int64_t last, int64_t step = 1) {
    std::vector<int64_t> ids;
    for (int64_t id = first; id <= last; id += step) ids.push_back(id);
    return ids;
}

// The ids within a case must be distinct, because the test expects each first insert to succeed.
const std::vector<IdCase>& idCases() {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    static const std::vector<IdCase> cases = {
        {"dense ids from 1", [] { return range(1, 6000); }},
        {"ids around zero", [] { return range(-3000, 3000); }},
        {"dense run far from zero", [] { return range((int64_t{1} << 40) - 2500, (int64_t{1} << 40) + 2500); }},
        {"every eighth id", [] { return range(3, 8 * 5000, 8); }},
        {"extremes",
         [] {
             return std::vector<int64_t>{kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax, int64_t{1} << 32,
                                         (int64_t{1} << 32) + 1, -(int64_t{1} << 32), int64_t{1} << 62};
         }},
        {"power-of-two stride", [] { return range(0, int64_t{4000} << 24, int64_t{1} << 24); }},
        {"equal low 32 bits", [] { return range(7, (int64_t{3000} << 32) + 7, int64_t{1} << 32); }},
        {"random 64-bit",
         [] {
             // The fixed seed gives the same ids on each run, so a failure can be repeated.
             std::mt19937_64 random(42);
             std::vector<int64_t> ids;
             for (int i = 0; i < 5000; ++i) ids.push_back(static_cast<int64_t>(random()));
             return ids;
         }},
    };
    return cases;
}

}  // namespace

TEST(FlatIdMap, AgreesWithAnOrderedMapThroughInsertEraseAndReinsert) {
    for (const IdCase& c : idCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<int64_t> ids = c.ids();
        std::vector<int64_t> probes = ids;
        for (const int64_t id : ids) {
            // The largest id has no successor; adding 1 would be signed overflow. A neighbour may
            // itself be in the list, so the model decides whether a probe should hit.
            if (id != std::numeric_limits<int64_t>::max()) probes.push_back(id + 1);
        }
        Map map;
        Model model;

        // Growth across many index doublings and chunks.
        for (const int64_t id : ids) {
            EXPECT_TRUE(map.try_emplace(id, valueOf(id, 0)).second);
            model[id] = valueOf(id, 0);
        }
        expectSame(map, model, probes, "inserted");

        // A second insert of a present id keeps its value; an assign
        // replaces it.
        for (size_t i = 0; i < ids.size(); i += 2) {
            EXPECT_FALSE(map.try_emplace(ids[i], "ignored").second);
            EXPECT_FALSE(map.insert_or_assign(ids[i], valueOf(ids[i], 1)).second);
            model[ids[i]] = valueOf(ids[i], 1);
        }
        expectSame(map, model, probes, "assigned");

        // Erases in the middle of probe runs, then the same ids again.
        for (size_t i = 0; i < ids.size(); i += 3) {
            EXPECT_EQ(map.erase(ids[i]), 1u);
            // Erasing the id again must report 0 and leave the other entries alone.
            EXPECT_EQ(map.erase(ids[i]), 0u);
            model.erase(ids[i]);
        }
        expectSame(map, model, probes, "erased every third");
        for (size_t i = 0; i < ids.size(); i += 3) {
            EXPECT_TRUE(map.insert_or_assign(ids[i], valueOf(ids[i], 2)).second);
            model[ids[i]] = valueOf(ids[i], 2);
        }
        expectSame(map, model, probes, "erased ids inserted again");

        // Comparing the remainder with 0 also suits negative ids, as -3 % 2 is -1. The
        // power-of-two stride has only even ids and ends up empty here, while the ids with equal
        // low 32 bits are all odd and all stay.
        EXPECT_EQ(map.erase_if([](const auto& entry) { return entry.first % 2 == 0; }),
                  std::erase_if(model, [](const auto& entry) { return entry.first % 2 == 0; }));
        expectSame(map, model, probes, "even ids erased in one pass");

        // The count is fixed before the loop and rounded down, so back() is never called on an
        // empty map: 5 entries give 2 pops.
        for (size_t n = map.size() / 2; n > 0; --n) {
            model.erase(map.back().first);
            map.pop_back();
        }
        expectSame(map, model, probes, "half taken from the back");

        // Copied before the move but compared after it, so a copy that depended on the source's
        // storage would show.
        const Map copy = map;
        Map moved = std::move(map);
        expectSame(copy, model, probes, "copy");
        expectSame(moved, model, probes, "moved to");
        expectSame(map, {}, probes, "moved from");

        moved.clear();
        expectSame(moved, {}, probes, "cleared");
        // The ids the model still holds are all in this list, so both sides end with the full list
        // in round 3.
        for (const int64_t id : ids) {
            moved[id] = valueOf(id, 3);
            model[id] = valueOf(id, 3);
        }
        expectSame(moved, model, probes, "filled again after clear");
    }
}

TEST(FlatIdMap, EmptyAndSingleEntryMapsAnswerEveryCall) {
    Map map;
    EXPECT_TRUE(map.find(0) == map.end());
    EXPECT_EQ(map.erase(0), 0u);
    EXPECT_EQ(map.erase_if([](const auto&) { return true; }), 0u);
    EXPECT_THROW(static_cast<void>(map.at(1)), std::out_of_range);
    EXPECT_TRUE(map.begin() == map.end());
    map.clear();

    map.insert_or_assign(0, std::string("zero"));
    EXPECT_EQ(map.at(0), "zero");
    EXPECT_FALSE(map.contains(std::numeric_limits<int64_t>::min()));
    // Removing the only entry must also make its id unfindable, which the last check confirms.
    map.pop_back();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(0));
}
