#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
        if (bindingSlot_ < nodes.size() && sameText(nodes[bindingSlot_].first, *variable_)) {
            const PropertyMap& properties = nodes[bindingSlot_].second->getProperties();
            if (keySlot_ < properties.size()) {
                const auto& entry = *(properties.begin() + static_cast<std::ptrdiff_t>(keySlot_));
                if (sameText(entry.first, *key_)) return &entry.second;
            }
        }
        return peekElsewhere(record);
    }

    // Byte equality of two short strings without a call into memcmp.
    static bool sameText(const std::string& a, const std::string& b) {
        const size_t n = a.size();
        if (n != b.size()) return false;
        const char* x = a.data();
        const char* y = b.data();
        if (n >= 8) {
            if (n > 16) return std::memcmp(x, y, n) == 0;
            return load<uint64_t>(x) == load<uint64_t>(y) && load<uint64_t>(x + n - 8) == load<uint64_t>(y + n - 8);
        }
        if (n >= 4) return load<uint32_t>(x) == load<uint32_t>(y) && load<uint32_t>(x + n - 4) == load<uint32_t>(y + n - 4);
        for (size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }

private:
    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The full lookup, which moves the slots to where this row holds things.
    const PropertyValue* peekElsewhere(const execution::Record& record);

    const std::string* variable_ = nullptr;
    const std::string* key_ = nullptr;
    size_t bindingSlot_ = 0;
    size_t keySlot_ = 0;
};

}  // namespace graph::query::expressions
