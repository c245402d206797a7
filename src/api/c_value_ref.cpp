/*
 * Reads values out of a result through value references. An accessor clears the error, checks its
 * out-pointer, resolves the reference to the stored value and then runs a small reading step on
 * it, all but the first two inside a guard that turns exceptions into a status. Scalars are
 * written straight to the caller, strings are first stored in a result handle so that the pointer
 * has an owner, and elements or entries returned as references are copied into the buffer of the
 * source's handle. Node and edge accessors also accept maps that carry an entity tag, which
 * decodeEntityTag turns into real entities.
 */
#include <iterator>

#include "api/c_abi_error.hpp"
#include "api/c_result_registry.hpp"
#include "api/c_value_access.hpp"

namespace qav::driver {

namespace {

// A map is taken for an entity when this key holds the string "node" or "edge", so the spelling
// must match what the producer of such maps writes.
constexpr std::string_view kEntityTagKey = "__qav_driver_entity";

// A missing key and an entry of another type both give 0, so a caller cannot tell them from a
// stored 0. There is no conversion: a double 7.0 under "id" also reads as 0.
int64_t integerEntry(const std::unordered_map<std::string, qav::Value>& entries, const char* key) {
    auto it = entries.find(key);
    if (it == entries.end()) return 0;
    const auto* number = std::get_if<int64_t>(&it->second);
    return number ? *number : 0;
}

bool hasPrefix(const std::string& key, std::string_view prefix) {
    return key.size() >= prefix.size() && std::string_view(key).substr(0, prefix.size()) == prefix;
}

// Fills the properties of a node or edge from the entries whose key starts with "prop:"; the other
// keys are left to the caller.
template <class Entity>
void addTaggedProperties(const std::unordered_map<std::string, qav::Value>& entries, Entity& entity) {
    for (const auto& [key, value] : entries) {
        if (hasPrefix(key, "prop:")) {
            // Decoding calls back into decodeEntityTag, so a property that is itself a tagged map
            // becomes an entity too. A list is copied as it is, and tagged maps inside it stay
            // maps.
            qav::Value decoded = decodeEntityTag(value);
            // 5 is the length of "prop:", so "prop:age" is stored as "age". The number must change
            // together with the prefix.
            entity.properties.insert_or_assign(key.substr(5), std::move(decoded));
        }
    }
}

}  // namespace

// Builds a new entity from a tagged map and leaves the stored map untouched. The result is
// independent of the map's own lifetime, so callers can keep it in a local and read from it. Both
// an untagged map and one with an unknown tag fall through to the plain copy at the end.
qav::Value decodeEntityTag(const qav::Value& value) {
    const auto* entries = mapOf(value);
    if (!entries) return copyValue(value);
    // Stays empty when the key is missing or its value is not a string, and an empty tag matches
    // neither branch. The view points into the map's own string, which outlives it here.
    std::string_view tag;
    if (auto it = entries->find(std::string(kEntityTagKey)); it != entries->end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) tag = *text;
    }
    if (tag == "node") {
        auto node = std::make_shared<qav::Node>();
        node->id = integerEntry(*entries, "id");
        for (const auto& [key, entry] : *entries) {
            // Matches "label" itself as well as longer keys such as "label0", and each one with a
            // string value adds a label. The labels come in the map's iteration order.
            if (!hasPrefix(key, "label")) continue;
            const auto* label = std::get_if<std::string>(&entry);
            if (!label) continue;
            node->labels.push_back(*label);
            // The single label becomes the first one that is not empty: with "" and then "Person"
            // visited, labels holds both and label is "Person".
            if (node->label.empty()) node->label = *label;
        }
        addTaggedProperties(*entries, *node);
        return qav::Value{std::move(node)};
    }
    if (tag == "edge") {
        auto edge = std::make_shared<qav::Edge>();
        edge->id = integerEntry(*entries, "id");
        edge->source = integerEntry(*entries, "source");
        edge->target = integerEntry(*entries, "target");
        if (auto it = entries->find("type"); it != entries->end()) {
            // An entry of another type is ignored, and the edge keeps the type it was constructed
            // with.
            if (const auto* type = std::get_if<std::string>(&it->second)) edge->type = *type;
        }
        addTaggedProperties(*entries, *edge);
        return qav::Value{std::move(edge)};
    }
    return copyValue(value);
}

}  // namespace qav::driver

