/*
 * Drives result handles through the C driver interface and checks how long the references and
 * strings taken from them stay usable. A value reference is a small struct with a handle id, an
 * owner token, a generation and a slot, so a test can copy one, alter a field and see which check
 * refuses it. Handles come from running a statement, are moved on with qav_driver_result_next and
 * are freed by the test itself. BEGIN leaves a transaction open on the fixture's database, so a
 * test that runs it also runs ROLLBACK before it ends. The last test has several threads step
 * their own handles while all of them resolve one shared reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/c_driver_fixture.hpp"

namespace {

using qav::test::capture;
using qav::test::DriverTest;
using qav::test::invalid;
using qav::test::ok;
using qav::test::Outcome;

// The answers of BEGIN and ROLLBACK are one-row results of one string
// column "result": enough to exercise the handle's life cycle.
class ResultHandle : public DriverTest {
protected:
    qav_driver_result_t* begin() { return run("BEGIN"); }
    qav_driver_result_t* rollback() { return run("ROLLBACK"); }

    // Copies the characters into text right away, so the caller need not care how long the driver
    // keeps its string. When the read yields no pointer, text keeps what it held before.
    static Outcome readString(const qav_driver_value_ref_t& ref, std::string* text = nullptr) {
        const char* out = nullptr;
        Outcome o = capture([&](auto e) { return qav_driver_value_ref_get_string(nullptr, &ref, &out, e); });
        if (text && out) *text = out;
        return o;
    }
};

// Starts from one good reference and damages a single field per case, so each message can be put
// down to one check. The second half leaves the reference alone and changes the handle behind it
// instead: first exhausted, then freed.
TEST_F(ResultHandle, ReferencesAreCheckedBeforeAnyMemoryIsRead) {
    qav_driver_result_t* r = begin();
    ASSERT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_ROW);
    qav_driver_value_ref_t ref{};
    ASSERT_EQ(capture([&](auto e) { return qav_driver_result_get_value(r, 0, &ref, e); }), ok());
    std::string text;
    ASSERT_EQ(readString(ref, &text), ok());
    EXPECT_EQ(text, "Transaction started");

    // Works on a copy, so each case starts from the same good reference and ref itself is still
    // intact for the checks after the table.
    auto changed = [&](auto change) {
        qav_driver_value_ref_t copy = ref;
        change(copy);
        return copy;
    };
    // A zero id, token or generation is refused as invalid, an id with no live handle as having
    // lost its owner, and a wrong token or generation as stale. The buffer holds one value in slot
    // 0, so slot 1 is the first one past its end. The earlier-row case relies on the step above:
    // an unstepped handle is at generation 1, so without that step the subtraction would give 0
    // and the other message.
    const struct {
        const char* name;
        qav_driver_value_ref_t ref;
        Outcome expected;
    } cases[] = {
        {"all zero", qav_driver_value_ref_t{}, invalid("value reference is invalid")},
        {"no handle id", changed([](auto& c) { c.handle_id = 0; }), invalid("value reference is invalid")},
        {"no owner token", changed([](auto& c) { c.owner_token = 0; }), invalid("value reference is invalid")},
        {"no generation", changed([](auto& c) { c.generation = 0; }), invalid("value reference is invalid")},
        {"unknown handle", changed([](auto& c) { c.handle_id += 1000; }),
         invalid("value reference owner is no longer valid")},
        {"other owner", changed([](auto& c) { c.owner_token += 1; }), invalid("value reference is stale")},
        {"earlier row", changed([](auto& c) { c.generation -= 1; }), invalid("value reference is stale")},
        {"slot past the buffer", changed([](auto& c) { c.slot = 1; }), invalid("value reference slot is invalid")},
        {"huge slot", changed([](auto& c) { c.slot = UINT64_MAX; }), invalid("value reference slot is invalid")},
    };
    for (const auto& c : cases) EXPECT_EQ(readString(c.ref), c.expected) << c.name;
    // Both pointers are null here and the message names value_out, which pins the order: the
    // out-pointer is checked before the reference.
    EXPECT_EQ(capture([](auto e) { return qav_driver_value_ref_get_string(nullptr, nullptr, nullptr, e); }),
              invalid("value_out must not be null"));
    const char* out = nullptr;
    EXPECT_EQ(capture([&](auto e) { return qav_driver_value_ref_get_string(nullptr, nullptr, &out, e); }),
              invalid("value reference is invalid"));
    EXPECT_EQ(qav_driver_value_ref_type(nullptr), QAV_DRIVER_VALUE_NULL);

    // Past the last row, and after free, the reference fails cleanly.
    EXPECT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_DONE);
    // The step that answers DONE ends the reference's life too, although the row's data can still
    // be fetched through the handle.
    EXPECT_EQ(readString(ref), invalid("value reference is stale"));
    EXPECT_EQ(qav_driver_value_ref_type(&ref), QAV_DRIVER_VALUE_NULL);
    // A second handle is open while r is freed below, so the lookup that fails afterwards runs
    // with another handle still registered.
    qav_driver_result_t* next = rollback();
    ASSERT_EQ(qav_driver_result_next(next, nullptr), QAV_DRIVER_ROW);
    qav_driver_value_ref_t fresh{};
    // Taken after DONE, so it carries the current generation. Its failure further down can then
    // come only from freeing r, not from staleness.
    ASSERT_EQ(qav_driver_result_get_value(r, 0, &fresh, nullptr), QAV_DRIVER_OK);
    qav_driver_result_free(r);
    EXPECT_EQ(readString(fresh), invalid("value reference owner is no longer valid"));
    // This reference was stale a moment ago and now reports a lost owner, so the handle is looked
    // up before the generation is compared.
    EXPECT_EQ(readString(ref), invalid("value reference owner is no longer valid"));
    qav_driver_result_free(next);
    qav_driver_result_free(nullptr);
}

// The + 1 expectations hold because no other handle is created between the two calls; a statement
// run in between would break them.
TEST_F(ResultHandle, HandlesDrawConsecutiveIdsAndOwnerTokens) {
    qav_driver_result_t* first = begin();
    qav_driver_result_t* second = rollback();
    qav_driver_value_ref_t a{}, b{};
    ASSERT_EQ(qav_driver_result_get_value(first, 0, &a, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_result_get_value(second, 0, &b, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(b.handle_id, a.handle_id + 1);
    EXPECT_EQ(b.owner_token, a.owner_token + 1);
    // With differing numbers, code that confused the two fields could not pass by chance.
    EXPECT_NE(a.owner_token, a.handle_id);
    // Neither handle has been stepped, yet the generation is 1 and not 0, since 0 marks an invalid
    // reference.
    EXPECT_EQ(a.generation, 1u);
    // A reference into one handle is never satisfied by another.
    qav_driver_value_ref_t crossed = a;
    // The id now finds the second handle, but the token still belongs to the first. That is why
    // the answer is stale rather than a lost owner.
    crossed.handle_id = b.handle_id;
    EXPECT_EQ(readString(crossed), invalid("value reference is stale"));
    qav_driver_result_free(first);
    qav_driver_result_free(second);
}

// Walks one handle through its three states: before the first row, on the row, and exhausted.
// Column count and names are available before any step.
TEST_F(ResultHandle, StepsThroughRowsAndReadsNullBeforeTheFirst) {
    qav_driver_result_t* r = begin();
    EXPECT_EQ(qav_driver_result_column_count(r), 1u);
    EXPECT_STREQ(qav_driver_result_column_name(r, 0), "result");
    EXPECT_EQ(qav_driver_result_column_name(r, 1), nullptr);
    EXPECT_EQ(qav_driver_result_column_name(nullptr, 0), nullptr);
    EXPECT_EQ(qav_driver_result_column_count(nullptr), 0u);
    EXPECT_EQ(qav_driver_result_value_type(r, 0), QAV_DRIVER_VALUE_NULL);

    // Non-zero fields make it visible that the failing call resets the reference instead of
    // leaving it as it was.
    qav_driver_value_ref_t ref{1, 1, 1, 1};
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_value(r, 1, &ref, e); }),
              (Outcome{QAV_DRIVER_OUT_OF_RANGE, "column index is out of range"}));
    EXPECT_EQ(ref.handle_id, 0u) << "a failure leaves the null reference";
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_value(nullptr, 0, &ref, e); }),
              invalid("result must not be null"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_get_value(nullptr, 0, nullptr, e); }),
              invalid("value_out must not be null"));
    // Before the first step this is a success that yields a null value, not an error.
    ASSERT_EQ(qav_driver_result_get_value(r, 0, &ref, nullptr), QAV_DRIVER_OK);
    EXPECT_EQ(qav_driver_value_ref_type(&ref), QAV_DRIVER_VALUE_NULL) << "no row is current yet";

    EXPECT_EQ(capture([](auto e) { return qav_driver_result_next(nullptr, e); }), invalid("result must not be null"));
    EXPECT_EQ(capture([&](auto e) { return qav_driver_result_next(r, e); }), (Outcome{QAV_DRIVER_ROW, ""}));
    EXPECT_EQ(qav_driver_result_value_type(r, 0), QAV_DRIVER_VALUE_STRING);
    // Asking again after the end repeats DONE, so a loop that steps once too often does no harm.
    EXPECT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_DONE);
    EXPECT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_DONE);
    // Exhausted: the getters keep reading the last row.
    const char* text = nullptr;
    EXPECT_EQ(qav_driver_result_get_string(r, 0, &text, nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(text, "Transaction started");
    qav_driver_result_free(r);
    qav_driver_result_free(rollback());
}

// Reads the same cell twice with a column name fetched in between, then checks all three strings
// together. A later call must neither move nor overwrite a string handed out earlier.
TEST_F(ResultHandle, EveryStringHandedOutIsAFreshCopyThatLivesUntilTheNextRow) {
    qav_driver_result_t* r = begin();
    ASSERT_EQ(qav_driver_result_next(r, nullptr), QAV_DRIVER_ROW);
    const char* a = nullptr;
    const char* b = nullptr;
    ASSERT_EQ(qav_driver_result_get_string(r, 0, &a, nullptr), QAV_DRIVER_OK);
    const char* name = qav_driver_result_column_name(r, 0);
    ASSERT_EQ(qav_driver_result_get_string(r, 0, &b, nullptr), QAV_DRIVER_OK);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "Transaction started");
    EXPECT_STREQ(b, "Transaction started");
    EXPECT_STREQ(name, "result");
    qav_driver_result_free(r);
    qav_driver_result_free(rollback());
}

// Result handles are independent: threads step and free their own while the
// registry is shared by all of them.
TEST_F(ResultHandle, ThreadsUseTheirOwnHandlesSideBySide) {
    constexpr int kThreads = 4;
    // The handle already stands on its first row, where i is 1, the value the threads compare
    // with. It is not stepped again, so keptRef stays current while they run.
    qav_driver_result_t* kept = row("UNWIND range(1, 200) AS i RETURN i");
    ASSERT_NE(kept, nullptr);
    qav_driver_value_ref_t keptRef{};
    ASSERT_EQ(qav_driver_result_get_value(kept, 0, &keptRef, nullptr), QAV_DRIVER_OK);

    std::vector<qav_driver_result_t*> results;
    // The statements are run here, before any thread starts, so the threads only step, read and
    // free.
    for (int t = 0; t < kThreads; ++t) results.push_back(run("UNWIND range(1, 200) AS i RETURN i"));
    std::vector<int64_t> sums(kThreads, 0);
    // Each thread writes just the element at its own index and the vectors never grow, so no lock
    // is needed. Failures are counted and checked on the main thread after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            qav_driver_result_t* r = results[t];
            while (qav_driver_result_next(r, nullptr) == QAV_DRIVER_ROW) {
                qav_driver_value_ref_t ref{};
                int64_t v = 0;
                if (qav_driver_result_get_value(r, 0, &ref, nullptr) != QAV_DRIVER_OK ||
                    qav_driver_value_ref_get_int64(&ref, &v, nullptr) != QAV_DRIVER_OK) {
                    ++failures[t];
                }
                sums[t] += v;
                // Another handle's live reference resolves from any thread.
                int64_t first = 0;
                if (qav_driver_value_ref_get_int64(&keptRef, &first, nullptr) != QAV_DRIVER_OK || first != 1) {
                    ++failures[t];
                }
            }
            qav_driver_result_free(r);
        });
    }
    // Joining comes before the sums are read and before kept is freed, since the threads use both.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        // The numbers 1 to 200 add up to 20100, so a skipped or repeated row would show in the
        // sum.
        EXPECT_EQ(sums[t], 200 * 201 / 2) << t;
    }
    qav_driver_result_free(kept);
}

}  // namespace
