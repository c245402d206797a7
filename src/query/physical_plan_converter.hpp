#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::storage::constraints {
class ConstraintManager;
}
namespace graph::query::indexes {
class IndexManager;
}
namespace graph::query::algorithm {
class GraphProjectionManager;
}
namespace graph::query::logical {
class LogicalOperator;
class LogicalNodeScan;
}
namespace graph::query::execution {
class PhysicalOperator;
struct NodeScanConfig;
}
namespace graph::query::expressions {
class Expression;
}
namespace graph::query::execution::operators {
class RecordInjectorOperator;
struct AggregateItem;
}

namespace graph::query {

// Turns an optimized logical plan into a tree of physical operators, one
// operator kind at a time (convert dispatches to the member of the kind).
// The logical tree is only read: texts, lists and values are copied into
// the operators, expressions are shared with the plan.
//
// The node scan alone decides anything: its access path, from the indexes
// that exist at conversion time. The parameters are those of the execution
// the tree is built for; they fix what must be known before the tree runs
// (procedure arguments, percentiles), everything else reads them from the
// query context later.
//
// One converter serves one conversion on one thread: the const members
// share the pending-injector slot that places a FOREACH or CALL body's
// leaf. Failures are exceptions; operators built so far are released and
// the logical plan stays usable.
class PhysicalPlanConverter {
public:
    using ParameterMap = PropertyMap;

    // The projection manager may be null (procedures then get none); the
    // counts are the plan cache's as read just before the conversion.
    PhysicalPlanConverter(std::shared_ptr<storage::DataManager> dataManager,
                          std::shared_ptr<indexes::IndexManager> indexManager,
                          std::shared_ptr<storage::constraints::ConstraintManager> constraintManager,
                          std::shared_ptr<algorithm::GraphProjectionManager> projectionManager = nullptr,
                          uint64_t planCacheHits = 0, uint64_t planCacheMisses = 0, ParameterMap parameters = {});
    ~PhysicalPlanConverter();
    PhysicalPlanConverter(const PhysicalPlanConverter&) = delete;
    PhysicalPlanConverter& operator=(const PhysicalPlanConverter&) = delete;

    // The physical tree of op and everything below it. A null op is a
    // std::invalid_argument; a kind without conversion a std::runtime_error.
    std::unique_ptr<execution::PhysicalOperator> convert(const logical::LogicalOperator* op) const;

    // Whether a conversion of this converter so far read a parameter's
    // value: such a tree holds those values and fits no other execution.
    bool readParameters() const { return parametersRead_; }

    // Moves whenever anything a conversion reads besides the plan and the
    // parameters may have changed: which indexes exist (indexManager's own
    // generation; may be null), which names have tokens, a switch below, or
    // a caller's environmentChanged. Trees converted at another value may
    // decide differently from a fresh conversion.
    static uint64_t environmentGeneration(const indexes::IndexManager* indexManager);
    static void environmentChanged();

    // Off, every scan and hop loads whole property maps; for comparing rows
    // against the narrowed loads only.
    static void setNarrowLoads(bool enabled);
    // Off, conditions never turn scans into lookups; for comparing rows
    // against plain scans and filters only.
    static void setLookups(bool enabled);
    // Off, a hop or a scan under a grouping that only counts its rows is
    // expanded row by row; for comparing rows against the general path only.
    static void setDegreeCounts(bool enabled);

    using LogicalPtr = const logical::LogicalOperator*;

    // A lookup a condition above a scan asks for: the nodes whose key (or
    // id) equals value, or one of its elements when list. value reads no
    // name for a lookup of its own and only names of other inputs for a
    // lookup per row of a join.
    struct ScanLookup {
        bool byId = false;
        std::string key;
        std::shared_ptr<expressions::Expression> value;
        bool list = false;
        // byId of a relationship: 1 its source, 2 its target, 3 both ends.
        int32_t edgeEnds = 0;
        // key STARTS WITH value: the strings that begin with it, a range of
        // the index.
        bool prefix = false;
        // The condition the lookup was read from.
        const expressions::Expression* predicate = nullptr;
    };
    // Inputs of a join tree that are looked up per row of the others.
    struct JoinLookups {
        std::vector<LogicalPtr> drivers;
        std::vector<std::pair<LogicalPtr, ScanLookup>> targets;
    };

private:
    using OperatorPtr = std::unique_ptr<execution::PhysicalOperator>;

