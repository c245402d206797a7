#pragma once

#include <memory>
#include <string>
#include <vector>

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

struct ProjectItem {
    std::shared_ptr<expressions::Expression> expression;  // may be null: the column is null
    std::string alias;
};

// RETURN and WITH: each output record holds exactly the projected columns.
// A bare variable carries the input's node, edge or value binding itself.
// DISTINCT keeps the first row of each combination of values over the run.
class ProjectOperator : public PhysicalOperator {
public:
    using RecordFingerprint = operators::RecordFingerprint;
    using RecordFingerprintHash = operators::RecordFingerprintHash;

    ProjectOperator(std::unique_ptr<PhysicalOperator> child, std::vector<ProjectItem> items, bool distinct,
                    storage::DataManager* dataManager);
    ~ProjectOperator() override;

    void open() override;
    RecordBatch next() override;
    void close() override;
    bool restartable() const override { return true; }
    void recycle(std::vector<Record>&& spent) override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    Record projectRecord(const Record& input) const;
    // Per column: the node's or edge's id, else the value, else null.
    RecordFingerprint buildFingerprint(const Record& projected) const;

private:
    // projectRecord into a record whose storage is reused.
    void projectInto(const Record& input, Record& out) const;
    // buildFingerprint into a key whose storage is reused.
    void fillFingerprint(const Record& projected, RecordFingerprint& f) const;
    // DISTINCT when the aliases are distinct: computes each column of the
    // row once, straight into probe_, and builds the output row only when
    // the key is new.
    void projectDistinct(const Record& input, std::vector<Record>& output);

    std::unique_ptr<PhysicalOperator> child_;
    std::vector<ProjectItem> items_;
    bool distinct_;
    storage::DataManager* dataManager_;
    FingerprintSet<false> seenFingerprints_;
    RecordFingerprint probe_;
    // The key of the row projectDistinct keys: one pointer per column into
    // the input row or into probe_.values, which holds ids and evaluated
    // values.
    std::vector<const PropertyValue*> probeColumns_;
    std::vector<expressions::PropertyReader> readers_;
    // DISTINCT projects each row here first: a repeated row allocates nothing.
    Record scratch_;
    // The row each projection is built in before it takes the row's place;
    // between batches it holds no binding, only its lists' storage.
    Record projected_;
    // No alias repeats, so a column's key is what the output row binds under
    // its alias, and projectDistinct may key rows before building them.
    bool uniqueAliases_ = true;
    // Per column of the row being keyed: the bare variable's node or edge.
    std::vector<const Node*> keyNodes_;
    std::vector<const Edge*> keyEdges_;
};

}  // namespace graph::query::execution::operators
