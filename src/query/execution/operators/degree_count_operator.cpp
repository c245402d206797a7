/*
 * Counts matching relationships per row and hands the count up as a weight instead of producing
 * the rows themselves. open() turns type and label names into tokens and resets the run's state.
 * nextWeighted() first takes each row's degree from chainDegree, then switches to a table by node
 * id that buildDegrees fills in one pass over the relationships; both must give the same degree
 * for a node, as one run can use the two. Rows with degree 0 are dropped, and the weights stay in
 * step with the rows kept. Without an input the count comes from countEdges.
 */
#include "query/execution/operators/degree_count_operator.hpp"

#include <algorithm>
#include <utility>

#include "core/node.hpp"
#include "query/query_context.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {

// Rows walked through their chains before one pass over every relationship
// is cheaper than going on.
constexpr size_t kChainRows = 2048;

}  // namespace

// The tests read this->direction because the parameter of that name has been moved from by then;
// this needs direction to be declared before chains, as members are initialised in declaration
// order.
DegreeCountOperator::DegreeCountOperator(std::shared_ptr<storage::DataManager> dataManager,
                                         std::unique_ptr<PhysicalOperator> child, std::string sourceVariable,
                                         std::string edgeType, std::string direction)
    : dataManager(std::move(dataManager)),
      child(std::move(child)),
      sourceVariable(std::move(sourceVariable)),
      edgeType(std::move(edgeType)),
      direction(std::move(direction)),
      chains(this->direction == "out"  ? traversal::RelationshipTraversal::ChainDirection::Outgoing
             : this->direction == "in" ? traversal::RelationshipTraversal::ChainDirection::Incoming
                                       : traversal::RelationshipTraversal::ChainDirection::Both) {}

void DegreeCountOperator::open() {
    if (child) child->open();
    if (edgeType.empty()) {
        edgeTypeId = 0;
    } else {
        const int64_t token = typeLookup_.resolve(*dataManager, edgeType);
        edgeTypeId = token == 0 ? -1 : token;
    }
    targetTokens.clear();
    targetsPossible = true;
    labelLookups_.resize(targetLabels.size());
    for (size_t i = 0; i < targetLabels.size(); ++i) {
        const int64_t token = labelLookups_[i].resolve(*dataManager, targetLabels[i]);
        if (token == 0) targetsPossible = false;
        targetTokens.push_back(token);
    }
    rowsSeen = 0;
    tableBuilt = false;
    wholeGraphDone = false;
    degrees_.clear();
    overflow_.clear();
}

int64_t DegreeCountOperator::chainDegree(int64_t nodeId) {
    const bool bothChains = chains == traversal::RelationshipTraversal::ChainDirection::Both;
    dataManager->findEdgeLinksByNode(nodeId, chains, edges_);
    loops_.clear();
    farNodes_.clear();
    int64_t degree = 0;
    for (const traversal::EdgeLinks& edge : edges_) {
        if (edgeTypeId != 0 && edge.typeId != edgeTypeId) continue;
        // With both chains a loop can turn up twice, so its id is remembered: links 7, 7 and 8,
        // where 7 is a loop, give a degree of 2.
        if (bothChains && edge.sourceNodeId == edge.targetNodeId) {
            if (std::find(loops_.begin(), loops_.end(), edge.id) != loops_.end()) continue;
            loops_.push_back(edge.id);
        }
        if (!targetLabels.empty()) {
            // The far node is the end that is not nodeId; for a loop both ends are nodeId, and the
            // node itself is tested for the labels.
            farNodes_.push_back(edge.sourceNodeId != nodeId ? edge.sourceNodeId : edge.targetNodeId);
            continue;
        }
        ++degree;
    }
    // The far nodes lie anywhere in the file: asked for all at once, their
    // reads overlap instead of waiting one after another.
    if (!farNodes_.empty() && targetsPossible)
        degree += static_cast<int64_t>(
            dataManager->countNodesWithLabels(farNodes_.data(), farNodes_.size(), targetTokens));
    return degree;
}

void DegreeCountOperator::buildDegrees() {
    // Set before the early returns, so a type or label that matches nothing still ends the chain
    // walks: the rows then read 0 from an empty or zeroed table.
    tableBuilt = true;
    degrees_.clear();
    overflow_.clear();
    if (edgeTypeId < 0) return;
    const bool out = direction == "out";
    const bool in = direction == "in";
    size_t visited = 0;
    if (const auto& nodes = dataManager->getIdAllocator(EntityType::Node)) {
        // Ids index the table directly, so it needs one entry more than the highest id: with 5 as
        // highest, entries 0 to 5.
        degrees_.assign(static_cast<size_t>(std::max<int64_t>(nodes->getCurrentMaxId(), 0)) + 1, 0);
    }
    auto count = [this](int64_t id) {
        if (id <= 0) return;
        if (static_cast<size_t>(id) >= degrees_.size()) degrees_.resize(static_cast<size_t>(id) + 1, 0);
        uint8_t& degree = degrees_[static_cast<size_t>(id)];
        // The byte stops at 255 and the rest goes to overflow_: a degree of 300 is 255 here and 45
        // there.
        if (degree < kSaturated) {
            ++degree;
        } else {
            ++overflow_[id];
        }
    };
    const bool filtered = !targetLabels.empty();
    labelled_.clear();
    if (filtered) {
        if (!targetsPossible) return;
        // The far nodes' labels in one walk over the node slots, by id.
        labelled_.assign(degrees_.size(), false);
        size_t guarded = 0;
        dataManager->visitNodesWithLabels(
            targetTokens,
            [this](int64_t id) {
                if (static_cast<size_t>(id) >= labelled_.size()) labelled_.resize(static_cast<size_t>(id) + 1, false);
                labelled_[static_cast<size_t>(id)] = true;
            },
            [&](size_t read) {
                if (queryContext != nullptr && read > guarded) queryContext->checkGuard(guardWork(read - guarded));
                guarded = read;
            });
    }
    auto wanted = [&](int64_t far) {
        if (!filtered) return true;
        return far > 0 && static_cast<size_t>(far) < labelled_.size() && labelled_[static_cast<size_t>(far)];
    };
    dataManager->visitEdgeEnds(edgeTypeId, [&](int64_t source, int64_t target) {
        // The mask lets one in 4096 relationships through to the guard, which is charged for the
        // 4096 at once.
        if ((++visited & 0xfff) == 0 && queryContext != nullptr) queryContext->checkGuard(0x1000);
        // A relationship from 3 to 4 counts for 3 under "out", for 4 under "in" and for each of
        // them under both. The test on target != source keeps a loop from counting twice under
        // both directions, while "in" still counts it through its target.
        if (!in && wanted(target)) count(source);
        if (!out && (in || target != source) && wanted(source)) count(target);
    });
    labelled_ = {};
}

