/*
 * Reads typed values out of the current row for C callers: scalars, list elements, and the parts
 * of nodes and edges. Nearly every getter passes through readColumn, which checks the arguments,
 * converts the cell into a local value and gives it to a small reader that checks the type and
 * writes the output. That local value is gone when the getter returns, so any text handed out is
 * first copied into the result with storeString. The view helpers at the top hide the different
 * ways a list or a label can be stored.
 */
#include "api/c_abi_error.hpp"
#include "api/c_result_registry.hpp"
#include "api/c_value_access.hpp"

namespace qav::driver {

// listView sets at most one of the three pointers, so the order of the tests does not matter. A
// view with none set has size 0, the same as an empty list, so size alone does not tell whether
// the value was a list.
size_t ListView::size() const {
    if (floats) return floats->size();
    if (strings) return strings->size();
    return values ? values->size() : 0;
}

// The view borrows from value and copies nothing, so value must outlive it.
ListView listView(const qav::Value& value) {
    ListView view;
    if (const auto* floats = std::get_if<std::vector<float>>(&value)) {
        view.floats = floats;
    } else if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
        view.strings = strings;
    } else if (const auto* list = std::get_if<std::shared_ptr<qav::ValueList>>(&value)) {
        // A null list pointer leaves every member unset, and the element getters then report a
        // type mismatch instead of reading through it.
        if (*list) view.values = &(*list)->items;
    }
    return view;
}

// Null covers both a value of another type and a node pointer that is itself null, so callers need
// a single test. The node stays owned by value.
const qav::Node* nodeOf(const qav::Value& value) {
    const auto* node = std::get_if<std::shared_ptr<qav::Node>>(&value);
    return node ? node->get() : nullptr;
}

// Works like nodeOf, with the same lifetime rule for the edge it returns.
const qav::Edge* edgeOf(const qav::Value& value) {
    const auto* edge = std::get_if<std::shared_ptr<qav::Edge>>(&value);
    return edge ? edge->get() : nullptr;
}

// An empty map gives a pointer to its empty entries, while a null map pointer gives null, so the
// two stay distinct.
const std::unordered_map<std::string, qav::Value>* mapOf(const qav::Value& value) {
    const auto* map = std::get_if<std::shared_ptr<qav::ValueMap>>(&value);
    return map && *map ? &(*map)->entries : nullptr;
}

// The labels list wins when it has entries, and the single label is a fallback. With labels {"A",
// "B"} and label "X" the count is 2; with no labels and label "X" it is 1; with both empty it is
// 0.
uint32_t nodeLabelCount(const qav::Node& node) {
    if (node.labels.empty()) return node.label.empty() ? 0 : 1;
    return static_cast<uint32_t>(node.labels.size());
}

// Must follow the same fallback as nodeLabelCount, so that each position below that count has a
// label and the first one past it gives null.
const std::string* nodeLabelAt(const qav::Node& node, uint32_t position) {
    if (node.labels.empty()) return position == 0 && !node.label.empty() ? &node.label : nullptr;
    return position < node.labels.size() ? &node.labels[position] : nullptr;
}

}  // namespace qav::driver

namespace {

using namespace qav::driver;

// The frame of every column getter: value_out first, then the column, then
// `read` on a fresh conversion of the cell; value_out is written only on
// success.
template <class Out, class Read>
qav_driver_status_t readColumn(qav_driver_result_t* result, uint32_t column_index, Out* value_out,
                               qav_driver_error_t** error_out, Read&& read) {
    clearError(error_out);
    // Tested ahead of the column, so a call with both wrong reports the null pointer.
    if (!value_out) return nullArgument(error_out, "value_out must not be null");
    return guarded(error_out, [&] {
        // Has to precede the conversion, since resultValue reads through result without a null
        // check of its own.
        if (auto status = validateColumn(result, column_index, error_out)) return status;
        // Lives until read returns. Readers may point into it while they work but must copy
        // whatever they hand out.
        const qav::Value value = resultValue(result, column_index);
        return read(value);
    }, catchAbiException);
}

qav_driver_status_t listIndexOutOfRange(qav_driver_error_t** error_out) {
    return setError(error_out, QAV_DRIVER_OUT_OF_RANGE, "list index is out of range");
}

// A value list element of type T; other list forms are list mismatches.
template <class T>
qav_driver_status_t readValueListElement(const qav::Value& value, uint32_t list_pos, const char* expected,
                                         T* value_out, qav_driver_error_t** error_out) {
    const ListView list = listView(value);
    // Vectors of floats and of strings leave values unset, so they stop here even though they are
    // lists.
    if (!list.values) return typeMismatch(error_out, "list", value);
    if (list_pos >= list.values->size()) return listIndexOutOfRange(error_out);
    // Once the position is valid, a wrong element type is left to readScalar, which gets the
    // element and not the whole list.
    return readScalar((*list.values)[list_pos], expected, value_out, error_out);
}

qav_driver_status_t notANode(const qav::Value& value, qav_driver_error_t** error_out) {
    return typeMismatch(error_out, "node", value);
}

qav_driver_status_t notAnEdge(const qav::Value& value, qav_driver_error_t** error_out) {
    return typeMismatch(error_out, "edge", value);
}

// Adds the edge check to readColumn, so read gets a real edge and has only to store one field. It
// returns nothing because no failure other than an exception is left at that point.
template <class Out, class Read>
qav_driver_status_t readEdge(qav_driver_result_t* result, uint32_t column_index, Out* value_out,
                             qav_driver_error_t** error_out, Read&& read) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const qav::Edge* edge = edgeOf(value);
        if (!edge) return notAnEdge(value, error_out);
        read(*edge);
        return QAV_DRIVER_OK;
    });
}

}  // namespace

