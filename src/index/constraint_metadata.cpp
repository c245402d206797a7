/*
 * Converts a constraint definition to and from one "|"-joined line of text; the name stays outside
 * that text, so fromString takes it as an argument.
 */
#include "index/constraint_metadata.hpp"

#include <iostream>
#include <vector>

namespace graph::storage::constraints {

std::string ConstraintMetadata::toString() const {
    return entityType + "|" + constraintType + "|" + label + "|" + properties + "|" + options;
}

ConstraintMetadata ConstraintMetadata::fromString(const std::string& name, const std::string& text) {
    // Pieces as a line reader splitting at "|" yields them; a final "|"
    // keeps its empty last field.
    std::vector<std::string> pieces;
    size_t start = 0;
    // For "a|b|c|d|" the loop yields four pieces and stops with start at 8, the text's size; the
    // check after it adds the empty fifth.
    while (start < text.size()) {
        const size_t bar = text.find('|', start);
        if (bar == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    if (!text.empty() && text.back() == '|') pieces.emplace_back();
    if (pieces.size() < 5) {
        std::cerr << "[Error] Corrupt Constraint Metadata: " << text << " size: " << pieces.size() << std::endl;
        return ConstraintMetadata{name, "unknown", "unknown", "", "", ""};
    }
    // Pieces past the fifth are dropped: "a|b|c|d|e|f" reads back with options "e".
    return ConstraintMetadata{name, pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]};
}

}  // namespace graph::storage::constraints
