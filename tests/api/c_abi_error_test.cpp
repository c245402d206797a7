/*
 * Tests how the C driver reports errors: the error objects, the handlers that turn C++ exceptions
 * into status codes, and the classification of failure texts. The first tests read and free error
 * objects directly, including null and static ones. The later ones are tables of cases, each run
 * through the same check and labelled in the output by its name, status or text.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "api/c_abi_error.hpp"
#include "api/c_driver_fixture.hpp"

namespace {

using namespace qav::driver;
using qav::test::capture;
using qav::test::Outcome;

// The expected versions are literals, so this test has to change together with the numbers the
// library reports.
TEST(DriverVersion, ReportsAbiAndRuntimeVersions) {
    EXPECT_EQ(qav_driver_abi_version_major(), 1u);
    EXPECT_EQ(qav_driver_abi_version_minor(), 0u);
    EXPECT_EQ(qav_driver_abi_version_patch(), 0u);
    EXPECT_STREQ(qav_driver_runtime_version(), "0.1.24");
}

TEST(DriverErrorObject, NullErrorReadsAsSuccess) {
    EXPECT_EQ(qav_driver_error_code(nullptr), QAV_DRIVER_OK);
    EXPECT_STREQ(qav_driver_error_message(nullptr), "");
    qav_driver_error_free(nullptr);
}

// Statuses 0, 1 and 2 all read back as OK with an empty message, and 777, which has no entry of
// its own, falls back to the internal error. The status is held as an int so that the table can
// carry such a number.
TEST(DriverErrorObject, StaticObjectsCoverEveryCodeAndSurviveFree) {
    const struct {
        int status;
        qav_driver_status_t code;
        const char* message;
    } cases[] = {
        {0, QAV_DRIVER_OK, ""},
        {1, QAV_DRIVER_OK, ""},
        {2, QAV_DRIVER_OK, ""},
        {100, QAV_DRIVER_INVALID_ARGUMENT, "invalid argument"},
        {101, QAV_DRIVER_NOT_FOUND, "not found"},
        {102, QAV_DRIVER_OPEN_FAILED, "open failed"},
        {200, QAV_DRIVER_PARSE_ERROR, "parse error"},
        {201, QAV_DRIVER_EXECUTION_ERROR, "execution error"},
        {300, QAV_DRIVER_TRANSACTION_ERROR, "transaction error"},
        {301, QAV_DRIVER_READ_ONLY_VIOLATION, "read-only violation"},
        {400, QAV_DRIVER_TYPE_MISMATCH, "type mismatch"},
        {401, QAV_DRIVER_OUT_OF_RANGE, "out of range"},
        {500, QAV_DRIVER_IO_ERROR, "I/O error"},
        {600, QAV_DRIVER_OUT_OF_MEMORY, "out of memory"},
        {900, QAV_DRIVER_INTERNAL_ERROR, "internal error"},
        {777, QAV_DRIVER_INTERNAL_ERROR, "internal error"},
    };
    for (const auto& c : cases) {
        // Starts as null, so the ASSERT_NE below proves that an object was stored, even for the OK
        // statuses.
        qav_driver_error_t* error = nullptr;
        setStaticError(&error, static_cast<qav_driver_status_t>(c.status));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(qav_driver_error_code(error), c.code) << c.status;
        EXPECT_STREQ(qav_driver_error_message(error), c.message) << c.status;
        qav_driver_error_free(error);  // must leave the static object intact
        // Asking for the same status again must give the same address, so the object is shared and
        // not made anew for each failure.
        EXPECT_EQ(error, staticErrorFor(static_cast<qav_driver_status_t>(c.status)));
        EXPECT_STREQ(qav_driver_error_message(error), c.message);
    }
}

TEST(DriverErrorObject, NullOutPointerStillReturnsTheStatus) {
    // With no place for an error object, the returned status is the only report the caller gets.
    EXPECT_EQ(setError(nullptr, QAV_DRIVER_NOT_FOUND, "gone"), QAV_DRIVER_NOT_FOUND);
    qav_driver_params_t* params = nullptr;
    EXPECT_EQ(qav_driver_params_set_int64(params, "k", 1, nullptr), QAV_DRIVER_INVALID_ARGUMENT);
}

TEST(DriverErrorObject, SuccessAfterFailureClearsTheOutPointer) {
    qav_driver_error_t* error = nullptr;
    ASSERT_EQ(qav_driver_params_create(nullptr, &error), QAV_DRIVER_INVALID_ARGUMENT);
    // The next successful call sets error to null without releasing this object. The copy keeps it
    // reachable, so it can still be freed below.
    qav_driver_error_t* earlier = error;
    EXPECT_STREQ(qav_driver_error_message(earlier), "params_out must not be null");
    qav_driver_params_t* params = nullptr;
    ASSERT_EQ(qav_driver_params_create(&params, &error), QAV_DRIVER_OK);
    EXPECT_EQ(error, nullptr);
    qav_driver_error_free(earlier);
    qav_driver_params_free(params, nullptr);
}

// Each handler turns what a call throws into the status of its family.
TEST(DriverErrorObject, ExceptionsMapToTheirFamilyCodes) {
    using Handler = qav_driver_status_t (*)(qav_driver_error_t**);
    // catchFamilyException takes the family's status as a second argument. A lambda without
    // captures converts to the plain function pointer that Handler asks for, so it fits the same
    // table as the other handlers.
    const Handler family201 = [](qav_driver_error_t** e) { return catchFamilyException(e, QAV_DRIVER_EXECUTION_ERROR); };
    // invalid_argument and domain_error both derive from std::exception, so the container handler
    // has to tell them apart before any general case. The thrown 42 and 1.5 carry no what() text,
    // hence "unknown error".
    const struct {
        const char* name;
        Handler handler;
        std::function<void()> raise;
        Outcome expected;
    } cases[] = {
        {"family bad_alloc", family201, [] { throw std::bad_alloc(); }, {QAV_DRIVER_OUT_OF_MEMORY, "out of memory"}},
        {"family runtime", family201, [] { throw std::runtime_error("boom"); }, {QAV_DRIVER_EXECUTION_ERROR, "boom"}},
        {"family other", family201, [] { throw 42; }, {QAV_DRIVER_INTERNAL_ERROR, "unknown error"}},
        {"abi runtime", catchAbiException, [] { throw std::logic_error("misuse"); },
         {QAV_DRIVER_INTERNAL_ERROR, "misuse"}},
        {"container invalid", catchContainerException, [] { throw std::invalid_argument("list must not be null"); },
         {QAV_DRIVER_INVALID_ARGUMENT, "list must not be null"}},
        {"container domain", catchContainerException, [] { throw std::domain_error("value is not a map"); },
         {QAV_DRIVER_TYPE_MISMATCH, "value is not a map"}},
        {"container bad_alloc", catchContainerException, [] { throw std::bad_alloc(); },
         {QAV_DRIVER_OUT_OF_MEMORY, "out of memory"}},
        {"container other", catchContainerException, [] { throw std::runtime_error("x"); },
         {QAV_DRIVER_INTERNAL_ERROR, "x"}},
        {"txn read-only", catchTransactionException,
         [] { throw std::runtime_error("Read-only transaction cannot execute write queries"); },
         {QAV_DRIVER_READ_ONLY_VIOLATION, "Read-only transaction cannot execute write queries"}},
        {"txn other", catchTransactionException, [] { throw std::runtime_error("Cannot commit: gone"); },
         {QAV_DRIVER_TRANSACTION_ERROR, "Cannot commit: gone"}},
        {"txn unknown", catchTransactionException, [] { throw 1.5; }, {QAV_DRIVER_INTERNAL_ERROR, "unknown error"}},
    };
    for (const auto& c : cases) {
        // A handler receives only the out pointer, so it must be called inside the catch block,
        // while the exception is still the current one.
        const Outcome got = capture([&](qav_driver_error_t** e) {
            try {
                c.raise();
            } catch (...) {
                return c.handler(e);
            }
            // Reached only if raise throws nothing; OK then fails the comparison, since every case
            // expects an error.
            return QAV_DRIVER_OK;
        });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The first two texts also contain the word "transaction", so the read-only wording has to win
// over the transaction wording. Both "Transaction" and "transaction" count, but the all-capital
// form does not, and a text with no known wording, even an empty one, is an execution error.
TEST(DriverErrorObject, FailedStatementTextsAreClassifiedByWording) {
    const struct {
        const char* text;
        qav_driver_status_t status;
    } cases[] = {
        {"Read-only transaction cannot execute write queries", QAV_DRIVER_READ_ONLY_VIOLATION},
        {"Error: Read-only transaction cannot execute write queries.", QAV_DRIVER_READ_ONLY_VIOLATION},
        {"Transaction is not active", QAV_DRIVER_TRANSACTION_ERROR},
        {"no active transaction", QAV_DRIVER_TRANSACTION_ERROR},
        {"TRANSACTION", QAV_DRIVER_EXECUTION_ERROR},  // case-sensitive
        {"Syntax Error at line 1:0 - x", QAV_DRIVER_EXECUTION_ERROR},
        {"", QAV_DRIVER_EXECUTION_ERROR},
    };
    for (const auto& c : cases) EXPECT_EQ(resultErrorStatus(c.text), c.status) << c.text;
}

}  // namespace