extern "C" {

qav_driver_status_t qav_driver_result_get_bool(qav_driver_result_t* result, uint32_t column_index, bool* value_out,
                                               qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out,
                      [&](const qav::Value& value) { return readScalar(value, "bool", value_out, error_out); });
}

qav_driver_status_t qav_driver_result_get_int64(qav_driver_result_t* result, uint32_t column_index,
                                                int64_t* value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out,
                      [&](const qav::Value& value) { return readScalar(value, "int64", value_out, error_out); });
}

qav_driver_status_t qav_driver_result_get_double(qav_driver_result_t* result, uint32_t column_index,
                                                 double* value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out,
                      [&](const qav::Value& value) { return readScalar(value, "double", value_out, error_out); });
}

// The text is copied into the result, because the converted value is destroyed before the caller
// sees the pointer. The length is not passed on, so a C reader stops at the first zero byte in the
// text.
qav_driver_status_t qav_driver_result_get_string(qav_driver_result_t* result, uint32_t column_index,
                                                 const char** value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return typeMismatch(error_out, "string", value);
        *value_out = storeString(result, *text).c_str();
        return QAV_DRIVER_OK;
    });
}

// Counts all three list forms, including those whose elements a given element getter refuses. An
// empty list succeeds with 0, where a value that is no list is a mismatch.
qav_driver_status_t qav_driver_result_get_list_count(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t* value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const ListView list = listView(value);
        if (!list.isList()) return typeMismatch(error_out, "list", value);
        *value_out = static_cast<uint32_t>(list.size());
        return QAV_DRIVER_OK;
    });
}

// More lenient than the int64 and bool getters: it takes a vector of floats as well as a general
// list, and in the latter it accepts integers too. A vector of strings is a list mismatch.
qav_driver_status_t qav_driver_result_get_list_double(qav_driver_result_t* result, uint32_t column_index,
                                                      uint32_t list_pos, double* value_out,
                                                      qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const ListView list = listView(value);
        if (list.floats) {
            // Positions count from 0, so a list of three accepts 0 to 2.
            if (list_pos >= list.floats->size()) return listIndexOutOfRange(error_out);
            *value_out = static_cast<double>((*list.floats)[list_pos]);
            return QAV_DRIVER_OK;
        }
        if (!list.values) return typeMismatch(error_out, "list", value);
        if (list_pos >= list.values->size()) return listIndexOutOfRange(error_out);
        const qav::Value& element = (*list.values)[list_pos];
        // Integers are widened so that a mixed list such as [1, 2.5] can be read throughout as 1.0
        // and 2.5. Above 2^53 the conversion may round.
        if (const auto* number = std::get_if<int64_t>(&element)) {
            *value_out = static_cast<double>(*number);
            return QAV_DRIVER_OK;
        }
        return readScalar(element, "double", value_out, error_out);
    });
}

// Works on general value lists alone; a vector of floats is refused and not rounded to integers.
qav_driver_status_t qav_driver_result_get_list_int64(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t list_pos, int64_t* value_out,
                                                     qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        return readValueListElement(value, list_pos, "int64", value_out, error_out);
    });
}

// Follows the same path as the int64 getter, so a position past the end is out of range, while a
// vector of floats or strings is a type mismatch.
qav_driver_status_t qav_driver_result_get_list_bool(qav_driver_result_t* result, uint32_t column_index,
                                                    uint32_t list_pos, bool* value_out,
                                                    qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        return readValueListElement(value, list_pos, "bool", value_out, error_out);
    });
}

