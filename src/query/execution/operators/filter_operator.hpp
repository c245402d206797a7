#pragma once

#include <functional>
#include <memory>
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

// Keeps the records for which the condition holds, in input order. Never
// hands on an empty batch; batches of 4096+ records on a pool of two or more
// threads are decided in chunks on the pool. Traced as "filter".
class FilterOperator : public PhysicalOperator {
public:
    FilterOperator(std::unique_ptr<PhysicalOperator> child, std::function<bool(const Record&)> predicate,
                   std::string description);
    FilterOperator(std::unique_ptr<PhysicalOperator> child, std::shared_ptr<expressions::Expression> expression,
                   storage::DataManager* dataManager, std::string description);
    ~FilterOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    void recycle(std::vector<Record>&& spent) override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    // The expression wins when both forms are present; neither throws
    // std::bad_function_call.
    bool evaluateRecord(const Record& record) const;

    // A test, asked once per batch, of whether the rows the child gives now
    // all hold the condition already (a lookup that answered it exactly);
    // such a batch passes unread.
    void passWhen(std::function<bool()> answered) { answered_ = std::move(answered); }

private:
    std::unique_ptr<PhysicalOperator> child_;
    std::function<bool(const Record&)> predicate_;
    std::shared_ptr<expressions::Expression> expression_;
    storage::DataManager* dataManager_ = nullptr;
    std::string description_;
    std::function<bool()> answered_;
};

}  // namespace graph::query::execution::operators