namespace {

using namespace qav::driver;

// The frame of every accessor: the out-pointer first, then the reference,
// then `read` on the referenced value.
template <class Out, class Read>
qav_driver_status_t readRef(const qav_driver_value_ref_t* ref, Out* value_out, const char* outName,
                            qav_driver_error_t** error_out, Read&& read) {
    // The out-pointer is used here for its null check only; `read` writes through its own capture.
    // When the reference fails to resolve or `read` reports a mismatch before writing, the
    // caller's variable therefore keeps its old content.
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, outName);
    return guarded(error_out, [&] {
        const qav::Value* value = resolveValueRef(ref, error_out);
        // resolveValueRef has already filled in the error, so only the matching status is
        // returned.
        if (!value) return QAV_DRIVER_INVALID_ARGUMENT;
        return read(*value);
    }, catchAbiException);
}

// The same frame for the accessors whose out-parameter is called value_out, which saves them
// repeating the message.
template <class Out, class Read>
qav_driver_status_t readRef(const qav_driver_value_ref_t* ref, Out* value_out, qav_driver_error_t** error_out,
                            Read&& read) {
    return readRef(ref, value_out, "value_out must not be null", error_out, std::forward<Read>(read));
}

// Accessors that hand out a string store it in `result`, or in the
// reference's own handle when `result` is null.
template <class Read>
qav_driver_status_t readRefString(qav_driver_result_t* result, const qav_driver_value_ref_t* ref,
                                  const char** value_out, const char* outName, qav_driver_error_t** error_out,
                                  Read&& read) {
    return readRef(ref, value_out, outName, error_out, [&](const qav::Value& value) {
        // `read` only fills a local text. The string is stored, and *value_out set, after it has
        // succeeded, so a mismatch adds nothing to the handle. The pointer handed out lies in the
        // stored string and must not be used after the storing handle is gone.
        const qav_driver_result_t* store = result;
        if (!store) {
            store = resolveValueRefOwner(ref, error_out);
            if (!store) return QAV_DRIVER_INVALID_ARGUMENT;
        }
        std::string text;
        if (auto status = read(value, text)) return status;
        *value_out = storeString(store, std::move(text)).c_str();
        return QAV_DRIVER_OK;
    });
}

// The string counterpart of readScalar. It copies the text because the caller moves it on into a
// handle, which must not take it from the stored value.
qav_driver_status_t readString(const qav::Value& value, std::string& text, qav_driver_error_t** error_out) {
    const auto* held = std::get_if<std::string>(&value);
    if (!held) return typeMismatch(error_out, "string", value);
    text = *held;
    return QAV_DRIVER_OK;
}

qav_driver_status_t listIndexOutOfRange(qav_driver_error_t** error_out) {
    return setError(error_out, QAV_DRIVER_OUT_OF_RANGE, "list index is out of range");
}

// The element at list_pos of a value list; other list forms are mismatches.
qav_driver_status_t valueListElement(const qav::Value& value, uint32_t list_pos, const qav::Value*& element,
                                     qav_driver_error_t** error_out) {
    // On success `element` points into the stored list and is not a copy, so it is good only while
    // the source value is. Callers that also serve float or string lists must handle those forms
    // before calling this.
    const ListView list = listView(value);
    if (!list.values) return typeMismatch(error_out, "list", value);
    // Positions start at 0: a list of two elements accepts 0 and 1, and 2 is out of range.
    if (list_pos >= list.values->size()) return listIndexOutOfRange(error_out);
    element = &(*list.values)[list_pos];
    return QAV_DRIVER_OK;
}

// Writes the null reference first so that it is what a failure leaves.
template <class Pick>
qav_driver_status_t refToCopy(const qav_driver_value_ref_t* ref, qav_driver_value_ref_t* value_out,
                              qav_driver_error_t** error_out, Pick&& pick) {
    // Because the output is overwritten before `ref` is read, value_out must not point at the same
    // struct as `ref`.
    clearError(error_out);
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    *value_out = nullValueRef();
    return guarded(error_out, [&] {
        const qav::Value* value = resolveValueRef(ref, error_out);
        if (!value) return QAV_DRIVER_INVALID_ARGUMENT;
        // `pick` fills an owned value, so nothing here depends on the source value once the buffer
        // is appended to. If it reports a failure, no slot is used up.
        qav::Value picked;
        if (auto status = pick(*value, picked)) return status;
        // The copy lives in the buffer of the source's own handle, under the
        // same generation: it goes stale together with the source.
        const qav_driver_result_t* owner = resolveValueRefOwner(ref, error_out);
        if (!owner) return QAV_DRIVER_INVALID_ARGUMENT;
        // Each successful call adds one more slot, even for the same element. The scalar and
        // string getters for lists and maps avoid this by reading the element in place.
        const uint64_t slot = appendValueRefBuffer(owner, std::move(picked));
        *value_out = makeValueRef(owner, slot);
        return QAV_DRIVER_OK;
    }, catchAbiException);
}

