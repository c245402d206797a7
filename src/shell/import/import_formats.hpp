#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::cli {

// The import file formats: CSV with a typed header row, and JSON Lines, one
// object per line. Everything here is pure text handling and throws nothing.

// One CSV header cell. Special columns (:ID, :LABEL, :START_ID, :END_ID,
// :TYPE) have an empty name and type; a plain cell is a STRING property.
struct ImportColumnSpec {
    std::string name;
    std::string type;  // upper case
    bool isId = false;
    bool isLabel = false;
    bool isStartId = false;
    bool isEndId = false;
    bool isType = false;
    // The group in ID(group), START_ID(group) or END_ID(group), as written;
    // empty for the default group. Ids are unique within their group.
    std::string idGroup;
};

// "jsonl" for names ending in ".jsonl" or ".json" (case-sensitive), else "csv".
std::string detectImportFormat(const std::string& fileName);

ImportColumnSpec parseColumnSpec(const std::string& cell);

// True for the types convertImportValue converts (upper case, as the header
// parse gives them): STRING and the empty type (text), INT, INTEGER, LONG,
// FLOAT, DOUBLE, BOOLEAN, and "T[]" for each of them but the empty type.
bool isKnownImportType(const std::string& type);
// Those types as a header writes them, for messages.
std::string knownImportTypes();

// The field text as a value of the column type; null (set nothing) for an
// empty field. "T[]" splits at the first character of arrayDelimiter. A
// number or boolean must be the whole field, blanks around it aside: text
// that is not of its type, or a number out of range, gives nullopt with
// what is wrong in problem (an empty list element is not of its type
// either). Types other than the numbers and BOOLEAN keep the text.
std::optional<PropertyValue> convertImportValue(const std::string& text, const std::string& type,
                                                const std::string& arrayDelimiter, std::string* problem = nullptr);

// The members of one JSON Lines record that the importer reads. Ids are the
// text of a string value (unescaped) or of an integer value as written.
struct JsonLineRecord {
    std::string id;
    std::vector<std::string> labels;  // the strings of a "_labels" array
    std::string start;
    std::string end;
    std::string type;
};

// The record of a line holding one JSON object; nullopt, with the reason in
// error, for anything else.
std::optional<JsonLineRecord> parseJsonLine(const std::string& line, std::string* error = nullptr);

// The top-level member key of the object on line: a string unescaped, an
// integer as written; empty when the line is no object, the key is absent or
// its value is of another kind.
std::string extractJsonString(const std::string& line, const std::string& key);

}  // namespace graph::cli
