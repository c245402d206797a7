#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/c_handles.hpp"

// Reading helpers shared by the result getters, the value-reference accessors
// and the properties text.

namespace qav::driver {

// A copy of a value that stays sound when memory runs out: the alternative
// is copied on its own and then moved in, because the standard library's
// variant copy can leave a half-made variant that its own unwinding then
// destroys as if it held an alternative.
qav::Value copyValue(const qav::Value& value);

// One of the three list forms of a value, or none of them. A list
// alternative without an object is not a list.
struct ListView {
    const std::vector<float>* floats = nullptr;
    const std::vector<std::string>* strings = nullptr;
    const std::vector<qav::Value>* values = nullptr;

    bool isList() const { return floats || strings || values; }
    size_t size() const;
};
ListView listView(const qav::Value& value);

// Null unless the value holds a node (an edge, a map) object.
const qav::Node* nodeOf(const qav::Value& value);
const qav::Edge* edgeOf(const qav::Value& value);
const std::unordered_map<std::string, qav::Value>* mapOf(const qav::Value& value);

// A node's labels: the labels vector, or the single label when the vector
// is empty and the label is not.
uint32_t nodeLabelCount(const qav::Node& node);
const std::string* nodeLabelAt(const qav::Node& node, uint32_t position);

// A map tagged "__qav_driver_entity" = "node" or "edge" becomes that entity;
// every other value is copied unchanged.
qav::Value decodeEntityTag(const qav::Value& value);

// The property map of a node or edge as one JSON object text.
std::string propertiesToJson(const std::unordered_map<std::string, qav::Value>& properties);

}  // namespace qav::driver