// Runs inside the reading step, so a bad reference is reported before a null key. On success
// `entry` points into the stored map. A key that is absent gives the not-found status, which keeps
// it apart from a key whose value is null.
qav_driver_status_t lookupMapEntry(const qav::Value& value, const char* key, const qav::Value*& entry,
                                   qav_driver_error_t** error_out) {
    if (!key) return nullArgument(error_out, "key must not be null");
    const auto* entries = mapOf(value);
    if (!entries) return typeMismatch(error_out, "map", value);
    auto it = entries->find(key);
    if (it == entries->end()) return setError(error_out, QAV_DRIVER_NOT_FOUND, "map key was not found");
    entry = &it->second;
    return QAV_DRIVER_OK;
}

// Finds the entry and reads it in one guarded step. The type must match exactly: an int64 entry
// read with T = double is a mismatch and is not converted.
template <class T>
qav_driver_status_t readMapScalar(const qav_driver_value_ref_t* ref, const char* key, const char* expected,
                                  T* value_out, qav_driver_error_t** error_out) {
    return readRef(ref, value_out, error_out, [&](const qav::Value& value) {
        const qav::Value* entry = nullptr;
        if (auto status = lookupMapEntry(value, key, entry, error_out)) return status;
        return readScalar(*entry, expected, value_out, error_out);
    });
}

// Reads elements of value lists only; a float or string list is reported as a mismatch by
// valueListElement, whatever T is.
template <class T>
qav_driver_status_t readListScalar(const qav_driver_value_ref_t* ref, uint32_t list_pos, const char* expected,
                                   T* value_out, qav_driver_error_t** error_out) {
    return readRef(ref, value_out, error_out, [&](const qav::Value& value) {
        const qav::Value* element = nullptr;
        if (auto status = valueListElement(value, list_pos, element, error_out)) return status;
        return readScalar(*element, expected, value_out, error_out);
    });
}

// Node and edge accessors read the decoded value, so a tagged map counts as
// the entity it describes; a mismatch still names the stored type.
template <class Out, class Read>
qav_driver_status_t readRefNode(const qav_driver_value_ref_t* ref, Out* value_out, qav_driver_error_t** error_out,
                                Read&& read) {
    return readRef(ref, value_out, error_out, [&](const qav::Value& value) {
        // Must stay alive until `read` has returned, because the node pointer leads into the
        // object it holds. For a tagged map that object exists nowhere else.
        const qav::Value decoded = decodeEntityTag(value);
        const qav::Node* node = nodeOf(decoded);
        if (!node) return typeMismatch(error_out, "node", value);
        return read(*node);
    });
}

// Differs from readRefNode in that `read` returns nothing: the edge accessors only assign a field,
// so success is reported here.
template <class Out, class Read>
qav_driver_status_t readRefEdge(const qav_driver_value_ref_t* ref, Out* value_out, qav_driver_error_t** error_out,
                                Read&& read) {
    return readRef(ref, value_out, error_out, [&](const qav::Value& value) {
        const qav::Value decoded = decodeEntityTag(value);
        const qav::Edge* edge = edgeOf(decoded);
        if (!edge) return typeMismatch(error_out, "edge", value);
        read(*edge);
        return QAV_DRIVER_OK;
    });
}

}  // namespace

