/*
 * Support for tests of operators that write to the graph. Prepared records are wrapped as a source
 * operator, the operator under test is put on top of it, and the helpers here run it to its end
 * and collect what it returns. The fixture then supplies node records to feed in and the ids of
 * the nodes that are left, so a test can compare the graph before and after.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"
#include "index/constraint_fixture.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/execution/operator_test_support.hpp"
#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/query_context.hpp"

namespace graph::test {

using query::execution::PhysicalOperator;
using query::execution::Record;
using query::execution::RecordBatch;
using Batches = std::vector<std::vector<Record>>;

using BatchSource = query::execution::testing::BatchSourceOperator;

// The outer vector holds batches and each inner one the records of a batch, so a test decides
// where batches end.
inline std::unique_ptr<PhysicalOperator> source(Batches batches) {
    return std::make_unique<BatchSource>(std::move(batches));
}
inline std::unique_ptr<PhysicalOperator> oneRecord(Record record) {
    return source({{std::move(record)}});
}

// open, every batch until the end, close.
inline Batches drain(PhysicalOperator& op) {
    Batches out;
    // open has to come before the first next. The loop ends at the first empty result, and batches
    // are moved out rather than copied.
    op.open();
    while (RecordBatch batch = op.next()) out.push_back(std::move(*batch));
    op.close();
    return out;
}
// Joins the batches in order. Use drain instead where the batch sizes matter.
inline std::vector<Record> rowsOf(PhysicalOperator& op) {
    std::vector<Record> rows;
    for (auto& batch : drain(op)) {
        for (auto& record : batch) rows.push_back(std::move(record));
    }
    return rows;
}

using ExprPtr = std::shared_ptr<query::expressions::Expression>;
// These builders return shared pointers, so one expression can be given to several owners.
inline ExprPtr lit(int64_t v) { return std::make_shared<query::expressions::LiteralExpression>(v); }
inline ExprPtr lit(const std::string& v) { return std::make_shared<query::expressions::LiteralExpression>(v); }
inline ExprPtr nullLit() { return std::make_shared<query::expressions::LiteralExpression>(); }
inline ExprPtr var(const std::string& name) {
    return std::make_shared<query::expressions::VariableReferenceExpression>(name);
}
inline ExprPtr prop(const std::string& name, const std::string& key) {
    return std::make_shared<query::expressions::VariableReferenceExpression>(name, key);
}
inline ExprPtr param(const std::string& name) {
    return std::make_shared<query::expressions::ParameterExpression>(name);
}

// A graph on a fresh file, with the index and constraint managers wired as
// the engine wires them.
class WriteOperatorTest : public ConstraintTest {
protected:
    std::shared_ptr<storage::DataManager> dmPtr() const { return db->getStorage()->getDataManager(); }
    Record bindNode(const std::string& name, int64_t id) const {
        Record r;
        Node n = dm().getNode(id);
        // The properties come from a call of their own and are put on the local copy, so the
        // record carries them along with the node.
        n.setProperties(dm().getNodeProperties(id));
        r.setNode(name, n);
        return r;
    }
    std::vector<int64_t> liveNodes() const {
        std::vector<int64_t> ids;
        // Ids start at 1 and the highest one is included. Deleted nodes leave gaps in that range,
        // which isActive filters out.
        for (int64_t id = 1; id <= maxNodeId(); ++id) {
            if (dm().getNode(id).isActive()) ids.push_back(id);
        }
        return ids;
    }
};

}  // namespace graph::test
