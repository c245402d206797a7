#pragma once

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

class RecordInjectorOperator;

// FOREACH (x IN list | updates): for every element of each input row's list
// the body runs once on a copy of the row binding the element (opened,
// drained and closed). Its rows are discarded; the input rows pass through
// unchanged. Without a child a single empty row is the input.
class ForeachOperator : public PhysicalOperator {
public:
    // injector is the body's leaf, owned by the body; either may be null.
    ForeachOperator(std::unique_ptr<PhysicalOperator> child, std::string variable,
                    std::shared_ptr<expressions::Expression> listExpression, std::unique_ptr<PhysicalOperator> body,
                    RecordInjectorOperator* injector, std::shared_ptr<storage::DataManager> dataManager = nullptr);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    // The child, then the body, so the pool and context reach the body.
    std::vector<PhysicalOperator*> getChildren() const override;

private:
    void runBody(const Record& record);

    std::unique_ptr<PhysicalOperator> child;
    std::string variable;
    std::shared_ptr<expressions::Expression> listExpression;
    std::unique_ptr<PhysicalOperator> body;
    bool executed = false;
    RecordInjectorOperator* injector;
    std::shared_ptr<storage::DataManager> dataManager;
};

}  // namespace graph::query::execution::operators