extern "C" {

// Has no way to report an error, so a stale reference, an exception and a stored null all give the
// null type. Callers that need to tell them apart have to use an accessor with an error parameter.
qav_driver_value_type_t qav_driver_value_ref_type(const qav_driver_value_ref_t* value_reference) {
    try {
        const qav::Value* value = resolveValueRef(value_reference, nullptr);
        if (!value) return QAV_DRIVER_VALUE_NULL;
        // Judged after decoding, so a map tagged "node" is reported as a node, in line with what
        // the node accessors accept. The map accessors still read the same value as a map.
        return valueType(decodeEntityTag(*value));
    } catch (...) {
        return QAV_DRIVER_VALUE_NULL;
    }
}

qav_driver_status_t qav_driver_value_ref_get_bool(const qav_driver_value_ref_t* value_reference, bool* value_out,
                                                  qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out,
                   [&](const qav::Value& value) { return readScalar(value, "bool", value_out, error_out); });
}

// Only a stored int64 is accepted; a bool or a double is a mismatch.
qav_driver_status_t qav_driver_value_ref_get_int64(const qav_driver_value_ref_t* value_reference, int64_t* value_out,
                                                   qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out,
                   [&](const qav::Value& value) { return readScalar(value, "int64", value_out, error_out); });
}

qav_driver_status_t qav_driver_value_ref_get_double(const qav_driver_value_ref_t* value_reference, double* value_out,
                                                    qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out,
                   [&](const qav::Value& value) { return readScalar(value, "double", value_out, error_out); });
}

// `result` may be null, in which case the text is kept by the handle the reference belongs to.
qav_driver_status_t qav_driver_value_ref_get_string(qav_driver_result_t* result,
                                                    const qav_driver_value_ref_t* value_reference,
                                                    const char** value_out, qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, value_out, "value_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             return readString(value, text, error_out);
                         });
}

// Counts all three list forms, while a list alternative without an object is a mismatch and not an
// empty list.
qav_driver_status_t qav_driver_value_ref_list_count(const qav_driver_value_ref_t* value_reference,
                                                    uint32_t* value_out, qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out, [&](const qav::Value& value) {
        const ListView list = listView(value);
        if (!list.isList()) return typeMismatch(error_out, "list", value);
        *value_out = static_cast<uint32_t>(list.size());
        return QAV_DRIVER_OK;
    });
}

qav_driver_status_t qav_driver_value_ref_list_get(const qav_driver_value_ref_t* value_reference, uint32_t list_pos,
                                                  qav_driver_value_ref_t* value_out, qav_driver_error_t** error_out) {
    // One range check serves all forms, since size() belongs to whichever one is set. The element
    // is copied, so the new reference does not depend on the list, but a nested list or map is
    // shared with the original and not duplicated.
    return refToCopy(value_reference, value_out, error_out, [&](const qav::Value& value, qav::Value& picked) {
        const ListView list = listView(value);
        if (!list.isList()) return typeMismatch(error_out, "list", value);
        if (list_pos >= list.size()) return listIndexOutOfRange(error_out);
        if (list.floats) {
            // Floats are widened so that the element reads as a double. The value is the float's
            // own: 0.1f becomes about 0.100000001, not 0.1.
            picked = static_cast<double>((*list.floats)[list_pos]);
        } else if (list.strings) {
            // Copied into a local first and then moved, so that an allocation failure happens
            // before the variant is changed, as in copyValue.
            std::string copy = (*list.strings)[list_pos];
            picked = std::move(copy);
        } else {
            // Reached when neither of the other two forms is set; isList() above guarantees that
            // `values` is not null here.
            picked = copyValue((*list.values)[list_pos]);
        }
        return QAV_DRIVER_OK;
    });
}

// A float or string list has no bool elements and ends as a mismatch on the list itself, before
// the position is looked at.
qav_driver_status_t qav_driver_value_ref_list_get_bool(const qav_driver_value_ref_t* value_reference,
                                                       uint32_t list_pos, bool* value_out,
                                                       qav_driver_error_t** error_out) {
    return readListScalar(value_reference, list_pos, "bool", value_out, error_out);
}

qav_driver_status_t qav_driver_value_ref_list_get_int64(const qav_driver_value_ref_t* value_reference,
                                                        uint32_t list_pos, int64_t* value_out,
                                                        qav_driver_error_t** error_out) {
    return readListScalar(value_reference, list_pos, "int64", value_out, error_out);
}

