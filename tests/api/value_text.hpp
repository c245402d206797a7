/*
 * Builds public list and map values for tests and renders any public value as one line of text.
 * text() picks a format by the variant's alternative and calls itself for list items, while
 * textOfMap() handles map entries and the properties of nodes and edges. The two call each other,
 * so text() is declared before textOfMap() and defined after it.
 */
#pragma once

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qav/qav.hpp"

namespace qav::test {

// List and map values made from their items, for building fixtures.
inline std::shared_ptr<ValueList> list(std::vector<Value> items) {
    auto l = std::make_shared<ValueList>();
    l->items = std::move(items);
    return l;
}

inline std::shared_ptr<ValueMap> map(std::unordered_map<std::string, Value> entries) {
    auto m = std::make_shared<ValueMap>();
    m->entries = std::move(entries);
    return m;
}

// A canonical text of a public value that shows its alternative and its full
// contents (doubles in full, map keys sorted), so that tests compare
// structure rather than shared pointers.
inline std::string text(const Value& value);

// Iteration order of an unordered_map is unspecified, so the keys are collected and sorted first.
// Entries b=2 and a=1 give {a:i1,b:i2} however they were inserted.
inline std::string textOfMap(const std::unordered_map<std::string, Value>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : map) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string out = "{";
    // The opening brace is one character, so a size above 1 means an entry is already there and a
    // comma is due. An empty map gives {}.
    for (const auto& key : keys) out += (out.size() > 1 ? "," : "") + key + ":" + text(map.at(key));
    return out + "}";
}

inline std::string text(const Value& value) {
    // The case numbers follow the order of the alternatives in Value. If that order changes,
    // std::get throws std::bad_variant_access for a mismatched type, so the cases must change with
    // it.
    switch (value.index()) {
        case 0:
            return "null";
        case 1:
            return std::get<bool>(value) ? "true" : "false";
        case 2:
            return "i" + std::to_string(std::get<int64_t>(value));
        case 3: {
            // Shortest text that reads back as the same double.
            char buffer[40];
            // to_chars writes no terminating zero, so the returned end pointer bounds the string.
            // The shortest form of a double needs at most 24 characters, which fits the buffer.
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value)).ptr;
            return "d" + std::string(buffer, end);
        }
        case 4:
            return "'" + std::get<std::string>(value) + "'";
        case 5: {
            const auto& node = std::get<std::shared_ptr<Node>>(value);
            if (!node) return "node(nullptr)";
            std::string labels;
            // Each label brings its own colon: id 12 with L3 and L4 prints 12:L3:L4, and without
            // labels just 12.
            for (const auto& label : node->labels) labels += ":" + label;
            return "node(" + std::to_string(node->id) + labels + " label=" + node->label +
                   " " + textOfMap(node->properties) + ")";
        }
        case 6: {
            const auto& edge = std::get<std::shared_ptr<Edge>>(value);
            if (!edge) return "edge(nullptr)";
            return "edge(" + std::to_string(edge->id) + " " + std::to_string(edge->source) + "-" + edge->type +
                   "->" + std::to_string(edge->target) + " " + textOfMap(edge->properties) + ")";
        }
        case 7: {
            // The prefix keeps a float vector apart from a list of doubles: 0.5 prints as
            // floats[0.500000,] here but as [d0.5] in a list.
            std::string out = "floats[";
            for (float f : std::get<std::vector<float>>(value)) out += std::to_string(f) + ",";
            return out + "]";
        }
        case 8: {
            std::string out = "strings[";
            for (const auto& s : std::get<std::vector<std::string>>(value)) out += "'" + s + "',";
            return out + "]";
        }
        case 9: {
            const auto& list = std::get<std::shared_ptr<ValueList>>(value);
            // A null pointer gets its own text, so it cannot pass for an empty list, which prints
            // [].
            if (!list) return "list(nullptr)";
            std::string out = "[";
            for (const auto& item : list->items) out += (out.size() > 1 ? "," : "") + text(item);
            return out + "]";
        }
        default: {
            const auto& map = std::get<std::shared_ptr<ValueMap>>(value);
            return map ? textOfMap(map->entries) : "map(nullptr)";
        }
    }
}

}  // namespace qav::test
