#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"

namespace graph::query {

// One cell of a result row: a copy of a value, a node or an edge binding
// (nodes and edges with their property maps). The default cell is null.
class ResultValue {
public:
    using Variant = std::variant<PropertyValue, Node, Edge>;

    ResultValue() = default;
    // A value, node or edge is moved or copied straight into the cell.
    ResultValue(PropertyValue&& value) : value_(std::in_place_index<0>, std::move(value)) {}
    ResultValue(const PropertyValue& value) : value_(std::in_place_index<0>, value) {}
    ResultValue(Node&& node) : value_(std::in_place_index<1>, std::move(node)) {}
    ResultValue(const Node& node) : value_(std::in_place_index<1>, node) {}
    ResultValue(Edge&& edge) : value_(std::in_place_index<2>, std::move(edge)) {}
    ResultValue(const Edge& edge) : value_(std::in_place_index<2>, edge) {}

    // 0 value, 1 node, 2 edge.
    size_t index() const { return value_.index(); }
    bool isValue() const { return value_.index() == 0; }
    bool isNode() const { return value_.index() == 1; }
    bool isEdge() const { return value_.index() == 2; }

    // Throw std::bad_variant_access when the cell holds another alternative.
    const PropertyValue& asValue() const { return std::get<PropertyValue>(value_); }
    const Node& asNode() const { return std::get<Node>(value_); }
    const Edge& asEdge() const { return std::get<Edge>(value_); }

    const Variant& variant() const { return value_; }

    // Texts the shell's table shows for node and edge cells (defined with
    // the result printer). resolveToken falls back to "?" and the id when
    // no resolver is given; formatProps sorts the keys in byte order.
    static std::string resolveToken(int64_t id, const std::function<std::string(int64_t)>& resolver);
    static std::string formatProps(const PropertyMap& props);

private:
    Variant value_;
};

// The table an execution produced, owned by the caller. Rows follow the
// order the root produced them; there are none without a visible column.
struct QueryResult {
    using Row = std::unordered_map<std::string, ResultValue>;

    std::vector<Row> rows;
    std::vector<std::string> columns;
    // Set by the API from its wall clock; the executor and engine leave 0.
    double executionTimeMs = 0.0;
};

}  // namespace graph::query