qav_driver_status_t qav_driver_value_ref_list_get_double(const qav_driver_value_ref_t* value_reference,
                                                         uint32_t list_pos, double* value_out,
                                                         qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out, [&](const qav::Value& value) {
        const ListView list = listView(value);
        // Float lists are served here because valueListElement rejects them. In a value list the
        // element must be a double already; an int64 is a mismatch.
        if (list.floats) {
            if (list_pos >= list.floats->size()) return listIndexOutOfRange(error_out);
            *value_out = static_cast<double>((*list.floats)[list_pos]);
            return QAV_DRIVER_OK;
        }
        const qav::Value* element = nullptr;
        if (auto status = valueListElement(value, list_pos, element, error_out)) return status;
        return readScalar(*element, "double", value_out, error_out);
    });
}

qav_driver_status_t qav_driver_value_ref_list_get_string(qav_driver_result_t* result,
                                                         const qav_driver_value_ref_t* value_reference,
                                                         uint32_t list_pos, const char** value_out,
                                                         qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, value_out, "value_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             const ListView list = listView(value);
                             // String lists hold bare strings without a Value around them, so they
                             // are read directly. Any other form goes on to valueListElement,
                             // which also rejects float lists.
                             if (list.strings) {
                                 if (list_pos >= list.strings->size()) return listIndexOutOfRange(error_out);
                                 text = (*list.strings)[list_pos];
                                 return QAV_DRIVER_OK;
                             }
                             const qav::Value* element = nullptr;
                             if (auto status = valueListElement(value, list_pos, element, error_out)) return status;
                             return readString(*element, text, error_out);
                         });
}

// Works on the stored map without decoding, so for a tagged map the tag and the "prop:" entries
// are counted as well.
qav_driver_status_t qav_driver_value_ref_map_count(const qav_driver_value_ref_t* value_reference,
                                                   uint32_t* value_out, qav_driver_error_t** error_out) {
    return readRef(value_reference, value_out, error_out, [&](const qav::Value& value) {
        const auto* entries = mapOf(value);
        if (!entries) return typeMismatch(error_out, "map", value);
        *value_out = static_cast<uint32_t>(entries->size());
        return QAV_DRIVER_OK;
    });
}

// Lets a caller list the keys by running key_index from 0 to the count minus 1. The order is that
// of the unordered map: it is not sorted, and it holds only while the map is unchanged.
qav_driver_status_t qav_driver_value_ref_map_key(qav_driver_result_t* result,
                                                 const qav_driver_value_ref_t* value_reference, uint32_t key_index,
                                                 const char** key_out, qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, key_out, "key_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             const auto* entries = mapOf(value);
                             if (!entries) return typeMismatch(error_out, "map", value);
                             // Must come before std::next, as stepping an iterator past the end is
                             // undefined.
                             if (key_index >= entries->size()) {
                                 return setError(error_out, QAV_DRIVER_OUT_OF_RANGE, "map key index is out of range");
                             }
                             // The iterator walks from the start on each call, so reading all keys
                             // costs a quadratic number of steps: 0 + 1 + 2 + 3 = 6 for four keys.
                             text = std::next(entries->begin(), key_index)->first;
                             return QAV_DRIVER_OK;
                         });
}

qav_driver_status_t qav_driver_value_ref_map_get(const qav_driver_value_ref_t* value_reference, const char* key,
                                                 qav_driver_value_ref_t* value_out, qav_driver_error_t** error_out) {
    return refToCopy(value_reference, value_out, error_out, [&](const qav::Value& value, qav::Value& picked) {
        const qav::Value* entry = nullptr;
        if (auto status = lookupMapEntry(value, key, entry, error_out)) return status;
        // Copied without decoding: a tagged map stays a map in the buffer, and the node and edge
        // accessors decode it when they are called on the new reference.
        picked = copyValue(*entry);
        return QAV_DRIVER_OK;
    });
}

// Reads the entry in place and adds nothing to the handle's buffer, unlike map_get followed by a
// scalar getter.
qav_driver_status_t qav_driver_value_ref_map_get_bool(const qav_driver_value_ref_t* value_reference, const char* key,
                                                      bool* value_out, qav_driver_error_t** error_out) {
    return readMapScalar(value_reference, key, "bool", value_out, error_out);
}

qav_driver_status_t qav_driver_value_ref_map_get_int64(const qav_driver_value_ref_t* value_reference,
                                                       const char* key, int64_t* value_out,
                                                       qav_driver_error_t** error_out) {
    return readMapScalar(value_reference, key, "int64", value_out, error_out);
}

qav_driver_status_t qav_driver_value_ref_map_get_double(const qav_driver_value_ref_t* value_reference,
                                                        const char* key, double* value_out,
                                                        qav_driver_error_t** error_out) {
    return readMapScalar(value_reference, key, "double", value_out, error_out);
}

