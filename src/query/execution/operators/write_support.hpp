#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "query/execution/operators/set_item.hpp"

namespace graph {
class Node;
}
namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution {
class PhysicalOperator;
class Record;
}  // namespace graph::query::execution

// Rules every writing operator shares.
namespace graph::query::execution::operators::write_support {

inline constexpr uint8_t kMaxLabels = 6;

// Evaluates against the record with the data manager and the operator's
// parameters (none unless its context holds at least one).
PropertyValue evaluate(const PhysicalOperator& op, const expressions::Expression* expression, const Record& record,
                       storage::DataManager* dataManager);

// What a variable of a record names for a write.
enum class Binding { Node, Edge, Null, Unbound };
// Node first, then edge, then value. A non-null plain value cannot be
// written to: std::runtime_error naming the clause and the variable.
Binding bindingOf(const Record& record, const std::string& variable, const char* clause);

// Adds the label tokens in order, ignoring 0 and repeats; a seventh distinct
// label is a std::runtime_error naming the variable, never silently lost.
void addLabels(Node& node, const std::vector<int64_t>& tokens, const std::string& variable, const char* clause);

// The node of that id as it is stored now, carrying its stored properties.
// A label change starts from it: the record's copy may hold links that later
// writes of the same query moved (a new edge, a new property chain), and
// writing that copy back would lose them.
Node storedNode(storage::DataManager& dataManager, int64_t id);

// A new relationship's end must still be stored: a node deleted earlier in
// the query is still bound in its records, and an edge to it would point at
// nothing, then at whatever node takes its id. std::runtime_error naming
// the clause and the variable.
void requireStoredEnd(const storage::DataManager& dataManager, int64_t id, const std::string& variable,
                      const char* clause);

// Brings the record's copy of the node (else edge) bound to name up to date
// with the stored one; a binding whose entity is gone is left as it is.
void refreshBinding(storage::DataManager& dataManager, Record& record, const std::string& name);

// A property map as the query language stores it: a null removes the key,
// so a new entity never stores one.
PropertyMap withoutNulls(PropertyMap properties);

// Applies changes to the stored properties of the node (or edge) bound to
// variable: non-null values are set, null values remove their key. The
// record's binding is refreshed with the stored map afterwards.
void writeNodeProperties(storage::DataManager& dataManager, Record& record, const std::string& variable,
                         const PropertyMap& changes);
void writeEdgeProperties(storage::DataManager& dataManager, Record& record, const std::string& variable,
                         const PropertyMap& changes);

// Applies one SET item to the record by the SET rules (property, label or
// map merge; null removes; a plain value refused; += of a value that is
// neither a map nor null is a std::runtime_error).
void applySetItem(const PhysicalOperator& op, storage::DataManager& dataManager, Record& record,
                  const SetItem& item, const char* clause);

}  // namespace graph::query::execution::operators::write_support
