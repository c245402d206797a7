/*
 * Makes chosen memory allocations fail and checks that calls into the C driver then report it and
 * change nothing. The global operator new is replaced by one that obeys a thread-local budget, and
 * sweepAllocationFailures repeats a call with budgets of 0, 1, 2 and so on until it succeeds,
 * running a check after each failed attempt. The budget must be set right before the call under
 * test and cleared right after it, because gtest and the test's own strings allocate through the
 * same operator. The tests apply this to error objects, parameter sets, value builders and
 * references into a result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "api/c_driver_fixture.hpp"
#include "api/c_handles.hpp"
#include "api/c_result_registry.hpp"
#include "api/value_text.hpp"
#include "qav/qav_driver.h"

// Allocation failure on demand: while armed, the given number of allocations
// on this thread succeed and the next one throws std::bad_alloc. Unarmed, the
// replacement is plain malloc and free, for the whole test program.
namespace {
// Counts down and then stays at 0. With 2, two allocations pass, the third throws, and so does
// each later one on this thread until the counter is set back to -1.
thread_local long allocationsLeft = -1;  // -1: not armed
}

void* operator new(std::size_t size) {
    // Zero is tested before the countdown and is not lowered further, so code that reports the
    // first failure cannot allocate through this operator either.
    if (allocationsLeft == 0) throw std::bad_alloc();
    if (allocationsLeft > 0) --allocationsLeft;
    // malloc(0) may return null, which would look like exhausted memory, so a request for no bytes
    // asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's buffer uses them): left to the
// library or a sanitizer they would not pair with the free above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        // Going through the throwing form makes these requests count against the same budget.
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Memory from the operators above comes from malloc, so the delete forms must release it with
// free; the size passed to the sized form is not needed.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Runs `call` with allocation failing at every point in turn, from the first
// allocation on, until it succeeds; `check` sees every failing attempt.
template <class Call, class Check>
int sweepAllocationFailures(Call&& call, Check&& check) {
    // The return value is the number of allocations the call needs: one that makes three fails
    // with 0, 1 and 2 allowed and returns 3. A result above 0 therefore proves that at least one
    // failure was tried. The call must be repeatable after a failure, and the limit ends the loop
    // if it never succeeds.
    for (long allowed = 0; allowed < 10000; ++allowed) {
        qav_driver_error_t* error = nullptr;
        allocationsLeft = allowed;
        const qav_driver_status_t status = call(&error);
        // Disarmed before the status is looked at, since the expectations and the message string
        // below allocate.
        allocationsLeft = -1;
        if (status == QAV_DRIVER_OK) {
            EXPECT_EQ(error, nullptr);
            return static_cast<int>(allowed);
        }
        EXPECT_EQ(status, QAV_DRIVER_OUT_OF_MEMORY) << "after " << allowed << " allocations";
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(qav_driver_error_code(error), QAV_DRIVER_OUT_OF_MEMORY);
        const std::string message = qav_driver_error_message(error);
        EXPECT_EQ(message, "out of memory");
        qav_driver_error_free(error);
        check();
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
}

std::string text(const qav::Params& params) {
    auto map = std::make_shared<qav::ValueMap>();
    // Wrapped in a map value because the shared text helper renders values; entries become one
    // string that can be compared later.
    map->entries = params;
    return qav::test::text(map);
}

TEST(DriverOutOfMemory, ErrorObjectFallsBackToTheStaticOneOfItsStatus) {
    qav_driver_error_t* error = nullptr;
    allocationsLeft = 0;
    // The null set is the real fault here. Its status must survive although no error object can be
    // allocated, instead of turning into out of memory.
    const qav_driver_status_t status = qav_driver_params_set_int64(nullptr, "k", 1, &error);
    allocationsLeft = -1;
    EXPECT_EQ(status, QAV_DRIVER_INVALID_ARGUMENT);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(qav_driver_error_code(error), QAV_DRIVER_INVALID_ARGUMENT);
    EXPECT_STREQ(qav_driver_error_message(error), "invalid argument");
    qav_driver_error_free(error);
    EXPECT_STREQ(qav_driver_error_message(error), "invalid argument") << "a static object survives free";
}

TEST(DriverOutOfMemory, FailingParameterSettersLeaveTheSetUnchanged) {
    qav_driver_params_t* params = nullptr;
    ASSERT_EQ(qav_driver_params_create(&params, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_int64(params, "x", 1, nullptr), QAV_DRIVER_OK);
    const std::string longText(100, 'v');  // beyond any small-string buffer
    const char* strings[] = {longText.c_str(), longText.c_str()};
    const std::string before = text(params->values);
    const auto unchanged = [&] { EXPECT_EQ(text(params->values), before); };

    // The key is long as well, so that it needs an allocation of its own and the sweep can fail on
    // it too.
    const std::string newKey(40, 'k');
    EXPECT_GT(sweepAllocationFailures(
                  [&](auto e) { return qav_driver_params_set_string(params, newKey.c_str(), longText.c_str(), e); },
                  unchanged),
              0);
    // The sweep above ended with a success that added the new key. A fresh set holding only x:1 is
    // needed for the text in `before` to apply again; the lambdas capture `params` by reference
    // and so use the new handle.
    qav_driver_params_free(params, nullptr);
    ASSERT_EQ(qav_driver_params_create(&params, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_params_set_int64(params, "x", 1, nullptr), QAV_DRIVER_OK);
    // This time the key exists, so a failed attempt must keep the old integer rather than drop it
    // or store half a list.
    EXPECT_GT(sweepAllocationFailures(
                  [&](auto e) { return qav_driver_params_set_string_list(params, "x", strings, 2, e); }, unchanged),
              0);
    EXPECT_EQ(text(params->values), "{x:strings['" + longText + "','" + longText + "',]}");
    qav_driver_params_free(params, nullptr);
}

TEST(DriverOutOfMemory, FailingBuildersLeaveListsAndMapsUnchanged) {
    qav_driver_value_t* nested = nullptr;
    qav_driver_value_t* inner = nullptr;
    qav_driver_value_t* map = nullptr;
    ASSERT_EQ(qav_driver_value_list_create(&nested, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_create(&inner, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_set_string(inner, "name", std::string(50, 'n').c_str(), nullptr), QAV_DRIVER_OK);
    // Gives a list holding a map holding a long string, so that the sweep below works on a nested
    // value and not on a flat one.
    ASSERT_EQ(qav_driver_value_list_append_value(nested, inner, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_create(&map, nullptr), QAV_DRIVER_OK);
    ASSERT_EQ(qav_driver_value_map_set_int64(map, "x", 1, nullptr), QAV_DRIVER_OK);
    const auto unchanged = [&] { EXPECT_EQ(qav::test::text(map->value), "{x:i1}"); };
    EXPECT_GT(sweepAllocationFailures([&](auto e) { return qav_driver_value_map_set_value(map, "n", nested, e); },
                                      unchanged),
              0);
    EXPECT_EQ(qav::test::text(map->value), "{n:[{name:'" + std::string(50, 'n') + "'}],x:i1}");

    // A non-null start value that is never dereferenced: it shows that a failing create writes
    // null to its output instead of leaving it alone.
    qav_driver_value_t* made = reinterpret_cast<qav_driver_value_t*>(0x7);
    sweepAllocationFailures([&](auto e) { return qav_driver_value_list_create(&made, e); },
                            [&] { EXPECT_EQ(made, nullptr); });
    qav_driver_value_free(made, nullptr);
    // Nesting does not take the handles over: inner went into nested and nested into map, yet each
    // is freed separately.
    qav_driver_value_free(map, nullptr);
    qav_driver_value_free(inner, nullptr);
    qav_driver_value_free(nested, nullptr);
}

// References into the answer of BEGIN, whose buffer is given a list of
// long strings and a map holding it.
using DriverOutOfMemoryInResults = qav::test::DriverTest;

TEST_F(DriverOutOfMemoryInResults, FailingReferenceCopiesLeaveTheNullReferenceAndTheBuffer) {
    qav_driver_result_t* result = run("BEGIN");
    ASSERT_NE(result, nullptr);
    const std::string longText(80, 's');
    auto list = std::make_shared<qav::ValueList>();
    list->items = {longText, std::vector<std::string>{longText}};
    auto map = std::make_shared<qav::ValueMap>();
    map->entries = {{"xs", list}, {"s", longText}};
    // Stores a value in the result's buffer and returns a reference to its place there. The three
    // uses below account for the size of 3 that nothingAdded expects.
    const auto hold = [&](qav::Value v) {
        return qav::driver::makeValueRef(result, qav::driver::appendValueRefBuffer(result, std::move(v)));
    };
    const qav_driver_value_ref_t listRef = hold(list);
    const qav_driver_value_ref_t mapRef = hold(map);
    const qav_driver_value_ref_t stringsRef = hold(std::vector<std::string>{longText});

    // Shared by all cases, so it may still hold the good reference of the case before; a failing
    // call has to set handle_id to 0 itself.
    qav_driver_value_ref_t out{};
    const auto nothingAdded = [&] {
        EXPECT_EQ(out.handle_id, 0u);
        EXPECT_EQ(result->value_buffer.size(), 3u);
    };
    const struct {
        const char* name;
        std::function<qav_driver_status_t(qav_driver_error_t**)> call;
    } cases[] = {
        {"list element", [&](auto e) { return qav_driver_value_ref_list_get(&listRef, 0, &out, e); }},
        {"nested list", [&](auto e) { return qav_driver_value_ref_list_get(&listRef, 1, &out, e); }},
        {"string list element", [&](auto e) { return qav_driver_value_ref_list_get(&stringsRef, 0, &out, e); }},
        {"map entry", [&](auto e) { return qav_driver_value_ref_map_get(&mapRef, "s", &out, e); }},
    };
    for (const auto& c : cases) {
        // Zero is accepted here because a case may need no allocation at all; only the -1 of a
        // sweep that never succeeds is ruled out.
        EXPECT_GE(sweepAllocationFailures(c.call, nothingAdded), 0) << c.name;
        // The successful last attempt added an entry. It is dropped so that the next case starts
        // from three again.
        result->value_buffer.resize(3);
    }
    const char* text = nullptr;
    // No result handle is passed, only the reference. The check watches the strings of the result
    // it points into, where a failed attempt must leave nothing behind.
    EXPECT_GT(sweepAllocationFailures(
                  [&](auto e) { return qav_driver_value_ref_map_get_string(nullptr, &mapRef, "s", &text, e); },
                  [&] { EXPECT_TRUE(result->strings.empty()); }),
              0);
    EXPECT_EQ(text, longText);
    qav_driver_result_free(result);
    // Ends the transaction that BEGIN opened.
    qav_driver_result_free(run("ROLLBACK"));
}

}  // namespace
