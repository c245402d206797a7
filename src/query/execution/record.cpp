#include "query/execution/record.hpp"

#include <utility>

namespace graph::query::execution {

namespace {

template <class Map>
auto findIn(const Map& map, const std::string& name) -> const typename Map::mapped_type* {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

template <class Map>
std::optional<typename Map::mapped_type> copyFrom(const Map& map, const std::string& name) {
    if (const auto* found = findIn(map, name)) return *found;
    return std::nullopt;
}

}  // namespace

std::optional<Node> Record::getNode(const std::string& name) const { return copyFrom(nodes_, name); }
std::optional<Edge> Record::getEdge(const std::string& name) const { return copyFrom(edges_, name); }
std::optional<PropertyValue> Record::getValue(const std::string& name) const { return copyFrom(values_, name); }

const Node* Record::findNode(const std::string& name) const { return findIn(nodes_, name); }
const Edge* Record::findEdge(const std::string& name) const { return findIn(edges_, name); }
const PropertyValue* Record::findValue(const std::string& name) const { return findIn(values_, name); }

void Record::setNode(const std::string& name, const Node& node) { nodes_.insert_or_assign(name, node); }
void Record::setEdge(const std::string& name, const Edge& edge) { edges_.insert_or_assign(name, edge); }
void Record::setValue(const std::string& name, const PropertyValue& value) { values_.insert_or_assign(name, value); }

void Record::setNode(const std::string& name, Node&& node) { nodes_.insert_or_assign(name, std::move(node)); }
void Record::setEdge(const std::string& name, Edge&& edge) { edges_.insert_or_assign(name, std::move(edge)); }
void Record::setValue(const std::string& name, PropertyValue&& value) {
    values_.insert_or_assign(name, std::move(value));
}

void Record::merge(const Record& other) {
    if (&other == this) return;
    for (const auto& [name, node] : other.nodes_) nodes_.insert_or_assign(name, node);
    for (const auto& [name, edge] : other.edges_) edges_.insert_or_assign(name, edge);
    for (const auto& [name, value] : other.values_) values_.insert_or_assign(name, value);
}

}  // namespace graph::query::execution
