#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// One row of a result: its cells by column name, kept in the order they
// were added (the result's column order), each name at most once. A row
// holds a few cells, so a name is found by a scan; a row of one cell keeps
// it in the row itself, so the common one-column row allocates nothing.
// Cells are contiguous: iterators are pointers, valid until the next change.
class ResultRow {
public:
    using value_type = std::pair<std::string, ResultValue>;
    using iterator = value_type*;
    using const_iterator = const value_type*;
    using size_type = std::size_t;

    ResultRow() = default;
    ResultRow(std::initializer_list<value_type> cells) {
        reserve(cells.size());
        for (const value_type& cell : cells) emplace(cell.first, cell.second);
    }
    ResultRow(const ResultRow&) = default;
    ResultRow& operator=(const ResultRow&) = default;
    // A moved-from row is empty.
    ResultRow(ResultRow&& other) noexcept
        : one_(std::move(other.one_)), many_(std::move(other.many_)), spilled_(other.spilled_) {
        other.one_.reset();
        other.many_ = {};
        other.spilled_ = false;
    }
    ResultRow& operator=(ResultRow&& other) noexcept {
        if (this != &other) {
            one_ = std::move(other.one_);
            many_ = std::move(other.many_);
            spilled_ = other.spilled_;
            other.one_.reset();
            other.many_ = {};
            other.spilled_ = false;
        }
        return *this;
    }
    ~ResultRow() = default;

    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    size_type size() const { return spilled_ ? many_.size() : (one_ ? 1 : 0); }
    bool empty() const { return size() == 0; }

    iterator find(std::string_view name) {
        value_type* cell = data();
        value_type* const last = cell + size();
        for (; cell != last; ++cell) {
            if (std::string_view(cell->first) == name) return cell;
        }
        return last;
    }
    const_iterator find(std::string_view name) const { return const_cast<ResultRow*>(this)->find(name); }
    size_type count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
    bool contains(std::string_view name) const { return find(name) != end(); }
    // Throws std::out_of_range for a name the row lacks.
    ResultValue& at(std::string_view name);
    const ResultValue& at(std::string_view name) const { return const_cast<ResultRow*>(this)->at(name); }
    // The cell of name, added as null when the row lacks it.
    ResultValue& operator[](const std::string& name) { return emplace(name, ResultValue()).first->second; }

    // Adds a cell unless the name has one: the existing cell and false then.
    template <class Name, class Cell>
    std::pair<iterator, bool> emplace(Name&& name, Cell&& cell) {
        if (const iterator found = find(std::string_view(name)); found != end()) return {found, false};
        if (!spilled_ && !one_) {
            one_.emplace(std::forward<Name>(name), std::forward<Cell>(cell));
            return {&*one_, true};
        }
        if (!spilled_) spill(2);
        many_.emplace_back(std::forward<Name>(name), std::forward<Cell>(cell));
        return {&many_.back(), true};
    }
    // Room for n cells; a row of more than one then keeps them apart from itself.
    void reserve(size_type n) {
        if (n > 1) spill(n);
    }
    void clear() {
        one_.reset();
        many_.clear();
    }

private:
    // Moves the cells into the list, with room for n.
    void spill(size_type n);
    value_type* data() { return spilled_ ? many_.data() : (one_ ? &*one_ : nullptr); }
    const value_type* data() const { return const_cast<ResultRow*>(this)->data(); }

    std::optional<value_type> one_;  // the only cell, until spilled
    std::vector<value_type> many_;   // every cell, once spilled
    bool spilled_ = false;
};

// The table an execution produced, owned by the caller. Rows follow the
// order the root produced them; there are none without a visible column.
struct QueryResult {
    using Row = ResultRow;

    std::vector<Row> rows;
    std::vector<std::string> columns;
    // Set by the API from its wall clock; the executor and engine leave 0.
    double executionTimeMs = 0.0;
};

}  // namespace graph::query
