#pragma once

#include <exception>
#include <string>

#include "qav/qav_driver.h"

// The error objects of the driver interface and the frame every exported
// function follows: clear error_out first, check arguments in order, run the
// work under one handler and turn whatever it throws into a status.

struct qav_driver_error {
    qav_driver_status_t code = QAV_DRIVER_OK;
    std::string message;                  // heap objects only
    const char* static_message = nullptr; // static objects only
    bool is_static = false;
};

namespace qav::driver {

void clearError(qav_driver_error_t** error_out) noexcept;
// Never throws: when the heap object cannot be made, *error_out receives the
// static object of the same status, so the caller always finds one.
qav_driver_status_t setError(qav_driver_error_t** error_out, qav_driver_status_t status,
                             const char* message) noexcept;
qav_driver_status_t setError(qav_driver_error_t** error_out, qav_driver_status_t status,
                             std::string&& message) noexcept;
qav_driver_status_t internalError(qav_driver_error_t** error_out, const char* message) noexcept;
const qav_driver_error_t* staticErrorFor(qav_driver_status_t status) noexcept;
void setStaticError(qav_driver_error_t** error_out, qav_driver_status_t status) noexcept;

// Inside a catch handler: std::bad_alloc 600, another std::exception
// `familyCode` with its text, anything else 900 "unknown error".
qav_driver_status_t catchFamilyException(qav_driver_error_t** error_out,
                                         qav_driver_status_t familyCode) noexcept;
// The same with 900 as the family code.
qav_driver_status_t catchAbiException(qav_driver_error_t** error_out) noexcept;
// Inside a catch handler: std::bad_alloc 600, another std::exception the
// transactionExceptionStatus of its text, anything else 900.
qav_driver_status_t catchTransactionException(qav_driver_error_t** error_out) noexcept;
// Inside a catch handler: std::invalid_argument 100, std::domain_error 400,
// everything else as catchAbiException.
qav_driver_status_t catchContainerException(qav_driver_error_t** error_out) noexcept;

// Classifies the error text of a failed statement run in a transaction.
qav_driver_status_t resultErrorStatus(const std::string& errorText) noexcept;
qav_driver_status_t transactionExceptionStatus(const std::exception& e) noexcept;

// Runs `body` (returning a status) under the handler chosen by `onException`.
template <class Body, class Handler>
qav_driver_status_t guarded(qav_driver_error_t** error_out, Body&& body, Handler&& onException) noexcept {
    try {
        return body();
    } catch (...) {
        return onException(error_out);
    }
}

template <class Body>
qav_driver_status_t guardedFamily(qav_driver_error_t** error_out, qav_driver_status_t familyCode,
                                  Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return catchFamilyException(error_out, familyCode);
    }
}

inline qav_driver_status_t nullArgument(qav_driver_error_t** error_out, const char* message) noexcept {
    return setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, message);
}

}  // namespace qav::driver
