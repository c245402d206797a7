#pragma once

// Conversions between the public values of the C++ interface and the
// engine's values. Lists and maps keep their structure and doubles their
// full precision on the way out; strings stay strings on the way in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qav/qav.hpp"
#include "query/query_context.hpp"

namespace graph {
class PropertyValue;
class Node;
class Edge;
namespace storage {
class DataManager;
}
namespace query {
class ResultValue;
}  // namespace query
}  // namespace graph

namespace qav {

using DataManagerPtr = std::shared_ptr<graph::storage::DataManager>;

// Turns a label or edge-type token into its name. An empty resolver gives
// empty names. A type of its own so that a null data manager argument never
// picks the resolver overloads.
class TokenResolver {
public:
    TokenResolver() = default;
    explicit TokenResolver(std::function<std::string(int64_t)> lookup) : lookup_(std::move(lookup)) {}
    explicit operator bool() const { return static_cast<bool>(lookup_); }
    std::string operator()(int64_t token) const { return lookup_(token); }

private:
    std::function<std::string(int64_t)> lookup_;
};
// Resolves through the data manager on every call; empty for no manager.
TokenResolver resolverOf(const DataManagerPtr& dataManager);

// Nodes and relationships inside lists and maps become Node and Edge
// values, their label and type names through names (empty without one).
Value toPublicValue(const graph::PropertyValue& value);
Value toPublicValue(const graph::PropertyValue& value, const TokenResolver& names);
Value toPublicValue(const graph::query::ResultValue& value, const DataManagerPtr& dataManager);
Value toPublicValue(const graph::query::ResultValue& value, const TokenResolver& names);
// The C driver interface reads cells by this rule; it coincides with the
// public one.
Value toDriverAbiValue(const graph::PropertyValue& value, const DataManagerPtr& dataManager);
Value toDriverAbiValue(const graph::query::ResultValue& value, const DataManagerPtr& dataManager);
Value toDriverAbiValue(const graph::query::ResultValue& value, const TokenResolver& names);

std::shared_ptr<Node> toPublicNodePtr(const graph::Node& node, const DataManagerPtr& dataManager);
std::shared_ptr<Node> toPublicNodePtr(const graph::Node& node, const TokenResolver& names);
Node toPublicNode(const graph::Node& node, const DataManagerPtr& dataManager);
std::shared_ptr<Edge> toPublicEdgePtr(const graph::Edge& edge, const DataManagerPtr& dataManager);
std::shared_ptr<Edge> toPublicEdgePtr(const graph::Edge& edge, const TokenResolver& names);

// Each element's one-line text form, as a list of strings.
Value toStringListValue(const std::vector<graph::PropertyValue>& list);

// Nodes and edges cannot go in: they arrive as null, as do null pointers.
graph::PropertyValue toInternal(const Value& value);
// Parameters with transaction mode 0, no guard, depth 50.
graph::query::QueryContext toQueryContext(const Params& parameters);

// The parameters of one statement, converted by the engine where the run
// reads them (a kept plan's map, which keeps its storage). Must outlive the
// execution of the context it is given to.
class ParamsSource final : public graph::query::ParameterSource {
public:
    explicit ParamsSource(const Params& parameters) : parameters_(parameters) {}
    void fill(graph::PropertyMap& into) const override;

private:
    const Params& parameters_;
};
// As toQueryContext, with the parameters left to source.
graph::query::QueryContext toQueryContext(const ParamsSource& source);

}  // namespace qav
