/*
 * Keeps the life cycle of result handles and of the value references given out for them. A
 * reference carries a handle id, an owner token, a generation and a slot; resolving it looks the
 * id up in a mutex-guarded registry, compares token and generation, then indexes the result's
 * value buffer. Each call to qav_driver_result_next empties the buffers and raises the generation,
 * so earlier references are refused from then on. The column helpers and type names used by the
 * getters also live here.
 */
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "api/c_abi_error.hpp"
#include "api/c_result_registry.hpp"

namespace {

// Holds plain pointers and owns none of them; qav_driver_result_free takes the entry out before it
// deletes the result.
std::unordered_map<uint64_t, qav_driver_result_t*> resultHandleRegistry;
std::mutex resultHandleMutex;  // guards resultHandleRegistry
// Starts at 1 because a handle id of 0 marks a result or reference as unregistered.
std::atomic<uint64_t> nextResultHandleId{1};
// Tokens start far from the ids so that an id never passes for a token.
std::atomic<uint64_t> nextResultOwnerToken{0x5DEECE66D2B7E151ULL};

// Never 0: a wrapped counter is drawn again.
uint64_t draw(std::atomic<uint64_t>& counter) noexcept {
    // fetch_add returns the value before the addition, so the first id drawn is 1. After
    // UINT64_MAX the counter stands at 0; that draw is dropped and the next gives 1.
    uint64_t value = counter.fetch_add(1);
    if (value == 0) value = counter.fetch_add(1);
    return value;
}

// A negative count becomes 0, so the index >= count tests refuse every column instead of comparing
// with a huge unsigned number.
uint32_t columnCount(const qav_driver_result_t* result) {
    const int count = result->query_result.getColumnCount();
    return count < 0 ? 0u : static_cast<uint32_t>(count);
}

}  // namespace

namespace qav::driver {

// The identity fields are filled before the entry goes into the map, so a lookup that finds the
// result also finds its token and generation set.
void registerResultHandle(qav_driver_result_t* result) {
    if (!result) return;
    result->handle_id = draw(nextResultHandleId);
    result->owner_token = draw(nextResultOwnerToken);
    result->generation = 1;
    std::lock_guard<std::mutex> lock(resultHandleMutex);
    resultHandleRegistry[result->handle_id] = result;
}

void unregisterResultHandle(qav_driver_result_t* result) noexcept {
    if (!result || result->handle_id == 0) return;
    std::lock_guard<std::mutex> lock(resultHandleMutex);
    auto it = resultHandleRegistry.find(result->handle_id);
    // The pointer is compared as well, so an entry that belongs to another result under the same
    // id is left alone.
    if (it != resultHandleRegistry.end() && it->second == result) resultHandleRegistry.erase(it);
    // With the fields at zero, makeValueRef gives null references and a second unregister returns
    // at once.
    result->handle_id = 0;
    result->owner_token = 0;
    result->generation = 0;
}

// The lock covers the lookup and the comparisons but not the use of the returned pointer, so the
// caller must keep the result from being freed or advanced meanwhile.
qav_driver_result_t* resolveValueRefOwner(const qav_driver_value_ref_t* ref, qav_driver_error_t** error_out) {
    if (!ref || ref->handle_id == 0 || ref->owner_token == 0 || ref->generation == 0) {
        setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, "value reference is invalid");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(resultHandleMutex);
    auto it = resultHandleRegistry.find(ref->handle_id);
    if (it == resultHandleRegistry.end() || it->second == nullptr) {
        setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, "value reference owner is no longer valid");
        return nullptr;
    }
    qav_driver_result_t* owner = it->second;
    // The generation ties a reference to one row: one made at generation 1 fails here once
    // qav_driver_result_next has moved the result to 2.
    if (owner->owner_token != ref->owner_token || owner->generation != ref->generation) {
        setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, "value reference is stale");
        return nullptr;
    }
    return owner;
}