// The entry must hold a string, as numbers are not formatted as text. A missing key and a mismatch
// both leave *value_out untouched.
qav_driver_status_t qav_driver_value_ref_map_get_string(qav_driver_result_t* result,
                                                        const qav_driver_value_ref_t* value_reference,
                                                        const char* key, const char** value_out,
                                                        qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, value_out, "value_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             const qav::Value* entry = nullptr;
                             if (auto status = lookupMapEntry(value, key, entry, error_out)) return status;
                             return readString(*entry, text, error_out);
                         });
}

// For a tagged map without an integer "id" this succeeds with 0.
qav_driver_status_t qav_driver_value_ref_get_node_id(const qav_driver_value_ref_t* value_reference,
                                                     int64_t* value_out, qav_driver_error_t** error_out) {
    return readRefNode(value_reference, value_out, error_out, [&](const qav::Node& node) {
        *value_out = node.id;
        return QAV_DRIVER_OK;
    });
}

// Valid positions for get_node_label run from 0 to this count minus 1.
qav_driver_status_t qav_driver_value_ref_get_node_label_count(const qav_driver_value_ref_t* value_reference,
                                                              uint32_t* value_out, qav_driver_error_t** error_out) {
    return readRefNode(value_reference, value_out, error_out, [&](const qav::Node& node) {
        *value_out = nodeLabelCount(node);
        return QAV_DRIVER_OK;
    });
}

// Decodes on its own and does not use readRefNode, because the label has to pass through the
// string store of readRefString.
qav_driver_status_t qav_driver_value_ref_get_node_label(qav_driver_result_t* result,
                                                        const qav_driver_value_ref_t* value_reference,
                                                        uint32_t label_pos, const char** value_out,
                                                        qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, value_out, "value_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             const qav::Value decoded = decodeEntityTag(value);
                             const qav::Node* node = nodeOf(decoded);
                             if (!node) return typeMismatch(error_out, "node", value);
                             const std::string* found = nodeLabelAt(*node, label_pos);
                             if (!found) {
                                 return setError(error_out, QAV_DRIVER_OUT_OF_RANGE,
                                                 "node label index is out of range");
                             }
                             // Copied while `decoded` is still in scope, since the label may
                             // belong to a node that exists only for this call.
                             text = *found;
                             return QAV_DRIVER_OK;
                         });
}

// As with nodes, a tagged map is accepted, and a missing or non-integer "id" reads as 0.
qav_driver_status_t qav_driver_value_ref_get_edge_id(const qav_driver_value_ref_t* value_reference,
                                                     int64_t* value_out, qav_driver_error_t** error_out) {
    return readRefEdge(value_reference, value_out, error_out, [&](const qav::Edge& edge) { *value_out = edge.id; });
}

// For a tagged map the number comes from its "source" entry.
qav_driver_status_t qav_driver_value_ref_get_edge_source_id(const qav_driver_value_ref_t* value_reference,
                                                            int64_t* value_out, qav_driver_error_t** error_out) {
    return readRefEdge(value_reference, value_out, error_out,
                       [&](const qav::Edge& edge) { *value_out = edge.source; });
}

// For a tagged map the number comes from its "target" entry.
qav_driver_status_t qav_driver_value_ref_get_edge_target_id(const qav_driver_value_ref_t* value_reference,
                                                            int64_t* value_out, qav_driver_error_t** error_out) {
    return readRefEdge(value_reference, value_out, error_out,
                       [&](const qav::Edge& edge) { *value_out = edge.target; });
}

qav_driver_status_t qav_driver_value_ref_get_edge_type(qav_driver_result_t* result,
                                                       const qav_driver_value_ref_t* value_reference,
                                                       const char** value_out, qav_driver_error_t** error_out) {
    return readRefString(result, value_reference, value_out, "value_out must not be null", error_out,
                         [&](const qav::Value& value, std::string& text) {
                             const qav::Value decoded = decodeEntityTag(value);
                             const qav::Edge* edge = edgeOf(decoded);
                             if (!edge) return typeMismatch(error_out, "edge", value);
                             // Copied for the same reason as a node label: a decoded edge is
                             // destroyed when this step returns.
                             text = edge->type;
                             return QAV_DRIVER_OK;
                         });
}

}  // extern "C"
