#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "api/c_handles.hpp"

// The process-wide registry of live result handles. A value reference names
// a handle by id, the owner token it was drawn with and the row generation;
// resolving checks all three under the registry's mutex before any memory of
// the handle is read, so a reference kept past its row or its handle fails
// with a status instead of reaching freed memory.

namespace qav::driver {

void registerResultHandle(qav_driver_result_t* result);
void unregisterResultHandle(qav_driver_result_t* result) noexcept;

// Null with status 100 set when the reference does not name a live handle
// at its generation.
qav_driver_result_t* resolveValueRefOwner(const qav_driver_value_ref_t* ref, qav_driver_error_t** error_out);
const qav::Value* resolveValueRef(const qav_driver_value_ref_t* ref, qav_driver_error_t** error_out);

qav_driver_value_ref_t makeValueRef(const qav_driver_result_t* result, uint64_t slot) noexcept;
inline qav_driver_value_ref_t nullValueRef() noexcept { return qav_driver_value_ref_t{0, 0, 0, 0}; }
void bumpValueRefGeneration(qav_driver_result_t* result) noexcept;
uint64_t appendValueRefBuffer(const qav_driver_result_t* result, qav::Value value);
const std::string& storeString(const qav_driver_result_t* result, std::string value);

// 100 "result must not be null" or 401 "column index is out of range".
qav_driver_status_t validateColumn(const qav_driver_result_t* result, uint32_t column_index,
                                   qav_driver_error_t** error_out);
// The column's cell in the current row; null when no row is current.
qav::Value resultValue(const qav_driver_result_t* result, uint32_t column_index);

qav_driver_value_type_t valueType(const qav::Value& value) noexcept;
const char* typeName(qav_driver_value_type_t type) noexcept;
// 400 "type mismatch: expected <expected>, got <type of actual>".
qav_driver_status_t typeMismatch(qav_driver_error_t** error_out, const char* expected,
                                 const qav::Value& actual);

// The value's T alternative into *value_out, or the type mismatch above.
template <class T>
qav_driver_status_t readScalar(const qav::Value& value, const char* expected, T* value_out,
                               qav_driver_error_t** error_out) {
    const auto* held = std::get_if<T>(&value);
    if (!held) return typeMismatch(error_out, expected, value);
    *value_out = *held;
    return QAV_DRIVER_OK;
}

}  // namespace qav::driver