// The pointer leads into the owner's value buffer and is lost when qav_driver_result_next clears
// it.
const qav::Value* resolveValueRef(const qav_driver_value_ref_t* ref, qav_driver_error_t** error_out) {
    const qav_driver_result_t* owner = resolveValueRefOwner(ref, error_out);
    if (!owner) return nullptr;
    if (ref->slot >= owner->value_buffer.size()) {
        setError(error_out, QAV_DRIVER_INVALID_ARGUMENT, "value reference slot is invalid");
        return nullptr;
    }
    return &owner->value_buffer[ref->slot];
}

// A result that was never registered, or is already unregistered, yields the null reference, since
// nothing could resolve it later.
qav_driver_value_ref_t makeValueRef(const qav_driver_result_t* result, uint64_t slot) noexcept {
    if (!result || result->handle_id == 0 || result->owner_token == 0 || result->generation == 0) {
        return nullValueRef();
    }
    return qav_driver_value_ref_t{result->handle_id, result->owner_token, result->generation, slot};
}

// Wraps from UINT64_MAX to 1, skipping 0, which resolveValueRefOwner treats as invalid. The result
// must not be null.
void bumpValueRefGeneration(qav_driver_result_t* result) noexcept {
    result->generation = result->generation == UINT64_MAX ? 1 : result->generation + 1;
}

// Returns the slot of the new value, so the first value after a row change gets slot 0. Takes a
// const result, as storeString does, so that read-only getters can fill the buffers.
uint64_t appendValueRefBuffer(const qav_driver_result_t* result, qav::Value value) {
    result->value_buffer.push_back(std::move(value));
    return result->value_buffer.size() - 1;
}

// Keeps the text with the result so that C callers can hold a plain pointer to it; the text goes
// when the row advances or the result is deleted.
const std::string& storeString(const qav_driver_result_t* result, std::string value) {
    result->strings.push_back(std::move(value));
    return result->strings.back();
}

qav_driver_status_t validateColumn(const qav_driver_result_t* result, uint32_t column_index,
                                   qav_driver_error_t** error_out) {
    if (!result) return nullArgument(error_out, "result must not be null");
    if (column_index >= columnCount(result)) {
        return setError(error_out, QAV_DRIVER_OUT_OF_RANGE, "column index is out of range");
    }
    return QAV_DRIVER_OK;
}

qav::Value resultValue(const qav_driver_result_t* result, uint32_t column_index) {
    // Guards the cast to int below: a larger index would turn negative, so it yields an empty
    // value instead.
    if (column_index > static_cast<uint32_t>(INT32_MAX)) return qav::Value{};
    return qav::detail::getTypedResultValue(result->query_result, static_cast<int>(column_index));
}

// The vectors of floats and of strings and the general value list all count as one list type for C
// callers.
qav_driver_value_type_t valueType(const qav::Value& value) noexcept {
    switch (value.index()) {
        case 1: return QAV_DRIVER_VALUE_BOOL;
        case 2: return QAV_DRIVER_VALUE_INT64;
        case 3: return QAV_DRIVER_VALUE_DOUBLE;
        case 4: return QAV_DRIVER_VALUE_STRING;
        case 5: return QAV_DRIVER_VALUE_NODE;
        case 6: return QAV_DRIVER_VALUE_EDGE;
        case 7:
        case 8:
        case 9: return QAV_DRIVER_VALUE_LIST;
        case 10: return QAV_DRIVER_VALUE_MAP;
        default: return QAV_DRIVER_VALUE_NULL;  // monostate and valueless
    }
}

