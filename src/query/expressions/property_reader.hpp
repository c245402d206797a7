#pragma once

#include <cstddef>
#include <string>

#include "core/property_value.hpp"

namespace graph::query::execution {
class Record;
}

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
    const PropertyValue* peek(const execution::Record& record);

private:
    const std::string* variable_ = nullptr;
    const std::string* key_ = nullptr;
    size_t bindingSlot_ = 0;
    size_t keySlot_ = 0;
};

}  // namespace graph::query::expressions
