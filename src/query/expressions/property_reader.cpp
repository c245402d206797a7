#include "query/expressions/property_reader.hpp"

#include <cstdint>
#include <cstring>

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"

namespace graph::query::expressions {

namespace {

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Names and keys are short: two overlapping loads compare up to 16 bytes
// without a call into memcmp.
bool sameText(const std::string& a, const std::string& b) {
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

// The entry of key in map, tried first at slot, which is moved to where the
// key was found.
const PropertyValue* findAt(const PropertyMap& map, const std::string& key, size_t& slot) {
    if (slot < map.size()) {
        const auto it = map.begin() + static_cast<std::ptrdiff_t>(slot);
        if (sameText(it->first, key)) return &it->second;
    }
    const auto it = map.find(key);
    if (it == map.end()) return nullptr;
    slot = static_cast<size_t>(it - map.begin());
    return &it->second;
}

}  // namespace

PropertyReader::PropertyReader(const Expression* expression) {
    if (expression == nullptr || expression->getExpressionType() != ExpressionType::PROPERTY_ACCESS) return;
    const auto* access = static_cast<const VariableReferenceExpression*>(expression);
    variable_ = &access->getVariableName();
    key_ = &access->getPropertyName();
}

// The same precedence as EvaluationContext::findProperty without loop
// variables: the row's node, else its edge, else a map value.
const PropertyValue* PropertyReader::peek(const execution::Record& record) {
    if (key_ == nullptr) return nullptr;
    const auto& nodes = record.getNodes();
    const Node* node = nullptr;
    if (bindingSlot_ < nodes.size() && sameText(nodes[bindingSlot_].first, *variable_)) {
        node = nodes[bindingSlot_].second.get();
    } else {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].first != *variable_) continue;
            node = nodes[i].second.get();
            bindingSlot_ = i;
            break;
        }
    }
    if (node != nullptr) return findAt(node->getProperties(), *key_, keySlot_);
    if (const Edge* edge = record.findEdge(*variable_)) return findAt(edge->getProperties(), *key_, keySlot_);
    if (const PropertyValue* value = record.findValue(*variable_)) {
        if (!value->holds<PropertyValue::Map>()) return nullptr;
        return findAt(value->get<PropertyValue::Map>(), *key_, keySlot_);
    }
    return nullptr;
}

}  // namespace graph::query::expressions
