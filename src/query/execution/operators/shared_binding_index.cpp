/*
 * Answers which buffered rows agree with a probe row on the nodes and edges they share. build()
 * sorts the names into those bound in every row and those bound in some, and keeps a pointer to
 * the rows. matching() turns the probe's share of the every-row names into a signature, looks up
 * or creates the grouping for it, and picks one group by id. Names bound in some rows only are
 * then checked row by row with agreesOn(). Groupings are made on demand and live until reset(), so
 * probes of the same shape reuse them.
 */
#include "query/execution/operators/shared_binding_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace graph::query::execution::operators {

namespace {

// Each id takes the same fixed width, so joined ids need no separator and two keys are equal only
// when every id is. The bytes stay in memory, so their order does not matter.
void appendId(std::string& key, int64_t id) {
    char bytes[sizeof id];
    std::memcpy(bytes, &id, sizeof id);
    key.append(bytes, sizeof id);
}

using NameCounts = std::vector<std::pair<std::string, size_t>>;

// Rows bind a handful of names: a short list searched in order beats
// hashing each name of each row.
template <class Bindings>
void countNames(const Bindings& bindings, NameCounts& counts) {
    for (const auto& [bound, binding] : bindings) {
        // A lambda may not capture a structured binding before clang 16.
        const auto& name = bound;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == name; });
        if (it == counts.end()) {
            counts.emplace_back(name, 1);
        } else {
            ++it->second;
        }
    }
}

// Splits the names counted over rowCount rows into those bound in every row
// and those bound in some; both sorted.
void splitNames(const NameCounts& counts, size_t rowCount, std::vector<std::string>& every,
                std::vector<std::string>& some) {
    // A count equal to rowCount means no row lacks the name.
    for (const auto& [name, count] : counts) (count == rowCount ? every : some).push_back(name);
    std::sort(every.begin(), every.end());
    std::sort(some.begin(), some.end());
}

// The ids a row binds under the names, as bytes.
std::string keyOf(const Record& row, const std::vector<std::string>& nodeNames,
                  const std::vector<std::string>& edgeNames) {
    // Both name lists must be bound in the row, since the lookups are dereferenced unchecked. Rows
    // and probe must use the same lists in the same order for their keys to compare.
    std::string key;
    for (const std::string& name : nodeNames) appendId(key, row.findNode(name)->getId());
    for (const std::string& name : edgeNames) appendId(key, row.findEdge(name)->getId());
    return key;
}

// Meant for a grouping with exactly one name: with no node name, the edge list must hold it.
int64_t idOf(const Record& row, const std::vector<std::string>& nodeNames, const std::vector<std::string>& edgeNames) {
    return nodeNames.empty() ? row.findEdge(edgeNames.front())->getId() : row.findNode(nodeNames.front())->getId();
}

// A name the probe binds to null holds no node or relationship, so no row
// that binds it to one agrees.
bool heldNull(const Record& probe, const std::string& name) {
    const PropertyValue* value = probe.findValue(name);
    return value != nullptr && value->isNull();
}

}  // namespace

void SharedBindingIndex::build(const std::vector<Record>& rows) {
    // Drops groupings of the previous rows, whose positions would mean nothing for the new ones.
    reset();
    rows_ = &rows;
    NameCounts nodeCounts;
    NameCounts edgeCounts;
    for (const Record& row : rows) {
        countNames(row.getNodes(), nodeCounts);
        countNames(row.getEdges(), edgeCounts);
    }
    splitNames(nodeCounts, rows.size(), everyNodeNames_, someNodeNames_);
    splitNames(edgeCounts, rows.size(), everyEdgeNames_, someEdgeNames_);
    allRows_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) allRows_[i] = i;
}

void SharedBindingIndex::reset() {
    rows_ = nullptr;
    everyNodeNames_.clear();
    everyEdgeNames_.clear();
    someNodeNames_.clear();
    someEdgeNames_.clear();
    allRows_.clear();
    groupings_.clear();
    lastSignature_.clear();
    // Points into groupings_, so it must be cleared along with it.
    lastGrouping_ = nullptr;
    scratch_.clear();
}

// A name the row does not bind is no obstacle. If the row binds it and the probe does not, the row
// fails only when the probe holds null there.
bool SharedBindingIndex::agreesOn(const Record& probe, const Record& row, const std::vector<std::string>& nodeNames,
                                  const std::vector<std::string>& edgeNames) {
    for (const std::string& name : nodeNames) {
        const Node* mine = probe.findNode(name);
        const Node* theirs = row.findNode(name);
        if (theirs == nullptr) continue;
        if (mine != nullptr ? mine->getId() != theirs->getId() : heldNull(probe, name)) return false;
    }
    for (const std::string& name : edgeNames) {
        const Edge* mine = probe.findEdge(name);
        const Edge* theirs = row.findEdge(name);
        if (theirs == nullptr) continue;
        if (mine != nullptr ? mine->getId() != theirs->getId() : heldNull(probe, name)) return false;
    }
    return true;
}

