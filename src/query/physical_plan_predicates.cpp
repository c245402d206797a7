#include "query/physical_plan_predicates.hpp"

#include <optional>
#include <utility>

#include "query/execution/record.hpp"
#include "query/expressions/value_comparison.hpp"

namespace graph::query {

namespace {

bool isNumber(const PropertyValue& value) { return value.holds<int64_t>() || value.holds<double>(); }

}  // namespace

bool propertyValueMatches(const PropertyValue& stored, const PropertyValue& wanted) {
    if (isNumber(stored) && isNumber(wanted)) {
        const std::optional<int> order = expressions::compareValues(stored, wanted);
        return order.has_value() && *order == 0;
    }
    if (stored.holds<PropertyValue::List>() && wanted.holds<PropertyValue::List>()) {
        const auto& a = stored.get<PropertyValue::List>();
        const auto& b = wanted.get<PropertyValue::List>();
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!propertyValueMatches(a[i], b[i])) return false;
        }
        return true;
    }
    if (stored.holds<PropertyValue::Map>() && wanted.holds<PropertyValue::Map>()) {
        const auto& a = stored.get<PropertyValue::Map>();
        const auto& b = wanted.get<PropertyValue::Map>();
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : b) {
            const auto it = a.find(key);
            if (it == a.end() || !propertyValueMatches(it->second, value)) return false;
        }
        return true;
    }
    return stored == wanted;
}

bool propertyValueInRange(const PropertyValue& stored, const PropertyValue& lower, bool lowerInclusive,
                          const PropertyValue& upper, bool upperInclusive) {
    if (!lower.isNull()) {
        const std::optional<int> order = expressions::compareValues(stored, lower);
        if (!order || *order < 0 || (*order == 0 && !lowerInclusive)) return false;
    }
    if (!upper.isNull()) {
        const std::optional<int> order = expressions::compareValues(stored, upper);
        if (!order || *order > 0 || (*order == 0 && !upperInclusive)) return false;
    }
    return true;
}

RecordPredicate multiLabelPredicate(std::string variable, std::vector<int64_t> labelIds) {
    return [variable = std::move(variable), labelIds = std::move(labelIds)](const execution::Record& record) {
        const Node* node = record.findNode(variable);
        if (node == nullptr) return false;
        for (const int64_t id : labelIds) {
            if (id == 0 || !node->hasLabelId(id)) return false;
        }
        return true;
    };
}

}  // namespace graph::query
