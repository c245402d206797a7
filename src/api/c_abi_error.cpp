/*
 * Turns failures inside the driver interface into a status plus an optional error object that C
 * callers can read and free. The catch functions rethrow the exception being handled, sort it by
 * type or text and pass the outcome to setError, which allocates an object or falls back to a
 * preallocated one from kStaticErrors. Both kinds share one struct, and is_static tells
 * qav_driver_error_free which of them it may delete. The text classifiers depend on the engine's
 * wording, so a reworded engine message can change the status a caller sees.
 */
#include "api/c_abi_error.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace graph {
// The extern is needed because a const at namespace scope is otherwise local to its file and would
// demand an initializer here.
extern const char* const kRuntimeVersion;
}

namespace {

// One immutable object per status, built at compile time so that it exists
// before any call and can be handed out even when memory has run out. Where
// the compiler cannot build the library's std::string at compile time (its
// constant evaluation lacks C++20's union rules, as in clang 14), they are
// built when the library loads, still without allocating.
#if __cpp_constexpr >= 202002L && defined(__cpp_lib_constexpr_string)
#define QAV_STATIC_ERROR constinit const
#else
#define QAV_STATIC_ERROR const
#endif

// The initializers are positional: code, message, static_message, is_static. The text goes into
// static_message and the std::string stays empty, so no heap memory is involved.
QAV_STATIC_ERROR qav_driver_error kStaticOk{QAV_DRIVER_OK, {}, "", true};
// The internal error entry must stay last, since staticErrorFor falls back to the final element
// for a status it doesn't find.
QAV_STATIC_ERROR qav_driver_error kStaticErrors[] = {
    {QAV_DRIVER_INVALID_ARGUMENT, {}, "invalid argument", true},
    {QAV_DRIVER_NOT_FOUND, {}, "not found", true},
    {QAV_DRIVER_OPEN_FAILED, {}, "open failed", true},
    {QAV_DRIVER_PARSE_ERROR, {}, "parse error", true},
    {QAV_DRIVER_EXECUTION_ERROR, {}, "execution error", true},
    {QAV_DRIVER_TRANSACTION_ERROR, {}, "transaction error", true},
    {QAV_DRIVER_READ_ONLY_VIOLATION, {}, "read-only violation", true},
    {QAV_DRIVER_TYPE_MISMATCH, {}, "type mismatch", true},
    {QAV_DRIVER_OUT_OF_RANGE, {}, "out of range", true},
    {QAV_DRIVER_IO_ERROR, {}, "I/O error", true},
    {QAV_DRIVER_OUT_OF_MEMORY, {}, "out of memory", true},
    {QAV_DRIVER_INTERNAL_ERROR, {}, "internal error", true},
};

#undef QAV_STATIC_ERROR

// Searched for as a substring of error texts, so it has to match the engine's wording exactly,
// including case.
constexpr const char* kReadOnlyViolation = "Read-only transaction cannot execute write queries";

}  // namespace