void SharedBindingIndex::group(Grouping& grouping) const {
    // Count each key's rows, lay the groups out one after another, then
    // place the rows in order, so each group lists its rows ascending.
    const std::vector<Record>& rows = *rows_;
    const bool single = grouping.nodeNames.size() + grouping.edgeNames.size() == 1;
    // Remembers each row's range to avoid a second hash lookup. Pointers to unordered_map elements
    // survive rehashing, so they stay valid while groups are added.
    std::vector<Range*> rangeOf(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        Range& range = single ? grouping.byId[idOf(rows[i], grouping.nodeNames, grouping.edgeNames)]
                              : grouping.byKey[keyOf(rows[i], grouping.nodeNames, grouping.edgeNames)];
        // During this pass second is a plain count; it becomes an end position only after layOut.
        ++range.second;
        rangeOf[i] = &range;
    }
    size_t start = 0;
    auto layOut = [&start](Range& range) {
        const size_t count = range.second;
        // Both ends begin at the group's start, and placing rows moves second forward. Groups of 2
        // and 1 rows start as {0,0} and {2,2} and finish as {0,2} and {2,3}.
        range = {start, start};
        start += count;
    };
    for (auto& [id, range] : grouping.byId) layOut(range);
    for (auto& [key, range] : grouping.byKey) layOut(range);
    grouping.rows.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) grouping.rows[rangeOf[i]->second++] = i;
}

// The result points into allRows_, a grouping's rows or scratch_, so no positions are copied
// unless the row-by-row check is needed.
SharedBindingIndex::Rows SharedBindingIndex::matching(const Record& probe) {
    if (rows_ == nullptr) return {};

    signature_.clear();
    bool shares = false;
    for (const std::string& name : everyNodeNames_) {
        // Every row binds this name to a node, so a null in the probe rules them all out.
        if (heldNull(probe, name)) return {};
    }
    for (const std::string& name : everyEdgeNames_) {
        if (heldNull(probe, name)) return {};
    }
    for (const std::string& name : everyNodeNames_) {
        const bool bound = probe.findNode(name) != nullptr;
        // With two node names and one edge name, a probe binding the first node and the edge gets
        // "101".
        signature_.push_back(bound ? '1' : '0');
        shares = shares || bound;
    }
    for (const std::string& name : everyEdgeNames_) {
        const bool bound = probe.findEdge(name) != nullptr;
        signature_.push_back(bound ? '1' : '0');
        shares = shares || bound;
    }

    // With no every-row name in common, all rows remain candidates.
    Rows candidates{allRows_.data(), allRows_.size()};
    if (shares) {
        Grouping* grouping = lastGrouping_;
        // Consecutive probes usually bind the same names, so an unchanged signature skips the map
        // lookup.
        if (grouping == nullptr || signature_ != lastSignature_) {
            auto [it, inserted] = groupings_.try_emplace(signature_);
            grouping = &it->second;
            if (inserted) {
                for (size_t i = 0; i < everyNodeNames_.size(); ++i) {
                    if (signature_[i] == '1') grouping->nodeNames.push_back(everyNodeNames_[i]);
                }
                for (size_t i = 0; i < everyEdgeNames_.size(); ++i) {
                    // Edge characters follow the node characters, hence the offset.
                    if (signature_[everyNodeNames_.size() + i] == '1') grouping->edgeNames.push_back(everyEdgeNames_[i]);
                }
                group(*grouping);
            }
            lastSignature_ = signature_;
            lastGrouping_ = grouping;
        }
        const Range* range = nullptr;
        // Must make the same choice between byId and byKey as group() did, or the lookup would
        // search the empty map.
        if (grouping->nodeNames.size() + grouping->edgeNames.size() == 1) {
            const auto found = grouping->byId.find(idOf(probe, grouping->nodeNames, grouping->edgeNames));
            if (found != grouping->byId.end()) range = &found->second;
        } else {
            const auto found = grouping->byKey.find(keyOf(probe, grouping->nodeNames, grouping->edgeNames));
            if (found != grouping->byKey.end()) range = &found->second;
        }
        if (range == nullptr) return {};
        candidates = {grouping->rows.data() + range->first, range->second - range->first};
    }

    bool partial = false;
    for (const std::string& name : someNodeNames_) {
        // A null counts too, since it excludes the rows that bind the name to an entity.
        partial = partial || probe.findNode(name) != nullptr || heldNull(probe, name);
    }
    for (const std::string& name : someEdgeNames_) {
        partial = partial || probe.findEdge(name) != nullptr || heldNull(probe, name);
    }
    if (!partial) return candidates;

    scratch_.clear();
    // Candidates are visited in ascending order, so the filtered list stays ascending.
    for (const size_t i : candidates) {
        if (agreesOn(probe, (*rows_)[i], someNodeNames_, someEdgeNames_)) scratch_.push_back(i);
    }
    return {scratch_.data(), scratch_.size()};
}

}  // namespace graph::query::execution::operators
