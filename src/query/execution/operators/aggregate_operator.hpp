#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/execution/operators/aggregate_accumulators.hpp"
#include "query/execution/operators/aggregate_groups.hpp"
#include "query/execution/operators/aggregate_spill.hpp"
#include "query/execution/operators/value_fingerprint.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/expressions/property_reader.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

class NodeScanOperator;
class FilterOperator;
class WeightedRowsOperator;

struct GroupByItem {
    std::shared_ptr<expressions::Expression> expression;  // may be empty: null
    std::string alias;
};

struct AggregateItem {
    AggregateFunctionKind function = 0;
    std::shared_ptr<expressions::Expression> expression;  // empty for count of rows
    std::string alias;
    bool distinct = false;
    double percentile = 0.5;  // kinds 8 and 9; must lie in 0..1
};

// Grouping and aggregation. Drains its input, then returns the groups in
// order of first appearance, 1000 records a batch (a grouping of no rows
// still gives one empty batch). Groups are keyed on their values by value
// equality (1 and 1.0 are two groups, NaN groups with NaN); a grouping item
// that is a bare node or edge variable groups on the entity's id and binds
// the entity itself. A group's record is built only when its batch is asked
// for, and the groups are freed as they are read out: a consumer that keeps
// few rows (a sort under LIMIT) never sees a record per group at once.
//
// Groups whose storage outgrows the spill budget stop growing in memory:
// the rows of groups not held go to temporary files by hash partition
// (aggregate_spill.hpp), each grouped alone once the held groups are read
// out, and spilled again if it too outgrows the budget. Those groups come
// out after the held ones, each partition's in order of first appearance.
// Keys holding an entity always stay in memory: their groups bind it.
class AggregateOperator : public PhysicalOperator {
public:
    AggregateOperator(std::unique_ptr<PhysicalOperator> child, std::vector<AggregateItem> aggregateItems,
                      std::vector<GroupByItem> groupByItems, storage::DataManager* dataManager);
    ~AggregateOperator() override;

    // Bytes of groups held in memory before the rows of further groups go to
    // temporary files.
    static constexpr size_t kDefaultSpillBudget = size_t{1} << 20;
    void setSpillBudget(size_t bytes) { spillBudget_ = bytes; }
    // The budget operators made from now on start with (tests lower it to
    // make small groupings spill).
    static void setDefaultSpillBudget(size_t bytes);

    // Refuses a percentile outside 0..1 or NaN before reading any input.
    void open() override;
    RecordBatch next() override;
    void close() override;
    // The one row of a grouping without grouping items is built again in
    // the vector handed back.
    void recycle(std::vector<Record>&& spent) override;
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override { return {child_.get()}; }

private:
    // How one grouping value or aggregate argument is read from each row.
    struct ValueSource {
        explicit ValueSource(const expressions::Expression* e);
        const expressions::Expression* expression;
        const std::string* bareVariable = nullptr;
        expressions::PropertyReader property;
    };

    // The accumulators of one group (or of the single group): a plain
    // count's integer in counts, any other item's object in objects.
    struct Slots {
        std::unique_ptr<AggregateAccumulator>* objects;
        int64_t* counts;
    };
    Slots slotsOf(size_t group) { return {groups_.accumulators(group), groups_.counts(group)}; }
    // One fresh accumulator object per item that needs one.
    void freshAccumulators(std::unique_ptr<AggregateAccumulator>* objects) const;
    // Item's accumulator takes one value (a count only a non-null one).
    void fold(const Slots& slots, size_t item, const PropertyValue& value) {
        if (countSlot_[item] >= 0) {
            if (!value.isNull()) ++slots.counts[countSlot_[item]];
        } else {
            slots.objects[objectSlot_[item]]->update(value);
        }
    }
    PropertyValue resultOf(const Slots& slots, size_t item) const;
    void updateAccumulators(const Record& record, const Slots& slots);
    PropertyValue evaluate(const expressions::Expression* expression, const Record& record) const;
    // The row's value for the source: where the row holds it, else evaluated
    // into scratch. A bare variable bound to a node or an edge gives its id.
    const PropertyValue* read(ValueSource& source, const Record& record, PropertyValue& scratch) const;
    void addGroup(const Record& record, uint64_t hash);
    // Folds one row into its group (or the single group); false when the
    // row went to a temporary file instead.
    bool accumulate(const Record& record);
    // The accumulators of the row's group, the group made when new; none
    // when the group is not held, its key then in probe_ for spillRow.
    std::optional<Slots> accumulatorsOf(const Record& record);
    // The same for the key already in probe_.
    std::optional<Slots> slotsOfProbe(const Record& record);
    // Item's accumulator takes the value weight times.
    void foldWeighted(const Slots& slots, size_t item, const PropertyValue& value, int64_t weight);
    // Whether rows of groups not held go to temporary files from now on.
    bool spilling();
    // Writes the row of weight to its key's partition.
    void spillRow(const Record& record, int64_t weight);
    // Folds one row read back from a partition.
    void foldSpilledRow(const std::string& row);
    // The partitions written since the groups in memory began wait their turn.
    void finishSpilling();
    // Groups the next waiting partition; false when none is left.
    bool loadNextPartition();
    void dropSpill();
    // The records of the next batch of groups, the groups read freed and the
    // waiting partitions grouped as their turn comes; all of them are gone
    // when it fails. Empty when no group is left.
    std::vector<Record> takeGroupRecords();
    // Frees the groups; after a large grouping, gives the freed heap back
    // to the system (then true), and again at close.
    bool releaseGroups();
    void buildGroupRecords(std::vector<Record>& output, size_t last);
    // The child as a scan whose rows can be read as values alone: every item
    // reads the scanned node only through the keys the scan loads.
    // Filters between it and this operator go to scanFilters_, lowest first.
    NodeScanOperator* valueScanOf();
    NodeScanOperator* findValueScan();
    // The child as weighted rows, or null; found once.
    WeightedRowsOperator* weightedChild();
    // Drains the value scan, each row bound as one reused node that carries
    // just the row's values.
    void accumulateScanValues(NodeScanOperator& scan);

