/*
 * Looks up a cell by name, throwing when it is missing, and moves a row's inline cell into the
 * vector once the row needs room for more.
 */
#include "query/query_result.hpp"

#include <stdexcept>

namespace graph::query {

ResultValue& ResultRow::at(std::string_view name) {
    const iterator found = find(name);
    if (found == end()) throw std::out_of_range("The row has no column named " + std::string(name) + ".");
    return found->second;
}

// After the first call spilled_ stays set, so later calls only reserve.
void ResultRow::spill(size_type n) {
    many_.reserve(n > 1 ? n : 2);
    if (spilled_) return;
    spilled_ = true;
    if (one_) {
        many_.push_back(std::move(*one_));
        one_.reset();
    }
}

}  // namespace graph::query
