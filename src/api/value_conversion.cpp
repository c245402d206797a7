/*
 * Copies values between the engine's variants and the public ones, in both directions. On the way
 * out a switch on the variant index picks the target type, lists and maps recurse, and nodes and
 * edges become shared objects whose label and type names come from a TokenResolver; the overloads
 * that take a data manager just build that resolver first. On the way in toInternal converts
 * parameters, either at once into a context or later through ParamsSource.
 */
#include "api/value_conversion.hpp"

#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "query/query_context.hpp"
#include "query/query_result.hpp"
#include "storage/graph/data_manager.hpp"

namespace qav {

namespace {

// Values are converted without a resolver, so a node or edge nested in a property would carry no
// label or type names.
std::unordered_map<std::string, Value> publicProperties(const graph::PropertyMap& properties) {
    std::unordered_map<std::string, Value> out;
    out.reserve(properties.size());
    for (const auto& [key, value] : properties) out[key] = toPublicValue(value);
    return out;
}

// Calling an empty resolver would throw std::bad_function_call, so it is tested first; token 0
// gives an empty name without a lookup.
std::string nameOf(const TokenResolver& names, int64_t token) {
    if (!names || token == 0) return {};
    return names(token);
}

}  // namespace

TokenResolver resolverOf(const DataManagerPtr& dataManager) {
    if (!dataManager) return {};
    // The lambda holds its own shared pointer, so the data manager lives at least as long as any
    // copy of the resolver.
    return TokenResolver([dataManager](int64_t token) { return dataManager->resolveTokenName(token); });
}

Value toPublicValue(const graph::PropertyValue& value) { return toPublicValue(value, TokenResolver()); }

Value toPublicValue(const graph::PropertyValue& value, const TokenResolver& names) {
    // The case numbers follow the order of the engine variant's alternatives and differ from those
    // in toInternal: a list is 5 here and 9 there. Reordering either variant means renumbering its
    // switch.
    switch (value.index()) {
        case 0:
            return std::monostate{};
        case 1:
            return value.get<bool>();
        case 2:
            return value.get<int64_t>();
        case 3:
            return value.get<double>();
        case 4:
            return value.get<std::string>();
        case 5: {
            const auto& items = value.get<graph::PropertyValue::List>();
            auto list = std::make_shared<ValueList>();
            list->items.reserve(items.size());
            // The resolver goes down with each level, so a node in a list within a map still gets
            // its label names.
            for (const auto& item : items) list->items.push_back(toPublicValue(item, names));
            return list;
        }
        case 6: {
            const auto& entries = value.get<graph::PropertyValue::Map>();
            auto map = std::make_shared<ValueMap>();
            map->entries.reserve(entries.size());
            for (const auto& [key, item] : entries) map->entries.emplace(key, toPublicValue(item, names));
            return map;
        }
        case 7:
            // Dates, date-times and durations leave as ISO text, which toInternal would bring back
            // as a plain string, not as a temporal value.
            return value.get<graph::TemporalDate>().toISO();
        case 8:
            return value.get<graph::TemporalDateTime>().toISO();
        case 9:
            return value.get<graph::TemporalDuration>().toISO();
        case 10: {
            // The engine has read the entity as it is at the end of the statement.
            const auto& reference = value.get<graph::EntityReference>();
            if (reference.isNode()) return toPublicNodePtr(*reference.node(), names);
            return toPublicEdgePtr(*reference.edge(), names);
        }
        default:
            // A valueless engine variant.
            throw std::bad_variant_access();
    }
}

Value toPublicValue(const graph::query::ResultValue& value, const TokenResolver& names) {
    switch (value.index()) {
        case 0:
            return toPublicValue(value.asValue(), names);
        case 1:
            return toPublicNodePtr(value.asNode(), names);
        case 2:
            return toPublicEdgePtr(value.asEdge(), names);
        default:
            throw std::bad_variant_access();
    }
}

// Builds a resolver for this one call; code that converts many cells can build it once and use the
// overload above.
Value toPublicValue(const graph::query::ResultValue& value, const DataManagerPtr& dataManager) {
    return toPublicValue(value, resolverOf(dataManager));
}

Value toDriverAbiValue(const graph::PropertyValue& value, const DataManagerPtr& dataManager) {
    return toPublicValue(value, resolverOf(dataManager));
}

Value toDriverAbiValue(const graph::query::ResultValue& value, const DataManagerPtr& dataManager) {
    return toPublicValue(value, resolverOf(dataManager));
}

Value toDriverAbiValue(const graph::query::ResultValue& value, const TokenResolver& names) {
    return toPublicValue(value, names);
}

// Without a resolver, labels stays empty even if the node has label tokens. With one, zero tokens
// are skipped: ids 0, 7, 9 give the names of 7 and 9 in that order, and label takes the name of 7.
std::shared_ptr<Node> toPublicNodePtr(const graph::Node& node, const TokenResolver& names) {
    auto out = std::make_shared<Node>();
    out->id = node.getId();
    if (names) {
        for (int64_t token : node.getLabelIds()) {
            if (token != 0) out->labels.push_back(nameOf(names, token));
        }
        if (!out->labels.empty()) out->label = out->labels.front();
    }
    out->properties = publicProperties(node.getProperties());
    return out;
}

std::shared_ptr<Node> toPublicNodePtr(const graph::Node& node, const DataManagerPtr& dataManager) {
    return toPublicNodePtr(node, resolverOf(dataManager));
}

Node toPublicNode(const graph::Node& node, const DataManagerPtr& dataManager) {
    return *toPublicNodePtr(node, dataManager);
}

// The end nodes are given by id only and are not loaded here; type is empty when the token is 0 or
// there is no resolver.
std::shared_ptr<Edge> toPublicEdgePtr(const graph::Edge& edge, const TokenResolver& names) {
    auto out = std::make_shared<Edge>();
    out->id = edge.getId();
    out->source = edge.getSourceNodeId();
    out->target = edge.getTargetNodeId();
    out->type = nameOf(names, edge.getTypeId());
    out->properties = publicProperties(edge.getProperties());
    return out;
}

std::shared_ptr<Edge> toPublicEdgePtr(const graph::Edge& edge, const DataManagerPtr& dataManager) {
    return toPublicEdgePtr(edge, resolverOf(dataManager));
}

// Yields the string-vector alternative, not a ValueList, so element types are lost: a number sent
// back through toInternal arrives as a string.
Value toStringListValue(const std::vector<graph::PropertyValue>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) out.push_back(item.toString());
    return out;
}

