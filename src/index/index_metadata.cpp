/*
 * Turns an index definition into one text of four fields and back; the index name travels
 * separately.
 */
#include "index/index_metadata.hpp"

#include <iostream>
#include <sstream>
#include <vector>

namespace graph::query::indexes {

std::string IndexMetadata::toString() const { return entityType + "|" + kind + "|" + label + "|" + properties; }

IndexMetadata IndexMetadata::fromString(const std::string& name, const std::string& text) {
    std::vector<std::string> pieces;
    std::stringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, '|')) pieces.push_back(piece);
    // getline gives no last empty field: "node|label|Person|" splits into three pieces, and the
    // one added here keeps the empty properties as the fourth.
    if (!text.empty() && text.back() == '|') pieces.emplace_back();
    if (pieces.size() < 4) {
        std::cerr << "[Error] Corrupt Metadata: " << text << " size: " << pieces.size() << std::endl;
        return IndexMetadata{name, "unknown", "unknown", "", ""};
    }
    return IndexMetadata{name, pieces[0], pieces[1], pieces[2], pieces[3]};
}

} // namespace graph::query::indexes
