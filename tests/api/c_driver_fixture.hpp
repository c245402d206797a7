#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qav/qav_driver.h"
#include "support/temp_dir.hpp"

namespace qav::test {

// What one driver call reported: its status and the message of the error
// object it left (empty when it left none).
struct Outcome {
    qav_driver_status_t status = QAV_DRIVER_OK;
    std::string message;

    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.status << " \"" << o.message << "\"";
}

// Runs `call` with a fresh error out-pointer and frees what it leaves. The
// error object must carry the returned status, and must be absent on
// success.
inline Outcome capture(const std::function<qav_driver_status_t(qav_driver_error_t**)>& call) {
    qav_driver_error_t* const stale = reinterpret_cast<qav_driver_error_t*>(0x1);
    qav_driver_error_t* error = stale;  // every call must clear it first
    Outcome outcome;
    outcome.status = call(&error);
    if (error == stale) {
        ADD_FAILURE() << "error_out was not cleared";
        return outcome;
    }
    if (outcome.status == QAV_DRIVER_OK || outcome.status == QAV_DRIVER_ROW || outcome.status == QAV_DRIVER_DONE) {
        EXPECT_EQ(error, nullptr) << "a successful call leaves no error object";
    } else if (error == nullptr) {
        ADD_FAILURE() << "a failing call leaves an error object";
    } else {
        EXPECT_EQ(qav_driver_error_code(error), outcome.status);
        outcome.message = qav_driver_error_message(error);
    }
    qav_driver_error_free(error);
    return outcome;
}

inline Outcome ok() { return {QAV_DRIVER_OK, ""}; }
inline Outcome invalid(const std::string& message) { return {QAV_DRIVER_INVALID_ARGUMENT, message}; }

// A database handle on a fresh file, closed at the end of the test.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qav_driver_db_open(path.c_str(), &db, nullptr), QAV_DRIVER_OK);
    }
    void TearDown() override {
        if (db) {
            EXPECT_EQ(qav_driver_db_close(db, nullptr), QAV_DRIVER_OK);
        }
    }

    // Runs a statement that must succeed; the result is the test's to free.
    qav_driver_result_t* run(const char* cypher, const qav_driver_params_t* params = nullptr) {
        qav_driver_result_t* result = nullptr;
        const Outcome outcome =
            capture([&](qav_driver_error_t** e) { return qav_driver_db_execute(db, cypher, params, &result, e); });
        EXPECT_EQ(outcome, ok()) << cypher;
        return result;
    }

    // Runs a statement and steps onto its first row.
    qav_driver_result_t* row(const char* cypher, const qav_driver_params_t* params = nullptr) {
        qav_driver_result_t* result = run(cypher, params);
        if (result) {
            EXPECT_EQ(qav_driver_result_next(result, nullptr), QAV_DRIVER_ROW) << cypher;
        }
        return result;
    }

    graph::test::TempDir dir;
    std::string path = dir.file("driver.db");
    qav_driver_db_t* db = nullptr;
};

}  // namespace qav::test
