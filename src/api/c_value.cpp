/*
 * Builds values for C callers and copies values inside the driver. A create function allocates a
 * handle that the caller later passes to qav_driver_value_free; the append and set functions then
 * change the list or map object inside such a handle in place. Containers store their own copies,
 * so a handle that was put into a list or map can be changed or freed afterwards without affecting
 * it. Wrong arguments are either reported directly or thrown by requireList and requireMap and
 * turned into a status by the guard around them.
 */
#include <stdexcept>

#include "api/c_abi_error.hpp"
#include "api/c_handles.hpp"
#include "api/c_value_access.hpp"

namespace qav::driver {

// The lambda is compiled once per alternative. The copy may throw, but no new Value exists at that
// point; it is then moved in. A list, map, node or edge is held through a shared_ptr, so the
// result points at the same object as the source.
qav::Value copyValue(const qav::Value& value) {
    return std::visit(
        [](const auto& alternative) -> qav::Value {
            auto copy = alternative;
            return qav::Value{std::move(copy)};
        },
        value);
}

// Makes new list and map objects at every nesting level, so that a later append to the source does
// not show in the copy. It recurses once per level, which ends because the containers built here
// take in copies and so cannot come to contain themselves.
qav::Value deepCopyValue(const qav::Value& source) {
    if (const auto* list = std::get_if<std::shared_ptr<qav::ValueList>>(&source)) {
        // A list alternative without an object stays one: the copy keeps its type, and requireList
        // rejects it just as it rejects the source.
        if (!*list) return qav::Value{std::shared_ptr<qav::ValueList>{}};
        auto copy = std::make_shared<qav::ValueList>();
        copy->items.reserve((*list)->items.size());
        for (const auto& item : (*list)->items) copy->items.push_back(deepCopyValue(item));
        return qav::Value{std::move(copy)};
    }
    if (const auto* map = std::get_if<std::shared_ptr<qav::ValueMap>>(&source)) {
        if (!*map) return qav::Value{std::shared_ptr<qav::ValueMap>{}};
        auto copy = std::make_shared<qav::ValueMap>();
        copy->entries.reserve((*map)->entries.size());
        for (const auto& [key, value] : (*map)->entries) copy->entries.emplace(key, deepCopyValue(value));
        return qav::Value{std::move(copy)};
    }
    return copyValue(source);  // scalars and flat vectors by value; nodes and edges shared
}

}  // namespace qav::driver

