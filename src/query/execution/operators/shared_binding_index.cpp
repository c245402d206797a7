#include "query/execution/operators/shared_binding_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace graph::query::execution::operators {

namespace {

void appendId(std::string& key, int64_t id) {
    char bytes[sizeof id];
    std::memcpy(bytes, &id, sizeof id);
    key.append(bytes, sizeof id);
}

// Splits the names counted over rowCount rows into those bound in every row
// and those bound in some; both sorted.
void splitNames(const std::unordered_map<std::string, size_t>& counts, size_t rowCount,
                std::vector<std::string>& every, std::vector<std::string>& some) {
    for (const auto& [name, count] : counts) (count == rowCount ? every : some).push_back(name);
    std::sort(every.begin(), every.end());
    std::sort(some.begin(), some.end());
}

}  // namespace

void SharedBindingIndex::build(const std::vector<Record>& rows) {
    reset();
    rows_ = &rows;
    std::unordered_map<std::string, size_t> nodeCounts;
    std::unordered_map<std::string, size_t> edgeCounts;
    for (const Record& row : rows) {
        for (const auto& [name, node] : row.getNodes()) ++nodeCounts[name];
        for (const auto& [name, edge] : row.getEdges()) ++edgeCounts[name];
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
    scratch_.clear();
}

bool SharedBindingIndex::agreesOn(const Record& probe, const Record& row, const std::vector<std::string>& nodeNames,
                                  const std::vector<std::string>& edgeNames) {
    for (const std::string& name : nodeNames) {
        const Node* mine = probe.findNode(name);
        const Node* theirs = row.findNode(name);
        if (mine != nullptr && theirs != nullptr && mine->getId() != theirs->getId()) return false;
    }
    for (const std::string& name : edgeNames) {
        const Edge* mine = probe.findEdge(name);
        const Edge* theirs = row.findEdge(name);
        if (mine != nullptr && theirs != nullptr && mine->getId() != theirs->getId()) return false;
    }
    return true;
}

const std::vector<size_t>& SharedBindingIndex::matching(const Record& probe) {
    if (rows_ == nullptr) {
        scratch_.clear();
        return scratch_;
    }

    std::string signature;
    std::vector<std::string> sharedNodes;
    std::vector<std::string> sharedEdges;
    for (const std::string& name : everyNodeNames_) {
        if (probe.findNode(name) == nullptr) continue;
        sharedNodes.push_back(name);
        signature.append("n:").append(name).push_back('\0');
    }
    for (const std::string& name : everyEdgeNames_) {
        if (probe.findEdge(name) == nullptr) continue;
        sharedEdges.push_back(name);
        signature.append("e:").append(name).push_back('\0');
    }

    const std::vector<size_t>* candidates = &allRows_;
    if (!signature.empty()) {
        auto [it, inserted] = groupings_.try_emplace(signature);
        Grouping& grouping = it->second;
        if (inserted) {
            grouping.nodeNames = sharedNodes;
            grouping.edgeNames = sharedEdges;
            for (size_t i = 0; i < rows_->size(); ++i) {
                const Record& row = (*rows_)[i];
                std::string key;
                for (const std::string& name : grouping.nodeNames) appendId(key, row.findNode(name)->getId());
                for (const std::string& name : grouping.edgeNames) appendId(key, row.findEdge(name)->getId());
                grouping.groups[key].push_back(i);
            }
        }
        std::string key;
        for (const std::string& name : sharedNodes) appendId(key, probe.findNode(name)->getId());
        for (const std::string& name : sharedEdges) appendId(key, probe.findEdge(name)->getId());
        const auto group = grouping.groups.find(key);
        if (group == grouping.groups.end()) {
            scratch_.clear();
            return scratch_;
        }
        candidates = &group->second;
    }

    bool partial = false;
    for (const std::string& name : someNodeNames_) partial = partial || probe.findNode(name) != nullptr;
    for (const std::string& name : someEdgeNames_) partial = partial || probe.findEdge(name) != nullptr;
    if (!partial) return *candidates;

    scratch_.clear();
    for (const size_t i : *candidates) {
        if (agreesOn(probe, (*rows_)[i], someNodeNames_, someEdgeNames_)) scratch_.push_back(i);
    }
    return scratch_;
}

}  // namespace graph::query::execution::operators
