#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/property_value.hpp"
#include "query/execution/record.hpp"

namespace graph::query::expressions {

class Expression;

// peekProperty for one expression read row after row by one thread. Rows of
// one stream mostly bind their entities alike, so the reader remembers where
// the variable and the key sat in the last row and checks there first; any
// row whose layout differs is read by the full lookup.
class PropertyReader {
public:
    // Reads nothing (peek gives null) unless the expression is a plain v.key.
    explicit PropertyReader(const Expression* expression);

    bool isPropertyAccess() const { return key_ != nullptr; }
    // What peekProperty gives for the expression on this record.
    const PropertyValue* peek(const execution::Record& record) {
        if (key_ == nullptr) return nullptr;
        // Inline: the node and the key where the last row held them.
        const auto& nodes = record.getNodes();
        if (bindingSlot_ < nodes.size() && sameShortText(nodes[bindingSlot_].first, *variable_)) {
            const PropertyMap& properties = nodes[bindingSlot_].second->getProperties();
            if (keySlot_ < properties.size()) {
                const auto& entry = *(properties.begin() + static_cast<std::ptrdiff_t>(keySlot_));
                if (sameShortText(entry.first, *key_)) return &entry.second;
            }
        }
        return peekElsewhere(record);
    }

private:
    // The full lookup, which moves the slots to where this row holds things.
    const PropertyValue* peekElsewhere(const execution::Record& record);

    const std::string* variable_ = nullptr;
    const std::string* key_ = nullptr;
    size_t bindingSlot_ = 0;
    size_t keySlot_ = 0;
};

}  // namespace graph::query::expressions