namespace {

using namespace qav::driver;

// Throws invalid_argument for a null handle and domain_error for a wrong type, so it must be
// called inside a guarded block. The reference points into the list object itself, which is how
// callers change the handle's content.
std::vector<qav::Value>& requireList(qav_driver_value_t* list) {
    if (!list) throw std::invalid_argument("list must not be null");
    auto* held = std::get_if<std::shared_ptr<qav::ValueList>>(&list->value);
    if (!held || !*held) throw std::domain_error("value is not a list");
    return (*held)->items;
}

// The counterpart of requireList for maps, with the same two exception types and the same need for
// a guard.
std::unordered_map<std::string, qav::Value>& requireMap(qav_driver_value_t* map) {
    if (!map) throw std::invalid_argument("map must not be null");
    auto* held = std::get_if<std::shared_ptr<qav::ValueMap>>(&map->value);
    if (!held || !*held) throw std::domain_error("value is not a map");
    return (*held)->entries;
}

// Shared by the create functions. `make` runs inside the guard, so a failed allocation there or in
// `new` becomes a status and leaves *value_out null.
template <class Make>
qav_driver_status_t createValue(qav_driver_value_t** value_out, qav_driver_error_t** error_out, Make&& make) {
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    *value_out = nullptr;
    return guarded(error_out, [&] {
        *value_out = new qav_driver_value{make()};
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

// The element is built by the caller before the list is touched, so a
// failure leaves the list as it was.
qav_driver_status_t appendToList(qav_driver_value_t* list, qav::Value element, qav_driver_error_t** error_out) {
    clearError(error_out);
    return guarded(error_out, [&] {
        requireList(list).push_back(std::move(element));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

// An existing entry under the same key is replaced: setting "a" to 1 and then to 2 leaves one
// entry, 2. The key is checked before the map, so when both are null the error is about the key.
qav_driver_status_t setInMap(qav_driver_value_t* map, const char* key, qav::Value element,
                             qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!key) return nullArgument(error_out, "key must not be null");
    return guarded(error_out, [&] {
        auto& entries = requireMap(map);
        // Built before the entries are touched, so that running out of memory here leaves the map
        // as it was.
        std::string name(key);
        entries.insert_or_assign(std::move(name), std::move(element));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

}  // namespace

extern "C" {

qav_driver_status_t qav_driver_value_null_create(qav_driver_value_t** value_out, qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [] { return qav::Value{}; });
}

qav_driver_status_t qav_driver_value_bool_create(bool value, qav_driver_value_t** value_out,
                                                 qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [&] { return qav::Value{value}; });
}

qav_driver_status_t qav_driver_value_int64_create(int64_t value, qav_driver_value_t** value_out,
                                                  qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [&] { return qav::Value{value}; });
}

qav_driver_status_t qav_driver_value_double_create(double value, qav_driver_value_t** value_out,
                                                   qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [&] { return qav::Value{value}; });
}

qav_driver_status_t qav_driver_value_string_create(const char* value, qav_driver_value_t** value_out,
                                                   qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    *value_out = nullptr;
    // Checked here because std::string cannot be built from a null pointer. The out-pointer is
    // handled first, although createValue does so again, so that it is null on this failure too.
    if (!value) return nullArgument(error_out, "value must not be null");
    return createValue(value_out, error_out, [&] { return qav::Value{std::string(value)}; });
}

qav_driver_status_t qav_driver_value_list_create(qav_driver_value_t** value_out, qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [] { return qav::Value{std::make_shared<qav::ValueList>()}; });
}

qav_driver_status_t qav_driver_value_map_create(qav_driver_value_t** value_out, qav_driver_error_t** error_out) {
    return createValue(value_out, error_out, [] { return qav::Value{std::make_shared<qav::ValueMap>()}; });
}

qav_driver_status_t qav_driver_value_list_append_null(qav_driver_value_t* list, qav_driver_error_t** error_out) {
    return appendToList(list, qav::Value{}, error_out);
}

qav_driver_status_t qav_driver_value_list_append_bool(qav_driver_value_t* list, bool value,
                                                      qav_driver_error_t** error_out) {
    return appendToList(list, qav::Value{value}, error_out);
}

qav_driver_status_t qav_driver_value_list_append_int64(qav_driver_value_t* list, int64_t value,
                                                       qav_driver_error_t** error_out) {
    return appendToList(list, qav::Value{value}, error_out);
}

qav_driver_status_t qav_driver_value_list_append_double(qav_driver_value_t* list, double value,
                                                        qav_driver_error_t** error_out) {
    return appendToList(list, qav::Value{value}, error_out);
}

// Does not go through appendToList, since building the string can throw and has to happen inside
// the guard.
qav_driver_status_t qav_driver_value_list_append_string(qav_driver_value_t* list, const char* value,
                                                        qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value) return nullArgument(error_out, "value must not be null");
    return guarded(error_out, [&] {
        auto& items = requireList(list);
        // The type check comes first, so a wrong handle fails before the text is copied; the
        // append comes last, so a failed copy leaves the list unchanged.
        qav::Value element{std::string(value)};
        items.push_back(std::move(element));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

qav_driver_status_t qav_driver_value_list_append_value(qav_driver_value_t* list, const qav_driver_value_t* value,
                                                       qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!value) return nullArgument(error_out, "value must not be null");
    return guarded(error_out, [&] {
        // This reference stays valid during the copy even when value and list are the same handle,
        // because copying only reads the source. For example, [1, 2] appended to itself becomes
        // [1, 2, [1, 2]].
        auto& items = requireList(list);
        // Copied before the append: a list appended to itself gets a copy of
        // its earlier elements, never itself.
        qav::Value copy = deepCopyValue(value->value);
        items.push_back(std::move(copy));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

qav_driver_status_t qav_driver_value_map_set_null(qav_driver_value_t* map, const char* key,
                                                  qav_driver_error_t** error_out) {
    return setInMap(map, key, qav::Value{}, error_out);
}

qav_driver_status_t qav_driver_value_map_set_bool(qav_driver_value_t* map, const char* key, bool value,
                                                  qav_driver_error_t** error_out) {
    return setInMap(map, key, qav::Value{value}, error_out);
}

qav_driver_status_t qav_driver_value_map_set_int64(qav_driver_value_t* map, const char* key, int64_t value,
                                                   qav_driver_error_t** error_out) {
    return setInMap(map, key, qav::Value{value}, error_out);
}

qav_driver_status_t qav_driver_value_map_set_double(qav_driver_value_t* map, const char* key, double value,
                                                    qav_driver_error_t** error_out) {
    return setInMap(map, key, qav::Value{value}, error_out);
}

// Written out for the same reason as the string append: the text is copied inside the guard. The
// map itself is checked last, after both pointers.
qav_driver_status_t qav_driver_value_map_set_string(qav_driver_value_t* map, const char* key, const char* value,
                                                    qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!key) return nullArgument(error_out, "key must not be null");
    if (!value) return nullArgument(error_out, "value must not be null");
    return guarded(error_out, [&] {
        auto& entries = requireMap(map);
        qav::Value element{std::string(value)};
        entries.insert_or_assign(std::string(key), std::move(element));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

qav_driver_status_t qav_driver_value_map_set_value(qav_driver_value_t* map, const char* key,
                                                   const qav_driver_value_t* value, qav_driver_error_t** error_out) {
    clearError(error_out);
    if (!key) return nullArgument(error_out, "key must not be null");
    if (!value) return nullArgument(error_out, "value must not be null");
    return guarded(error_out, [&] {
        // Copied before the insert so that a map can be set into itself: {a: 1} set under "b"
        // becomes {a: 1, b: {a: 1}}, with no cycle of shared pointers that would keep the object
        // alive.
        qav::Value copy = deepCopyValue(value->value);
        auto& entries = requireMap(map);
        entries.insert_or_assign(std::string(key), std::move(copy));
        return QAV_DRIVER_OK;
    }, catchContainerException);
}

// A null value is accepted, as delete ignores it. Lists and maps inside go when their last shared
// owner does.
void qav_driver_value_free(qav_driver_value_t* value, qav_driver_error_t** error_out) {
    clearError(error_out);
    delete value;
}

}  // extern "C"
