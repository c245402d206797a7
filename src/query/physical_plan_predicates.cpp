/*
 * Tests stored values and records against query conditions. Equality and ordering come from the
 * shared value comparison, while the label test is returned as a closure to run on records.
 */
#include "query/physical_plan_predicates.hpp"

#include <optional>
#include <utility>

#include "query/execution/record.hpp"
#include "query/expressions/value_comparison.hpp"

namespace graph::query {

bool propertyValueMatches(const PropertyValue& stored, const PropertyValue& wanted) {
    return expressions::valuesEqual(stored, wanted);
}

bool propertyValueInRange(const PropertyValue& stored, const PropertyValue& lower, bool lowerInclusive,
                          const PropertyValue& upper, bool upperInclusive) {
    if (!lower.isNull()) {
        // An empty order fails the bound. Stored 30 against an exclusive lower bound of 30 gives
        // order 0 and is rejected; an inclusive bound lets it through.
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
    // The closure owns both arguments, so it can outlive the call; an empty label list accepts any
    // bound node.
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
