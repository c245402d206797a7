#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

struct SortItem {
    std::shared_ptr<expressions::Expression> expression;  // an empty key takes no part
    bool ascending = true;
};

// ORDER BY. Drains its input, sorts it, hands it out 1000 records at a time.
// Keys use the query ordering (integers and doubles by exact value, NaN after
// every number, null last ascending and first descending); a pair equal on
// one key goes to the next, and records equal on every key keep their input
// order. Each key is evaluated once per record. More than 8191 records on a
// pool of two or more threads are sorted in chunks on the pool and merged
// pairwise. Traced as "sort".
//
// Under LIMIT (and SKIP) only the first rows are wanted: keepFirst(m) makes
// it hold just the best m records while it drains, in a bounded heap, and
// hand out exactly the first m rows the full sort would give.
class SortOperator : public PhysicalOperator {
public:
    SortOperator(std::unique_ptr<PhysicalOperator> child, std::vector<SortItem> sortItems,
                 storage::DataManager* dataManager = nullptr);
    ~SortOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    // Hands out at most rows records, the first of the sorted order.
    void keepFirst(uint64_t rows) { keep_ = rows; }
    bool restartable() const override { return true; }
    std::vector<std::string> getOutputVariables() const override { return child_->getOutputVariables(); }
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override { return {child_.get()}; }

private:
    void performSort();
    // Drains the input keeping the best keep_ records, sorted, in records_.
    void collectBest();

    std::unique_ptr<PhysicalOperator> child_;
    std::vector<SortItem> sortItems_;
    storage::DataManager* dataManager_;
    // The input's batches as they came, and a pointer to each record in
    // input order: records are never moved to be sorted, nor held twice.
    std::vector<std::vector<Record>> batches_;
    std::vector<Record*> records_;
    // Positions in records_ in sorted order; empty when nothing was sorted.
    std::vector<uint32_t> order_;
    uint64_t nextIndex_ = 0;
    // How many records can be asked for; all of them when unbounded.
    std::optional<uint64_t> keep_;
    bool sorted_ = false;
};

}  // namespace graph::query::execution::operators