    std::unique_ptr<PhysicalOperator> child_;
    std::vector<AggregateItem> aggregateItems_;
    std::vector<GroupByItem> groupByItems_;
    storage::DataManager* dataManager_;
    std::vector<ValueSource> groupSources_;
    std::vector<ValueSource> argumentSources_;
    // Per aggregate item: its place among a group's counts (a count of rows
    // or values without DISTINCT, held as an integer) or, -1 there, among
    // its accumulator objects.
    std::vector<int32_t> countSlot_;
    std::vector<int32_t> objectSlot_;
    // The single group's, without grouping items.
    std::vector<std::unique_ptr<AggregateAccumulator>> accumulators_;
    std::vector<int64_t> counts_;
    // Groups in order of first appearance, found by their key values.
    AggregateGroups groups_;
    FingerprintIndex groupIndex_;
    // The key of the row being grouped, one pointer per item into the row or
    // into probeScratch_: a row of a known group copies and allocates nothing.
    std::vector<const PropertyValue*> probe_;
    std::vector<PropertyValue> probeScratch_;
    PropertyValue argumentScratch_;
    const PropertyValue one_{int64_t{1}};
    // The value scan's row: a node of this operator's own, rebound to each
    // row's values. No item can keep the node (none reads it bare), so it
    // never outlives the row it shows.
    std::vector<PropertyValue> scanValues_;
    std::shared_ptr<Node> scanNode_;
    Record scanRow_;
    // Where every grouping item is a pure function of some loaded keys, the
    // group of a row follows from those keys' values: groupMemo_ maps each
    // tuple of them seen (exactly, doubles by their bits) to its group, so a
    // repeated tuple neither evaluates nor hashes the grouping items.
    struct MemoEntry {
        std::vector<PropertyValue> values;
        size_t group;
    };
    std::vector<MemoEntry> groupMemo_;
    std::vector<const FilterOperator*> scanFilters_;
    NodeScanOperator* valueScan_ = nullptr;
    bool valueScanKnown_ = false;
    WeightedRowsOperator* weighted_ = nullptr;
    bool weightedKnown_ = false;
    // The weighted child's weights per batch, and the items that are not
    // counts of rows; kept for the next run.
    std::vector<int64_t> weights_;
    std::vector<size_t> weightedOthers_;
    // The output row handed back by the reader, cleared, for the next run.
    std::vector<Record> spareOutput_;
    size_t lastGroup_ = 0;  // the group accumulate last folded into
    FingerprintIndex groupMemoIndex_;
    bool drained_ = false;  // the input is folded; groups are being read out
    size_t emitted_ = 0;    // groups read out so far
    bool finished_ = false;
    bool trimDue_ = false;  // a large grouping was freed since open

    size_t spillBudget_;
    size_t objectCount_ = 0;  // accumulator objects per group
    size_t countCount_ = 0;   // plain counts per group
    // How many times the rows of the groups in memory were spilled before.
    unsigned depth_ = 0;
    bool spillUnavailable_ = false;  // no temporary file could be made
    std::unique_ptr<SpillPartitions> spill_;
    std::vector<std::pair<std::unique_ptr<SpillFile>, unsigned>> pending_;
    SpillValues held_;
    std::string spillScratch_;
    std::vector<PropertyValue> spilledKeys_;
    uint64_t probeHash_ = 0;  // of the key slotsOfProbe did not find
};

}  // namespace graph::query::execution::operators
