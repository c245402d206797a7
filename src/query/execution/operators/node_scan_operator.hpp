#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/node_scan_config.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/token_lookup.hpp"

namespace graph::storage {
class DataManager;
}

namespace graph::query::indexes {
class IndexManager;
}

namespace graph::query::execution::operators {

// The source of node rows: one record per active node among the candidates
// of its description that carries every label, in ascending id order.
//
// open sorts the candidates and drops repeats; a scan of every node holds
// them as runs of consecutive ids (a live segment's used slots, a pending
// node) rather than listing each. next hands them out in windows of 1000 (a
// window without a surviving node gives an empty batch while candidates
// remain), or, with a pool of two or more threads and 4096 candidates or
// more left, loads up to 32768 of them at a time in three phases on the
// pool: node slots straight from the file, property records in one bulk
// read, records built per segment.
//
// The parallel load reads the file as last saved. It runs only when that is
// what the query thread would read: no pending change at all, or, in a
// read-only transaction, a snapshot without node, property or blob changes
// (its tasks then read under that snapshot). Otherwise the windows run.
class NodeScanOperator : public PhysicalOperator {
public:
    NodeScanOperator(std::shared_ptr<storage::DataManager> dataManager,
                     std::shared_ptr<indexes::IndexManager> indexManager, NodeScanConfig config);

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    // A small spent batch is kept, its records cleared, for the next batch.
    void recycle(std::vector<Record>&& spent) override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;

    // The nodes of ids (ascending candidates) from the file; an empty batch
    // when none survives. Throws std::runtime_error when the file is shorter
    // than its segment index says.
    RecordBatch parallelLoadBatch(const std::vector<int64_t>& ids);

    // For a lookup scan driven by another operator's rows: the value the
    // next open looks up, in place of the lookup expression's.
    void setLookupValue(PropertyValue value);

    // Whether the candidates of the last open are exactly the nodes whose
    // key equals the looked-up value, as = decides: one integer, string or
    // boolean answered by the index tree of its own kind. The filter of
    // that condition then has nothing left to remove.
    bool lookupIsExact() const { return exactLookup; }

    // For a consumer that reads nothing of the nodes but the keys of
    // config.loadKeys (which must be set): the rows next would give, as
    // their values only. Replaces values with rows * loadKeys->size()
    // values, row by row, the value of loadKeys[i] at i (null where the node
    // has none). False, with nothing read, where next gives no batch.
    bool nextValues(std::vector<PropertyValue>& values, size_t& rows);
    const NodeScanConfig& getConfig() const { return config; }

private:
    bool fileMatchesThreadView() const;
    // The rows of the window of candidates in window_.
    RecordBatch windowRows();
    // The next count candidates (fewer at the end) into window_.
    void takeCandidates(uint64_t count);
    uint64_t candidatesLeft() const { return candidateCount - position; }
    std::vector<int64_t> candidatesOf(NodeScanKind kind) const;
    // The lookup's candidates into candidateIds (empty on entry).
    void lookupCandidates();
    std::vector<int64_t> findByValue(const std::string& key, const PropertyValue& value) const;
    // The same into ids, which it replaces.
    void findByValue(const std::string& key, const PropertyValue& value, std::vector<int64_t>& ids) const;
    const std::string& kindPhase() const;

    std::shared_ptr<storage::DataManager> dataManager;
    std::shared_ptr<indexes::IndexManager> indexManager;
    NodeScanConfig config;
    // The candidates, ascending and each once: listed, or (a scan of every
    // node) as disjoint runs [first, last].
    std::vector<int64_t> candidateIds;
    std::vector<std::pair<int64_t, int64_t>> candidateRuns;
    uint64_t candidateCount = 0;
    uint64_t position = 0;  // candidates handed out
    size_t runIndex = 0;    // the run holding the next candidate
    int64_t runNext = 0;    // the next candidate of that run
    std::vector<int64_t> window_;
    // Records of a spent batch, every one cleared: the next batch is built
    // in them. Small, so an idle tree stays small.
    std::vector<Record> spare_;
    std::vector<int64_t> labelTokenIds;
    std::vector<TokenLookup> labelLookups;  // one per label of config.labels
    std::optional<PropertyValue> suppliedValue;
    bool exactLookup = false;
    PropertyValue exactValue;  // the value an exact lookup looked up
};

}  // namespace graph::query::execution::operators