graph::PropertyValue toInternal(const Value& value) {
    switch (value.index()) {
        case 0:
        case 5:
        case 6:
            return {};
        case 1:
            return std::get<bool>(value);
        case 2:
            return std::get<int64_t>(value);
        case 3:
            return std::get<double>(value);
        case 4:
            return std::get<std::string>(value);
        case 7: {
            const auto& floats = std::get<std::vector<float>>(value);
            graph::PropertyValue::List list;
            list.reserve(floats.size());
            // Widening to double is exact but exposes the float's rounding: 0.1f arrives as about
            // 0.100000001490116.
            for (float f : floats) list.emplace_back(static_cast<double>(f));
            return list;
        }
        case 8: {
            // Strings stay strings: "007" is a name, not the number 7.
            const auto& strings = std::get<std::vector<std::string>>(value);
            graph::PropertyValue::List list;
            list.reserve(strings.size());
            for (const auto& s : strings) list.emplace_back(s);
            return list;
        }
        case 9: {
            const auto& list = std::get<std::shared_ptr<ValueList>>(value);
            // A missing list becomes null, while an existing list without items stays an empty
            // list.
            if (!list) return {};
            graph::PropertyValue::List out;
            out.reserve(list->items.size());
            for (const auto& item : list->items) out.push_back(toInternal(item));
            return out;
        }
        case 10: {
            const auto& map = std::get<std::shared_ptr<ValueMap>>(value);
            if (!map) return {};
            graph::PropertyValue::Map out;
            out.reserve(map->entries.size());
            for (const auto& [key, item] : map->entries) out.emplace(key, toInternal(item));
            return out;
        }
        default:
            throw std::bad_variant_access();
    }
}

void ParamsSource::fill(graph::PropertyMap& into) const {
    into.reserve(parameters_.size());
    for (const auto& [name, value] : parameters_) into.emplace(name, toInternal(value));
}

// Stores only the address of source and converts nothing yet; that happens when fill is called.
graph::query::QueryContext toQueryContext(const ParamsSource& source) {
    graph::query::QueryContext context;
    context.parameterSource = &source;
    return context;
}

// Converts everything up front into the context's own map, so parameters need not outlive the
// call.
graph::query::QueryContext toQueryContext(const Params& parameters) {
    graph::query::QueryContext context;
    context.parameters.reserve(parameters.size());
    for (const auto& [name, value] : parameters) context.parameters.emplace(name, toInternal(value));
    context.transactionMode = 0;
    context.guard = nullptr;
    context.maxVarLengthDepth = 0;
    return context;
}

}  // namespace qav
