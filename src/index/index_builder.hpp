#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace graph::storage {
class DataManager;
class FileStorage;
}

namespace graph::query::indexes {

class IndexBuildTargets;

// Fills a label, edge-type, property or composite index from the entities
// that exist: every live entity up to the highest id allocated, pending
// changes included, in windows of ids. A label or property back-fill builds
// a new tree apart from the live one and swaps it in only when complete; a
// failure deletes the new tree and leaves the index as it was.
class IndexBuilder {
public:
    using IdRange = std::pair<int64_t, int64_t>;

    IndexBuilder(const std::shared_ptr<IndexBuildTargets>& targets, std::shared_ptr<storage::FileStorage> storage);
    ~IndexBuilder();

    // The id ranges of the kind's stored segments (as their headers record
    // them), in the tracker's order.
    std::vector<IdRange> getNodeIdRanges() const;
    std::vector<IdRange> getEdgeIdRanges() const;

    // Each returns true when the build ran to its end; false (nothing
    // changed) when it failed.
    bool buildNodeLabelIndex() const;
    bool buildEdgeTypeIndex() const;
    bool buildNodePropertyIndex(const std::string& key) const;
    bool buildEdgePropertyIndex(const std::string& key) const;
    // Enters every node that holds all keys with non-null values into the
    // (new, empty) composite index; throws on failure.
    void buildCompositeIndex(const std::vector<std::string>& keys) const;
    // Feeds every live node carrying the label to the label's vector
    // indexes, one node at a time so that each links into the graph of
    // those before it.
    void buildVectorIndex(const std::string& label) const;
    // Before a vector index is made: throws std::runtime_error naming the
    // first live node of the label whose list under the property the index
    // could not hold, so that no node is left out of it unseen. A dimension
    // below 1 passes (index creation refuses it).
    void checkVectorIndex(const std::string& name, const std::string& label, const std::string& property,
                          int32_t dimension, const std::string& metric) const;

private:
    template <class T>
    bool buildLabels(bool nodes) const;
    template <class T>
    bool buildProperty(bool nodes, const std::string& key) const;
    std::vector<IdRange> rangesOf(uint32_t kind) const;

    // The index manager owns the builder and is its targets: a shared
    // pointer back would keep both, and the storage they hold, alive for ever.
    IndexBuildTargets* targets_;
    std::shared_ptr<storage::FileStorage> storage_;
    std::shared_ptr<storage::DataManager> dataManager_;
};

} // namespace graph::query::indexes