namespace qav::driver {

void clearError(qav_driver_error_t** error_out) noexcept {
    if (error_out) *error_out = nullptr;
}

// ROW and DONE are outcomes of success, so they share the OK object. A status found in neither
// place gets the internal error object, so the result is never null.
const qav_driver_error_t* staticErrorFor(qav_driver_status_t status) noexcept {
    if (status == QAV_DRIVER_OK || status == QAV_DRIVER_ROW || status == QAV_DRIVER_DONE) return &kStaticOk;
    for (const auto& e : kStaticErrors) {
        if (e.code == status) return &e;
    }
    return &kStaticErrors[std::size(kStaticErrors) - 1];
}

void setStaticError(qav_driver_error_t** error_out, qav_driver_status_t status) noexcept {
    // The static objects are never written: qav_driver_error_free leaves
    // them alone, so handing them out without const is safe.
    if (error_out) *error_out = const_cast<qav_driver_error_t*>(staticErrorFor(status));
}

// Hands the given status back whatever happens to the error object, so callers can write "return
// setError(...)". Without an error_out nothing is allocated.
qav_driver_status_t setError(qav_driver_error_t** error_out, qav_driver_status_t status,
                             const char* message) noexcept {
    if (!error_out) return status;
    try {
        auto* error = new qav_driver_error;
        try {
            error->code = status;
            if (message) error->message = message;
        } catch (...) {
            // Copying the text can run out of memory after the object was made; it is deleted here
            // before the outer handler switches to the static object.
            delete error;
            throw;
        }
        *error_out = error;
    } catch (...) {
        setStaticError(error_out, status);
    }
    return status;
}

// Needs no inner handler, unlike the overload above: once the object exists, moving the string
// into it cannot throw.
qav_driver_status_t setError(qav_driver_error_t** error_out, qav_driver_status_t status,
                             std::string&& message) noexcept {
    if (!error_out) return status;
    try {
        auto* error = new qav_driver_error;
        error->code = status;
        error->message = std::move(message);
        *error_out = error;
    } catch (...) {
        setStaticError(error_out, status);
    }
    return status;
}

qav_driver_status_t internalError(qav_driver_error_t** error_out, const char* message) noexcept {
    return setError(error_out, QAV_DRIVER_INTERNAL_ERROR, message);
}

qav_driver_status_t catchFamilyException(qav_driver_error_t** error_out,
                                         qav_driver_status_t familyCode) noexcept {
    try {
        // Rethrows the exception the caller is handling, so this must be called from inside a
        // catch block; with no current exception the program terminates.
        throw;
    } catch (const std::bad_alloc&) {
        // Must stand before std::exception, its base class, which would otherwise catch it and
        // report the family code.
        return setError(error_out, QAV_DRIVER_OUT_OF_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return setError(error_out, familyCode, e.what());
    } catch (...) {
        return internalError(error_out, "unknown error");
    }
}

qav_driver_status_t catchAbiException(qav_driver_error_t** error_out) noexcept {
    return catchFamilyException(error_out, QAV_DRIVER_INTERNAL_ERROR);
}

qav_driver_status_t catchTransactionException(qav_driver_error_t** error_out) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return setError(error_out, QAV_DRIVER_OUT_OF_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return setError(error_out, transactionExceptionStatus(e), e.what());
    } catch (...) {
        return internalError(error_out, "unknown error");
    }
}

qav_driver_status_t catchContainerException(qav_driver_error_t** error_out) noexcept {
    try {
        throw;
    } catch (const std::invalid_argument& e) {
        return setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, e.what());
    } catch (const std::domain_error& e) {
        return setError(error_out, QAV_DRIVER_TYPE_MISMATCH, e.what());
    } catch (...) {
        // The exception is still the current one here, so catchAbiException can rethrow it once
        // more and sort the remaining types.
        return catchAbiException(error_out);
    }
}

qav_driver_status_t resultErrorStatus(const std::string& errorText) noexcept {
    // Tested first because this text also contains "transaction" and would otherwise be reported
    // as a transaction error.
    if (errorText.find(kReadOnlyViolation) != std::string::npos) return QAV_DRIVER_READ_ONLY_VIOLATION;
    // The search is case-sensitive, hence two spellings. "Another transaction is active: ..."
    // fails this test and matches the next one.
    if (errorText.find("Transaction") != std::string::npos) return QAV_DRIVER_TRANSACTION_ERROR;
    if (errorText.find("transaction") != std::string::npos) return QAV_DRIVER_TRANSACTION_ERROR;
    return QAV_DRIVER_EXECUTION_ERROR;
}

qav_driver_status_t transactionExceptionStatus(const std::exception& e) noexcept {
    const char* text = e.what();
    if (text && std::string_view(text).find(kReadOnlyViolation) != std::string_view::npos) {
        return QAV_DRIVER_READ_ONLY_VIOLATION;
    }
    // Text that isn't recognised counts as a transaction error here, while resultErrorStatus falls
    // back to an execution error.
    return QAV_DRIVER_TRANSACTION_ERROR;
}

}  // namespace qav::driver

extern "C" {

uint32_t qav_driver_abi_version_major(void) { return 1; }
uint32_t qav_driver_abi_version_minor(void) { return 0; }
uint32_t qav_driver_abi_version_patch(void) { return 0; }
const char* qav_driver_runtime_version(void) { return graph::kRuntimeVersion; }

qav_driver_status_t qav_driver_error_code(const qav_driver_error_t* error) {
    return error ? error->code : QAV_DRIVER_OK;
}

// For a heap object the pointer leads into its own string and is valid until that error is freed.
// A null error gives an empty string, never null.
const char* qav_driver_error_message(const qav_driver_error_t* error) {
    if (!error) return "";
    return error->static_message ? error->static_message : error->message.c_str();
}

void qav_driver_error_free(qav_driver_error_t* error) {
    if (!error || error->is_static) return;
    delete error;
}

}  // extern "C"