RecordBatch DegreeCountOperator::nextWeighted(std::vector<int64_t>& weights) {
    weights.clear();
    if (!child) {
        if (wholeGraphDone) return std::nullopt;
        wholeGraphDone = true;
        int64_t total = 0;
        if (edgeTypeId >= 0) {
            // Counted from the slots: no relationship record is built.
            const bool bothChains = direction != "out" && direction != "in";
            size_t guarded = 0;
            // Loops are reported apart from edges for the sum below: 5 relationships with 1 loop
            // among them make 2 * 5 - 1 = 9 rows under both directions.
            const storage::DataManager::EdgeCount count = dataManager->countEdges(edgeTypeId, [&](size_t read) {
                if (queryContext != nullptr && read > guarded) queryContext->checkGuard(guardWork(read - guarded));
                guarded = read;
            });
            // Under both directions a relationship is a row from each end, a loop once.
            total = static_cast<int64_t>(bothChains ? 2 * count.edges - count.loops : count.edges);
        }
        std::vector<Record> rows;
        if (total > 0) {
            rows.emplace_back();
            weights.push_back(total);
        }
        return rows;
    }
    for (;;) {
        RecordBatch input = child->next();
        if (!input) return std::nullopt;
        // The rows that stay are moved up in the input's own storage.
        std::vector<Record>& rows = *input;
        size_t kept = 0;
        for (Record& row : rows) {
            if (queryContext != nullptr) queryContext->checkGuard();
            const Node* source = row.findNode(sourceVariable);
            if (source == nullptr) continue;
            const int64_t id = source->getId();
            // Rows 1 to 2048 with a bound node walk their chains; row 2049 builds the table and is
            // already read from it.
            if (!tableBuilt && ++rowsSeen > kChainRows) buildDegrees();
            int64_t degree = 0;
            if (tableBuilt) {
                degree = id > 0 && static_cast<size_t>(id) < degrees_.size() ? degrees_[static_cast<size_t>(id)] : 0;
                // 255 can be the exact degree or a full byte; with no entry in overflow_ it is
                // exact.
                if (degree == kSaturated) {
                    const auto more = overflow_.find(id);
                    if (more != overflow_.end()) degree += more->second;
                }
            } else {
                degree = chainDegree(id);
            }
            if (degree == 0) continue;
            // The check avoids moving a row onto itself, which would happen until the first row is
            // dropped.
            if (&rows[kept] != &row) rows[kept] = std::move(row);
            ++kept;
            weights.push_back(degree);
        }
        // weights needs no reset before another input batch: with nothing kept, nothing was
        // pushed.
        if (kept != 0) {
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
            return input;
        }
        // No row of it counts: the input may build its next batch in it.
        child->recycle(std::move(rows));
    }
}

RecordBatch WeightedRowsOperator::next() {
    std::vector<int64_t> weights;
    RecordBatch weighted = nextWeighted(weights);
    if (!weighted) return std::nullopt;
    std::vector<Record> output;
    for (size_t i = 0; i < weighted->size(); ++i) {
        // Weights 2 and 1 for rows a and b give a, a, b.
        for (int64_t k = 0; k < weights[i]; ++k) output.push_back((*weighted)[i]);
    }
    return output;
}

void DegreeCountOperator::recycle(std::vector<Record>&& spent) {
    if (child) child->recycle(std::move(spent));
}

void DegreeCountOperator::close() {
    if (child) child->close();
    degrees_.clear();
    // clear keeps the capacity, a byte per node id, so shrink_to_fit asks to give it back.
    degrees_.shrink_to_fit();
    overflow_ = {};
    releaseRunBuffer(edges_);
    loops_.clear();
    farNodes_.clear();
}

std::vector<std::string> DegreeCountOperator::getOutputVariables() const {
    return child ? child->getOutputVariables() : std::vector<std::string>{};
}

std::string DegreeCountOperator::toString() const {
    std::string text = "DegreeCount(" + sourceVariable + " - [:" + edgeType + "] " + direction;
    for (const std::string& label : targetLabels) text += " :" + label;
    return text + ")";
}

std::vector<PhysicalOperator*> DegreeCountOperator::getChildren() const {
    if (!child) return {};
    return {child.get()};
}

}  // namespace graph::query::execution::operators
