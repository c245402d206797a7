#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"

namespace graph::query::execution {

// A short list of (name, binding) pairs with room for the first Inline
// entries inside the object itself: a row binds a handful of names, so most
// records make no allocation for their bindings and the first read of a row
// finds them next to the record in its batch. Past that room the entries move
// to the heap as a vector's would. A moved-from list is empty.
template <class T, std::size_t Inline>
class BindingList {
public:
    using value_type = std::pair<std::string, T>;
    using iterator = value_type*;
    using const_iterator = const value_type*;
    static_assert(std::is_nothrow_move_constructible_v<value_type>);

    BindingList() noexcept {}
    BindingList(const BindingList& other) {
        reserve(other.size_);
        for (const value_type& entry : other) emplace_back(entry);
    }
    BindingList(BindingList&& other) noexcept { takeFrom(other); }
    BindingList& operator=(const BindingList& other) {
        if (this != &other) {
            BindingList copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    BindingList& operator=(BindingList&& other) noexcept {
        if (this != &other) {
            release();
            takeFrom(other);
        }
        return *this;
    }
    ~BindingList() { release(); }

    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    value_type& operator[](std::size_t i) noexcept { return data_[i]; }
    const value_type& operator[](std::size_t i) const noexcept { return data_[i]; }
    friend bool operator==(const BindingList& a, const BindingList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

    // Destroys the entries; heap room, if any, stays for reuse.
    void clear() noexcept {
        std::destroy_n(data_, size_);
        size_ = 0;
    }

    // Arguments may refer into this list: the new entry is built before any
    // existing one moves.
    template <class... Args>
    value_type& emplace_back(Args&&... args) {
        if (size_ < capacity_) {
            value_type* slot = ::new (static_cast<void*>(data_ + size_)) value_type(std::forward<Args>(args)...);
            ++size_;
            return *slot;
        }
        const std::size_t capacity = capacity_ * 2;
        auto* fresh = static_cast<value_type*>(::operator new(capacity * sizeof(value_type)));
        try {
            ::new (static_cast<void*>(fresh + size_)) value_type(std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(fresh);
            throw;
        }
        std::uninitialized_move_n(data_, size_, fresh);
        std::destroy_n(data_, size_);
        if (onHeap()) ::operator delete(data_);
        data_ = fresh;
        capacity_ = static_cast<uint32_t>(capacity);
        return data_[size_++];
    }

private:
    bool onHeap() const noexcept { return data_ != inlineData(); }
    value_type* inlineData() noexcept { return reinterpret_cast<value_type*>(inline_); }
    const value_type* inlineData() const noexcept { return reinterpret_cast<const value_type*>(inline_); }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        auto* fresh = static_cast<value_type*>(::operator new(n * sizeof(value_type)));
        std::uninitialized_move_n(data_, size_, fresh);
        std::destroy_n(data_, size_);
        if (onHeap()) ::operator delete(data_);
        data_ = fresh;
        capacity_ = static_cast<uint32_t>(n);
    }
    void release() noexcept {
        clear();
        if (onHeap()) ::operator delete(data_);
        data_ = inlineData();
        capacity_ = Inline;
    }
    // This list is empty and owns no heap room; other is left so.
    void takeFrom(BindingList& other) noexcept {
        if (other.onHeap()) {
            data_ = other.data_;
            capacity_ = other.capacity_;
            size_ = other.size_;
            other.data_ = other.inlineData();
            other.capacity_ = Inline;
            other.size_ = 0;
            return;
        }
        std::uninitialized_move_n(other.data_, other.size_, data_);
        size_ = other.size_;
        other.clear();
    }

    value_type* data_ = inlineData();
    uint32_t size_ = 0;
    uint32_t capacity_ = Inline;
    alignas(value_type) unsigned char inline_[Inline * sizeof(value_type)];
};

// One row while a query runs. Three independent binding lists: a name may be
// bound in more than one of them at once, and which binding wins is the
// reader's choice (the evaluator looks at nodes, then edges, then values).
//
// A row binds a handful of names, so each list is a short list searched in
// order, its first entries held inline. Bound nodes and edges are
// immutable and shared between copies of a record (a copy of a row that is
// extended, as a traversal does, costs no property map); nothing can change
// one through a record, so a copy still never sees another's changes.
// Values are held by each record.
class Record {
public:
    using SharedNode = std::shared_ptr<const Node>;
    using SharedEdge = std::shared_ptr<const Edge>;
    using NodeBindings = BindingList<SharedNode, 1>;
    using EdgeBindings = std::vector<std::pair<std::string, SharedEdge>>;
    using ValueBindings = std::vector<std::pair<std::string, PropertyValue>>;

    Record() = default;
    Record(const Record&) = default;
    Record(Record&&) noexcept = default;
    Record& operator=(const Record&) = default;
    // Moving a record onto itself keeps it as it was.
    Record& operator=(Record&& other) noexcept {
        if (this != &other) {
            nodes_ = std::move(other.nodes_);
            edges_ = std::move(other.edges_);
            values_ = std::move(other.values_);
        }
        return *this;
    }
    ~Record() = default;

    // Copies of the binding; empty when the name is unbound in that list. A
    // name bound to null gives an engaged optional holding null.
    std::optional<Node> getNode(const std::string& name) const;
    std::optional<Edge> getEdge(const std::string& name) const;
    std::optional<PropertyValue> getValue(const std::string& name) const;

    // The same lookups without a copy, for readers on the hot path; null
    // when unbound. A node or edge stays valid while any record shares it; a
    // value only until this record's bindings change.
    const Node* findNode(const std::string& name) const;
    const Edge* findEdge(const std::string& name) const;
    const PropertyValue* findValue(const std::string& name) const;
    // The bound entity itself, to bind in another record without a copy;
    // null when unbound.
    SharedNode shareNode(const std::string& name) const;
    SharedEdge shareEdge(const std::string& name) const;

    // Insert or replace within one list; the other two are untouched.
    void setNode(const std::string& name, const Node& node);
    void setEdge(const std::string& name, const Edge& edge);
    void setValue(const std::string& name, const PropertyValue& value);
    // The same, taking the binding over instead of copying it.
    void setNode(const std::string& name, Node&& node);
    void setEdge(const std::string& name, Edge&& edge);
    void setValue(const std::string& name, PropertyValue&& value);
    // Shares an entity another record binds; a null pointer changes nothing.
    void setNode(const std::string& name, SharedNode node);
    void setEdge(const std::string& name, SharedEdge edge);

    // Drops every binding; the lists keep their storage for reuse.
    void clear();

    // Copies every binding of other over this record, list by list (nodes,
    // edges, values); bindings other lacks stay.
    void merge(const Record& other);
    // A copy of this record merged with other, each list allocated once
    // with room for both.
    Record joined(const Record& other) const;

    const NodeBindings& getNodes() const { return nodes_; }
    const EdgeBindings& getEdges() const { return edges_; }
    const ValueBindings& getValues() const { return values_; }

private:
    NodeBindings nodes_;
    EdgeBindings edges_;
    ValueBindings values_;
};

}  // namespace graph::query::execution