// There is no default case, so a compiler can warn about an unhandled enumerator; a number outside
// the enum, which C callers can produce, gives "unknown".
const char* typeName(qav_driver_value_type_t type) noexcept {
    switch (type) {
        case QAV_DRIVER_VALUE_NULL: return "null";
        case QAV_DRIVER_VALUE_BOOL: return "bool";
        case QAV_DRIVER_VALUE_INT64: return "int64";
        case QAV_DRIVER_VALUE_DOUBLE: return "double";
        case QAV_DRIVER_VALUE_STRING: return "string";
        case QAV_DRIVER_VALUE_NODE: return "node";
        case QAV_DRIVER_VALUE_EDGE: return "edge";
        case QAV_DRIVER_VALUE_LIST: return "list";
        case QAV_DRIVER_VALUE_MAP: return "map";
    }
    return "unknown";
}

// Asking for a node where the value is an integer gives "type mismatch: expected node, got int64".
qav_driver_status_t typeMismatch(qav_driver_error_t** error_out, const char* expected,
                                 const qav::Value& actual) {
    std::string message = "type mismatch: expected ";
    message += expected;
    message += ", got ";
    message += typeName(valueType(actual));
    return setError(error_out, QAV_DRIVER_TYPE_MISMATCH, std::move(message));
}

}  // namespace qav::driver

using namespace qav::driver;

extern "C" {

qav_driver_status_t qav_driver_result_next(qav_driver_result_t* result, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!result) return nullArgument(error_out, "result must not be null");
    // Everything handed out for the row before goes now, whether or not a
    // row follows; the new generation makes its references stale.
    result->strings.clear();
    result->value_buffer.clear();
    // Done even if fetching the next row then fails, so references cannot reach the cleared
    // buffer.
    bumpValueRefGeneration(result);
    return guardedFamily(error_out, QAV_DRIVER_EXECUTION_ERROR, [&] {
        if (!result->query_result.hasNext()) return QAV_DRIVER_DONE;
        result->query_result.next();
        return QAV_DRIVER_ROW;
    });
}

void qav_driver_result_free(qav_driver_result_t* result) {
    if (!result) return;
    // Goes first so that the registry no longer leads to the result when its memory is released.
    unregisterResultHandle(result);
    delete result;
}

// Has no error argument, so a null result and an exception both read as 0 columns.
uint32_t qav_driver_result_column_count(const qav_driver_result_t* result) {
    if (!result) return 0;
    try {
        return columnCount(result);
    } catch (...) {
        return 0;
    }
}

// Null means a null result or a column out of range, and an empty string means that reading the
// name threw. The name is stored with the row's strings, so it must be fetched again after
// qav_driver_result_next.
const char* qav_driver_result_column_name(const qav_driver_result_t* result, uint32_t column_index) {
    if (!result) return nullptr;
    try {
        if (column_index >= columnCount(result)) return nullptr;
        return storeString(result, result->query_result.getColumnName(static_cast<int>(column_index))).c_str();
    } catch (...) {
        return "";
    }
}

// A null type is ambiguous: it stands for a null cell, a null result, a bad column or a failed
// conversion.
qav_driver_value_type_t qav_driver_result_value_type(const qav_driver_result_t* result, uint32_t column_index) {
    if (!result) return QAV_DRIVER_VALUE_NULL;
    try {
        if (column_index >= columnCount(result)) return QAV_DRIVER_VALUE_NULL;
        return valueType(resultValue(result, column_index));
    } catch (...) {
        return QAV_DRIVER_VALUE_NULL;
    }
}

qav_driver_status_t qav_driver_result_get_value(qav_driver_result_t* result, uint32_t column_index,
                                                qav_driver_value_ref_t* value_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    *value_out = nullValueRef();
    return guarded(error_out, [&] {
        if (auto status = validateColumn(result, column_index, error_out)) return status;
        // Every call converts the cell again and takes a new slot, so two calls for one column
        // give two different references. The column is checked first, so a refused call adds
        // nothing to the buffer.
        const uint64_t slot = appendValueRefBuffer(result, resultValue(result, column_index));
        *value_out = makeValueRef(result, slot);
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

}  // extern "C"
