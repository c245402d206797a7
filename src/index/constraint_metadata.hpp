#pragma once

#include <string>

namespace graph::storage::constraints {

// One constraint definition of the "sys.constraints" record: the field name
// is the constraint name, the field value the text
//   entityType "|" constraintType "|" label "|" properties "|" options
// with no escaping (node-key keys joined by ","). Every kind but
// "property_type" therefore ends in "|". Labels, keys and type words holding
// "|" (or node-key keys holding ",") are refused when a constraint is
// created, so every stored text reads back as written.
struct ConstraintMetadata {
    std::string name;
    std::string entityType;
    std::string constraintType;
    std::string label;
    std::string properties;
    std::string options;

    std::string toString() const;
    // Never throws: a text of fewer than five pieces is reported on standard
    // error ("[Error] Corrupt Constraint Metadata: " text " size: " pieces)
    // and read as entity type and kind "unknown" with empty fields.
    static ConstraintMetadata fromString(const std::string& name, const std::string& text);

    bool operator==(const ConstraintMetadata& other) const = default;
};

}  // namespace graph::storage::constraints