    // Record injection: converts a FOREACH or CALL body with a fresh
    // injector pending for its first single-row leaf. The injector is
    // handed back only when the body took it; the slot is empty afterwards.
    OperatorPtr convertBody(LogicalPtr body, execution::operators::RecordInjectorOperator*& injector) const;

    // Narrow loads. In a read-only chain of row-shaping operators and hops
    // over one node scan, a node or relationship variable read only as
    // v.key with constant keys is loaded with just those keys (none at all
    // when nothing reads it); any other use loads it whole. Decided once,
    // at the root; the keys of an operator not narrowed are absent.
    struct NarrowLoad {
        std::optional<std::vector<std::string>> nodeKeys;  // the scanned or reached node
        std::optional<std::vector<std::string>> edgeKeys;  // the hop's relationship
    };
    void chooseNarrowLoads(LogicalPtr root) const;
    const NarrowLoad* narrowLoadOf(LogicalPtr op) const;

    // Scans. planned: the plan's own scan that op stands in for, whose
    // narrow load op takes. With a lookup, every condition of the scan is
    // a filter above it.
    OperatorPtr convertNodeScan(LogicalPtr op, LogicalPtr planned = nullptr,
                                const ScanLookup* lookup = nullptr) const;
    execution::NodeScanConfig scanConfigOf(LogicalPtr scan, const ScanLookup* lookup) const;

    // Conditions that a lookup answers: a chain of filters over a scan, or
    // over a join whose scans other inputs' rows can look up. The filters
    // all stay, so the rows are the filters' rows.
    std::optional<ScanLookup> scanLookupFor(const std::vector<LogicalPtr>& filters, LogicalPtr scan) const;
    std::optional<JoinLookups> joinLookupsFor(const std::vector<LogicalPtr>& filters, LogicalPtr join) const;
    // id(r) = value over a hop of r straight from a scan: the scan reads
    // the ends of those relationships.
    std::optional<ScanLookup> hopLookupFor(const std::vector<LogicalPtr>& filters, LogicalPtr hop) const;
    // Null when no lookup applies.
    OperatorPtr convertFilterLookup(LogicalPtr op) const;

public:
    // What EXPLAIN adds to an operator's text: the way each scan finds its
    // nodes, the joins answered by lookups, and the conditions a scan or a
    // hop evaluates itself.
    using AccessNotes = std::unordered_map<LogicalPtr, std::string>;
    AccessNotes describeAccess(LogicalPtr root) const;

private:
    void noteAccess(LogicalPtr op, AccessNotes& notes) const;
    // How the scan finds its nodes, then the conditions it evaluates.
    std::string scanNote(LogicalPtr scan, const ScanLookup* lookup) const;

    // Row shaping.
    OperatorPtr convertFilter(LogicalPtr op) const;
    OperatorPtr convertProject(LogicalPtr op) const;
    OperatorPtr convertAggregate(LogicalPtr op) const;
    OperatorPtr convertSort(LogicalPtr op) const;

    // Pattern expansion.
    OperatorPtr convertTraversal(LogicalPtr op) const;
    // The hop below a grouping (op) as weighted rows when the grouping
    // reads nothing of the hop's relationship or far node but counts its
    // rows; those counts in items become counts of rows. Null otherwise.
    OperatorPtr convertDegreeCount(LogicalPtr op, std::vector<execution::operators::AggregateItem>& items) const;
    // Whether convertDegreeCount applies to op: per aggregate item, whether
    // it counts the hop's rows. Absent where it does not apply.
    std::optional<std::vector<bool>> degreeCountRowsOf(LogicalPtr op) const;
    // A grouping of nothing (op) that only counts the rows of a scan whose
    // labels alone pick its nodes: that scan, else null.
    const logical::LogicalNodeScan* nodeCountScanOf(LogicalPtr op) const;
    // That grouping's input as one row weighted by the count of the scan's
    // nodes, taken from storage; its counts in items become counts of
    // rows. Null where nodeCountScanOf is.
    OperatorPtr convertNodeCount(LogicalPtr op, std::vector<execution::operators::AggregateItem>& items) const;
    OperatorPtr convertVarLengthTraversal(LogicalPtr op) const;