qav_driver_status_t qav_driver_result_get_list_string(qav_driver_result_t* result, uint32_t column_index,
                                                      uint32_t list_pos, const char** value_out,
                                                      qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const ListView list = listView(value);
        // Ends up pointing into the vector or into one list element, both owned by value, so the
        // text must be stored before this reader returns. Every branch that finds no text returns
        // before the pointer is used.
        const std::string* text = nullptr;
        if (list.strings) {
            if (list_pos >= list.strings->size()) return listIndexOutOfRange(error_out);
            text = &(*list.strings)[list_pos];
        } else if (list.values) {
            if (list_pos >= list.values->size()) return listIndexOutOfRange(error_out);
            const qav::Value& element = (*list.values)[list_pos];
            text = std::get_if<std::string>(&element);
            // Reports the type of the element, not of the list: an integer at this position gives
            // "expected string, got int64".
            if (!text) return typeMismatch(error_out, "string", element);
        } else {
            return typeMismatch(error_out, "list", value);
        }
        *value_out = storeString(result, *text).c_str();
        return QAV_DRIVER_OK;
    });
}

// Lets a caller choose the fitting element getter. With no error argument, a null type may mean a
// null element, a position past the end, a value that is no list, or a failure.
qav_driver_value_type_t qav_driver_result_get_list_value_type(const qav_driver_result_t* result,
                                                              uint32_t column_index, uint32_t list_pos) {
    try {
        if (validateColumn(result, column_index, nullptr) != QAV_DRIVER_OK) return QAV_DRIVER_VALUE_NULL;
        const qav::Value value = resultValue(result, column_index);
        const ListView list = listView(value);
        // Also covers values that are not lists: their size is 0, so every position returns here
        // and the last line can rely on values being set.
        if (list_pos >= list.size()) return QAV_DRIVER_VALUE_NULL;
        // The two vector forms have one element type throughout, so no element needs to be looked
        // at. Floats are reported as double, which is how qav_driver_result_get_list_double
        // returns them.
        if (list.floats) return QAV_DRIVER_VALUE_DOUBLE;
        if (list.strings) return QAV_DRIVER_VALUE_STRING;
        return valueType((*list.values)[list_pos]);
    } catch (...) {
        return QAV_DRIVER_VALUE_NULL;
    }
}

qav_driver_status_t qav_driver_result_get_node_id(qav_driver_result_t* result, uint32_t column_index,
                                                  int64_t* value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const qav::Node* node = nodeOf(value);
        if (!node) return notANode(value, error_out);
        *value_out = node->id;
        return QAV_DRIVER_OK;
    });
}

// Succeeds with 0 for a node without labels; a value that is not a node is a type mismatch
// instead.
qav_driver_status_t qav_driver_result_get_node_label_count(qav_driver_result_t* result, uint32_t column_index,
                                                           uint32_t* value_out, qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const qav::Node* node = nodeOf(value);
        if (!node) return notANode(value, error_out);
        *value_out = nodeLabelCount(*node);
        return QAV_DRIVER_OK;
    });
}

// Valid positions run from 0 to one below the count from qav_driver_result_get_node_label_count.
// For a node with only the single label, position 0 returns it and position 1 is out of range.
qav_driver_status_t qav_driver_result_get_node_label(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t label_pos, const char** value_out,
                                                     qav_driver_error_t** error_out) {
    return readColumn(result, column_index, value_out, error_out, [&](const qav::Value& value) {
        const qav::Node* node = nodeOf(value);
        if (!node) return notANode(value, error_out);
        const std::string* label = nodeLabelAt(*node, label_pos);
        if (!label) return setError(error_out, QAV_DRIVER_OUT_OF_RANGE, "node label index is out of range");
        *value_out = storeString(result, *label).c_str();
        return QAV_DRIVER_OK;
    });
}

// The id is a plain number copied out of the edge, so it stays valid after the row advances,
// unlike the text from the edge type getter.
qav_driver_status_t qav_driver_result_get_edge_id(qav_driver_result_t* result, uint32_t column_index,
                                                  int64_t* value_out, qav_driver_error_t** error_out) {
    return readEdge(result, column_index, value_out, error_out, [&](const qav::Edge& e) { *value_out = e.id; });
}

qav_driver_status_t qav_driver_result_get_edge_source_id(qav_driver_result_t* result, uint32_t column_index,
                                                         int64_t* value_out, qav_driver_error_t** error_out) {
    return readEdge(result, column_index, value_out, error_out, [&](const qav::Edge& e) { *value_out = e.source; });
}

qav_driver_status_t qav_driver_result_get_edge_target_id(qav_driver_result_t* result, uint32_t column_index,
                                                         int64_t* value_out, qav_driver_error_t** error_out) {
    return readEdge(result, column_index, value_out, error_out, [&](const qav::Edge& e) { *value_out = e.target; });
}

// The type text belongs to the edge inside the temporary value, so it is copied into the result
// and lasts no longer than the current row.
qav_driver_status_t qav_driver_result_get_edge_type(qav_driver_result_t* result, uint32_t column_index,
                                                    const char** value_out, qav_driver_error_t** error_out) {
    return readEdge(result, column_index, value_out, error_out,
                    [&](const qav::Edge& e) { *value_out = storeString(result, e.type).c_str(); });
}

}  // extern "C"
