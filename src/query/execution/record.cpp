/*
 * Lookup, replacement and merging for a row's three binding lists. Everything rests on findIn, a
 * linear search by name, and assignIn, which overwrites a found entry in place or appends a new
 * one, so a name occurs at most once per list and keeps its position. Nodes and edges sit behind
 * shared pointers to const: setting one swaps the pointer in this record alone, and joining or
 * merging rows copies pointers, while values are copied whole.
 */
#include "query/execution/record.hpp"

#include <utility>

namespace graph::query::execution {

namespace {

template <class T>
auto findIn(Record::Bindings<T>& list, const std::string& name) -> T* {
    for (auto& [key, value] : list)
        if (key == name) return &value;
    return nullptr;
}

template <class T>
auto findIn(const Record::Bindings<T>& list, const std::string& name) -> const T* {
    for (const auto& [key, value] : list)
        if (key == name) return &value;
    return nullptr;
}

// The name may be a key of the list itself: emplace_back copies it before
// the vector moves its elements.
template <class T, class V>
void assignIn(Record::Bindings<T>& list, const std::string& name, V&& value) {
    if (T* found = findIn(list, name)) {
        *found = std::forward<V>(value);
        return;
    }
    // Appending may reallocate the list, which is why a pointer from findValue must not be kept
    // across a setValue.
    list.emplace_back(name, std::forward<V>(value));
}

}  // namespace

std::optional<Node> Record::getNode(const std::string& name) const {
    if (const Node* node = findNode(name)) return *node;
    return std::nullopt;
}
std::optional<Edge> Record::getEdge(const std::string& name) const {
    if (const Edge* edge = findEdge(name)) return *edge;
    return std::nullopt;
}
std::optional<PropertyValue> Record::getValue(const std::string& name) const {
    if (const PropertyValue* value = findValue(name)) return *value;
    return std::nullopt;
}

const Node* Record::findNode(const std::string& name) const {
    const SharedNode* found = findIn(nodes_, name);
    // Unwraps the shared pointer, so the result points at the node itself and not at the list
    // slot, which moves when the list grows.
    return found != nullptr ? found->get() : nullptr;
}
const Edge* Record::findEdge(const std::string& name) const {
    const SharedEdge* found = findIn(edges_, name);
    return found != nullptr ? found->get() : nullptr;
}
const PropertyValue* Record::findValue(const std::string& name) const { return findIn(values_, name); }
PropertyValue* Record::findValue(const std::string& name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is valid because this record is itself not const.
    return const_cast<PropertyValue*>(std::as_const(*this).findValue(name));
}

Record::SharedNode Record::shareNode(const std::string& name) const {
    const SharedNode* found = findIn(nodes_, name);
    return found != nullptr ? *found : nullptr;
}
Record::SharedEdge Record::shareEdge(const std::string& name) const {
    const SharedEdge* found = findIn(edges_, name);
    return found != nullptr ? *found : nullptr;
}

void Record::setNode(const std::string& name, const Node& node) {
    // Builds a new node even when the name is bound, so records sharing the old one keep seeing it
    // unchanged.
    assignIn(nodes_, name, std::make_shared<const Node>(node));
}
void Record::setEdge(const std::string& name, const Edge& edge) {
    assignIn(edges_, name, std::make_shared<const Edge>(edge));
}
void Record::setValue(const std::string& name, const PropertyValue& value) { assignIn(values_, name, value); }

void Record::setNode(const std::string& name, Node&& node) {
    assignIn(nodes_, name, std::make_shared<const Node>(std::move(node)));
}
void Record::setEdge(const std::string& name, Edge&& edge) {
    assignIn(edges_, name, std::make_shared<const Edge>(std::move(edge)));
}
void Record::setValue(const std::string& name, PropertyValue&& value) { assignIn(values_, name, std::move(value)); }

void Record::setNode(const std::string& name, SharedNode node) {
    // Refusing null keeps every stored pointer non-null, so a null from findNode or shareNode can
    // only mean that the name is unbound.
    if (node) assignIn(nodes_, name, std::move(node));
}
void Record::setEdge(const std::string& name, SharedEdge edge) {
    if (edge) assignIn(edges_, name, std::move(edge));
}

void Record::clear() {
    nodes_.clear();
    edges_.clear();
    values_.clear();
}

namespace {

template <class T>
void joinInto(Record::Bindings<T>& into, const Record::Bindings<T>& mine, const Record::Bindings<T>& theirs) {
    // The sum is an upper bound: joining {a, b} with {b, c} reserves four slots and fills three,
    // in the order a, b, c, with b taken from theirs. Neither the assign nor the appends then
    // reallocate.
    into.reserve(mine.size() + theirs.size());
    into.assign(mine.begin(), mine.end());
    for (const auto& [name, binding] : theirs) assignIn(into, name, binding);
}

}  // namespace

Record Record::joined(const Record& other) const {
    Record out;
    joinInto(out.nodes_, nodes_, other.nodes_);
    joinInto(out.edges_, edges_, other.edges_);
    joinInto(out.values_, values_, other.values_);
    return out;
}

void Record::merge(const Record& other) {
    // Merging a record with itself would only overwrite each binding with its own value, so it is
    // skipped.
    if (&other == this) return;
    // Where both records bind a name in the same list, other's binding wins; the node is shared,
    // not copied.
    for (const auto& [name, node] : other.nodes_) assignIn(nodes_, name, node);
    for (const auto& [name, edge] : other.edges_) assignIn(edges_, name, edge);
    for (const auto& [name, value] : other.values_) assignIn(values_, name, value);
}

}  // namespace graph::query::execution