    // Writes.
    OperatorPtr convertCreateNode(LogicalPtr op) const;
    OperatorPtr convertCreateEdge(LogicalPtr op) const;
    OperatorPtr convertSet(LogicalPtr op) const;
    OperatorPtr convertDelete(LogicalPtr op) const;
    OperatorPtr convertRemove(LogicalPtr op) const;
    OperatorPtr convertMergeNode(LogicalPtr op) const;
    OperatorPtr convertMergeEdge(LogicalPtr op) const;

    // Schema statements.
    OperatorPtr convertCreateIndex(LogicalPtr op) const;
    OperatorPtr convertDropIndex(LogicalPtr op) const;
    OperatorPtr convertShowIndexes(LogicalPtr op) const;
    OperatorPtr convertCreateVectorIndex(LogicalPtr op) const;
    OperatorPtr convertCreateConstraint(LogicalPtr op) const;
    OperatorPtr convertDropConstraint(LogicalPtr op) const;
    OperatorPtr convertShowConstraints(LogicalPtr op) const;

    // Plain mappings and control.
    OperatorPtr convertLimit(LogicalPtr op) const;
    OperatorPtr convertSkip(LogicalPtr op) const;
    OperatorPtr convertJoin(LogicalPtr op) const;
    OperatorPtr convertOptionalMatch(LogicalPtr op) const;
    OperatorPtr convertUnwind(LogicalPtr op) const;
    OperatorPtr convertUnion(LogicalPtr op) const;
    OperatorPtr convertSingleRow(LogicalPtr op) const;
    OperatorPtr convertTransactionControl(LogicalPtr op) const;
    OperatorPtr convertCallProcedure(LogicalPtr op) const;
    OperatorPtr convertExplain(LogicalPtr op) const;
    OperatorPtr convertProfile(LogicalPtr op) const;
    OperatorPtr convertForeach(LogicalPtr op) const;
    OperatorPtr convertCallSubquery(LogicalPtr op) const;
    OperatorPtr convertLoadCsv(LogicalPtr op) const;
    OperatorPtr convertNamedPath(LogicalPtr op) const;

    std::shared_ptr<storage::DataManager> dataManager_;
    std::shared_ptr<indexes::IndexManager> indexManager_;
    std::shared_ptr<storage::constraints::ConstraintManager> constraintManager_;
    std::shared_ptr<algorithm::GraphProjectionManager> projectionManager_;
    uint64_t planCacheHits_ = 0;
    uint64_t planCacheMisses_ = 0;
    ParameterMap parameters_;
    // Full only while a body is converted, until its first single-row leaf
    // takes the injector.
    mutable std::unique_ptr<execution::operators::RecordInjectorOperator> pendingInjector_;
    // Set by the leaf that takes the pending injector: the flag of the body
    // conversion that made it (a nested body replacing it leaves it false).
    mutable bool* pendingTaken_ = nullptr;
    mutable bool parametersRead_ = false;
    mutable bool narrowChosen_ = false;
    mutable std::unordered_map<LogicalPtr, NarrowLoad> narrowLoads_;
    // Scans below a hop that a condition above the hop turned into lookups.
    mutable std::unordered_map<LogicalPtr, ScanLookup> scanLookups_;
    // Sorts under a LIMIT (through SKIP and row-wise projections): how many
    // of their first rows can reach it.
    mutable std::unordered_map<LogicalPtr, uint64_t> sortBounds_;
};

}  // namespace graph::query
