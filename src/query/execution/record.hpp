#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"

namespace graph::query::execution {

// One row while a query runs. Three independent binding maps: a name may be
// bound in more than one of them at once, and which binding wins is the
// reader's choice (the evaluator looks at nodes, then edges, then values).
// A record owns copies of everything it binds; copies are deep.
class Record {
public:
    Record() = default;
    Record(const Record&) = default;
    Record(Record&&) noexcept = default;
    Record& operator=(const Record&) = default;
    Record& operator=(Record&&) noexcept = default;
    ~Record() = default;

    // Copies of the binding; empty when the name is unbound in that map. A
    // name bound to null gives an engaged optional holding null.
    std::optional<Node> getNode(const std::string& name) const;
    std::optional<Edge> getEdge(const std::string& name) const;
    std::optional<PropertyValue> getValue(const std::string& name) const;

    // The same lookups without a copy, for readers on the hot path; null
    // when unbound. Valid until the record's binding changes.
    const Node* findNode(const std::string& name) const;
    const Edge* findEdge(const std::string& name) const;
    const PropertyValue* findValue(const std::string& name) const;

    // Insert or replace within one map; the other two are untouched.
    void setNode(const std::string& name, const Node& node);
    void setEdge(const std::string& name, const Edge& edge);
    void setValue(const std::string& name, const PropertyValue& value);
    // The same, taking the binding over instead of copying it.
    void setNode(const std::string& name, Node&& node);
    void setEdge(const std::string& name, Edge&& edge);
    void setValue(const std::string& name, PropertyValue&& value);

    // Copies every binding of other over this record, map by map (nodes,
    // edges, values); bindings other lacks stay.
    void merge(const Record& other);

    const std::unordered_map<std::string, Node>& getNodes() const { return nodes_; }
    const std::unordered_map<std::string, Edge>& getEdges() const { return edges_; }
    const std::unordered_map<std::string, PropertyValue>& getValues() const { return values_; }

private:
    std::unordered_map<std::string, Node> nodes_;
    std::unordered_map<std::string, Edge> edges_;
    std::unordered_map<std::string, PropertyValue> values_;
};

}  // namespace graph::query::execution
