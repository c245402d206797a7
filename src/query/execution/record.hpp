#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"

namespace graph::query::execution {

// One row while a query runs. Three independent binding lists: a name may be
// bound in more than one of them at once, and which binding wins is the
// reader's choice (the evaluator looks at nodes, then edges, then values).
//
// A row binds a handful of names, so each list is a small vector searched
// in order: moving a record moves three pointers. Bound nodes and edges are
// immutable and shared between copies of a record (a copy of a row that is
// extended, as a traversal does, costs no property map); nothing can change
// one through a record, so a copy still never sees another's changes.
// Values are held by each record.
class Record {
public:
    template <class T>
    using Bindings = std::vector<std::pair<std::string, T>>;
    using SharedNode = std::shared_ptr<const Node>;
    using SharedEdge = std::shared_ptr<const Edge>;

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
    // The value binding itself, for a reader that owns the record and may
    // take the value over; null when unbound.
    PropertyValue* findValue(const std::string& name);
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

    const Bindings<SharedNode>& getNodes() const { return nodes_; }
    const Bindings<SharedEdge>& getEdges() const { return edges_; }
    const Bindings<PropertyValue>& getValues() const { return values_; }

private:
    Bindings<SharedNode> nodes_;
    Bindings<SharedEdge> edges_;
    Bindings<PropertyValue> values_;
};

}  // namespace graph::query::execution
