/*
 * Builds the named parameter sets that C callers pass along with statements and as properties of
 * new nodes and edges. A setter first runs checkSetter, then any checks of its own value, and
 * finally stores a copy, so the caller's buffers aren't needed after the call. Setting a key again
 * replaces its value, whatever type it had. The set belongs to the caller from create to free, and
 * other calls read it through paramsMapOrEmpty.
 */
#include "api/c_abi_error.hpp"
#include "api/c_handles.hpp"

namespace qav::driver {

// Returns a reference without copying. For a real set it is good only as long as that set lives;
// the empty map is built once, on first use, and shared by later calls.
const qav::Params& paramsMapOrEmpty(const qav_driver_params_t* params) {
    static const qav::Params empty;
    return params ? params->values : empty;
}

// Returning by value copies the map, so the result doesn't depend on the set being kept.
qav::Params paramsToMap(const qav_driver_params_t* params) { return paramsMapOrEmpty(params); }

}  // namespace qav::driver

namespace {

using namespace qav::driver;

// Every setter builds its value first and stores it last, so a failure
// (even running out of memory) leaves the set as it was.
template <class Make>
qav_driver_status_t setParam(qav_driver_params_t* params, const char* key, qav_driver_error_t** error_out,
                             Make&& make) {
    // An exception while building or storing counts as an invalid argument, except for running out
    // of memory, which keeps its own status.
    return guardedFamily(error_out, QAV_DRIVER_INVALID_ARGUMENT, [&] {
        qav::Value value = make();
        std::string name(key);
        // Setting "x" to 1 and then to "a" leaves one entry, "x" with "a".
        params->values.insert_or_assign(std::move(name), std::move(value));
        return QAV_DRIVER_OK;
    });
}

// Clears the error slot on behalf of the setters, so it must be their first step. Only a null key
// is refused; an empty one passes.
qav_driver_status_t checkSetter(qav_driver_params_t* params, const char* key, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!params) return nullArgument(error_out, "params must not be null");
    if (!key) return nullArgument(error_out, "key must not be null");
    return QAV_DRIVER_OK;
}

}  // namespace

extern "C" {

qav_driver_status_t qav_driver_params_create(qav_driver_params_t** params_out, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!params_out) return nullArgument(error_out, "params_out must not be null");
    *params_out = nullptr;
    return guardedFamily(error_out, QAV_DRIVER_INTERNAL_ERROR, [&] {
        *params_out = new qav_driver_params;
        return QAV_DRIVER_OK;
    });
}

// Freeing null does nothing. There is no status to return, so error_out is merely cleared.
void qav_driver_params_free(qav_driver_params_t* params, qav_driver_error_t** error_out) {
    clearError(error_out);
    delete params;
}

// Stores an entry holding an empty Value; the key is not removed from the set.
qav_driver_status_t qav_driver_params_set_null(qav_driver_params_t* params, const char* key,
                                               qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    return setParam(params, key, error_out, [] { return qav::Value{}; });
}

qav_driver_status_t qav_driver_params_set_bool(qav_driver_params_t* params, const char* key, bool value,
                                               qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    return setParam(params, key, error_out, [&] { return qav::Value{value}; });
}

qav_driver_status_t qav_driver_params_set_int64(qav_driver_params_t* params, const char* key, int64_t value,
                                                qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    return setParam(params, key, error_out, [&] { return qav::Value{value}; });
}

qav_driver_status_t qav_driver_params_set_double(qav_driver_params_t* params, const char* key, double value,
                                                 qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    return setParam(params, key, error_out, [&] { return qav::Value{value}; });
}

// Reads up to the terminating zero, so bytes after an embedded zero are not stored.
qav_driver_status_t qav_driver_params_set_string(qav_driver_params_t* params, const char* key, const char* value,
                                                 qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    if (!value) return nullArgument(error_out, "value must not be null");
    return setParam(params, key, error_out, [&] { return qav::Value{std::string(value)}; });
}

qav_driver_status_t qav_driver_params_set_string_list(qav_driver_params_t* params, const char* key,
                                                      const char* const* values, uint32_t count,
                                                      qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    // A null array is accepted when count is zero and gives an empty list, which is still stored
    // under the key.
    if (!values && count != 0) return nullArgument(error_out, "values must not be null when count is non-zero");
    // The whole array is checked before anything is built. With three strings and a null in the
    // second place, the call fails and an earlier value under this key remains.
    for (uint32_t i = 0; i < count; ++i) {
        if (!values[i]) return nullArgument(error_out, "string list values must not be null");
    }
    return setParam(params, key, error_out, [&] {
        std::vector<std::string> list;
        list.reserve(count);
        for (uint32_t i = 0; i < count; ++i) list.emplace_back(values[i]);
        return qav::Value{std::move(list)};
    });
}

qav_driver_status_t qav_driver_params_set_float_list(qav_driver_params_t* params, const char* key,
                                                     const float* values, uint32_t count,
                                                     qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    if (!values && count != 0) return nullArgument(error_out, "values must not be null when count is non-zero");
    return setParam(params, key, error_out, [&] {
        std::vector<float> list;
        // With a count of zero the pointer isn't used at all, as it may be null then.
        if (count != 0) list.assign(values, values + count);
        return qav::Value{std::move(list)};
    });
}

qav_driver_status_t qav_driver_params_set_value(qav_driver_params_t* params, const char* key,
                                                const qav_driver_value_t* value, qav_driver_error_t** error_out) {
    if (auto status = checkSetter(params, key, error_out)) return status;
    if (!value) return nullArgument(error_out, "value must not be null");
    return guarded(error_out, [&] {
        // Copies nested lists and maps too, so later changes to the caller's value don't reach the
        // set; nodes and edges remain shared. The copy is finished before the map is touched.
        qav::Value copy = deepCopyValue(value->value);
        params->values.insert_or_assign(std::string(key), std::move(copy));
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

}  // extern "C"
