#include "query/expressions/property_reader.hpp"

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"

namespace graph::query::expressions {

namespace {

// The entry of key in map, tried first at slot, which is moved to where the
// key was found.
const PropertyValue* findAt(const PropertyMap& map, const std::string& key, size_t& slot) {
    if (slot < map.size()) {
        const auto it = map.begin() + static_cast<std::ptrdiff_t>(slot);
        if (sameShortText(it->first, key)) return &it->second;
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
const PropertyValue* PropertyReader::peekElsewhere(const execution::Record& record) {
    const auto& nodes = record.getNodes();
    const Node* node = nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].first != *variable_) continue;
        node = nodes[i].second.get();
        bindingSlot_ = i;
        break;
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
