#pragma once

#include <memory>

#include "query/logical/logical_operator.hpp"

namespace graph::query {

namespace optimizer {
class Optimizer;
}
class PhysicalTreePool;

// The unit of planning: a logical plan and what the engine must know of it
// before running it. Moved, never copied. A plan fresh from the parser owns
// its tree (root); one served by the plan cache shares the cache's tree,
// which nothing changes once cached (shared), so a hit copies no tree.
struct QueryPlan {
    std::unique_ptr<logical::LogicalOperator> root;  // null for the empty plan
    std::shared_ptr<const logical::LogicalOperator> shared;
    bool mutatesData = false;    // refused by a read-only transaction
    bool mutatesSchema = false;  // empties the plan cache; refused in a read-write transaction
    bool cacheable = true;
    bool optimized = true;       // the root's kind admits the optimizer passes
    // The physical trees kept for a cached read plan, shared by the cache's
    // entry and every plan it hands out; null where every run converts.
    std::shared_ptr<PhysicalTreePool> trees;

    // The tree to run, whichever holds it; null for the empty plan.
    const logical::LogicalOperator* tree() const { return root ? root.get() : shared.get(); }
};

// The optimizer never sees more passes than this over one plan.
inline constexpr int MAX_OPTIMIZER_PASSES = 10;

// Wraps a finished plan. Schema, transaction-control, EXPLAIN and PROFILE
// roots are neither optimized nor cacheable; a bare procedure call is
// cacheable only; everything else, the empty plan included, is both, and
// runs the optimizer's rules in passes until a pass leaves the root's own
// text unchanged, at most MAX_OPTIMIZER_PASSES. A null optimizer runs no
// pass. A failure inside a rule propagates unchanged; the plan is lost.
QueryPlan finalizeQueryPlan(std::unique_ptr<logical::LogicalOperator> root, bool mutatesData,
                            bool mutatesSchema, optimizer::Optimizer* optimizer);

}  // namespace graph::query
