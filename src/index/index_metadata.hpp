#pragma once

#include <string>

namespace graph::query::indexes {

// One index definition of the "sys.indexes" record: the field name is the
// index name, the field value the text
//   entityType "|" kind "|" label "|" properties
// with no escaping (composite keys joined by ","). Names holding "|" (or a
// composite key holding ",") are refused when an index is created, so every
// stored text reads back as written.
struct IndexMetadata {
    std::string name;
    std::string entityType;
    std::string kind;
    std::string label;
    std::string properties;

    std::string toString() const;
    // Never throws: a text of fewer than four fields is reported on standard
    // error ("[Error] Corrupt Metadata: " text " size: " fields) and read as
    // entity type and kind "unknown".
    static IndexMetadata fromString(const std::string& name, const std::string& text);

    bool operator==(const IndexMetadata& other) const = default;
};

} // namespace graph::query::indexes
