/*
 * Turns a finished logical tree into a QueryPlan. finalizeQueryPlan asks kindOf whether the root's
 * type admits optimization and caching, sends the tree, or for Explain and Profile the child
 * below, through runPasses, then stores it beside the caller's mutation flags. Ownership of the
 * tree moves through each step, so an exception from a rule destroys it.
 */
#include "query/query_plan.hpp"

#include "query/optimizer/optimizer.hpp"

namespace graph::query {

namespace {

using logical::LogicalOpType;

struct RootKind {
    bool optimize;
    bool cacheable;
};

RootKind kindOf(LogicalOpType type) {
    switch (type) {
        case LogicalOpType::CreateIndex:
        case LogicalOpType::DropIndex:
        case LogicalOpType::ShowIndexes:
        case LogicalOpType::CreateVectorIndex:
        case LogicalOpType::CreateConstraint:
        case LogicalOpType::DropConstraint:
        case LogicalOpType::ShowConstraints:
        case LogicalOpType::TransactionControl:
            return {false, false};
        case LogicalOpType::Explain:
        case LogicalOpType::Profile:
            // The plan below is optimized as it would run on its own, so
            // that both show and time what a plain execution runs.
            return {true, false};
        case LogicalOpType::CallProcedure:
            return {false, true};
        default:
            return {true, true};
    }
}

// Each pass applies the rules in order and compares the text around each one. A single change
// earns another pass, even if a later rule undoes it, so a plan changed only in pass 1 takes two
// passes.
std::unique_ptr<logical::LogicalOperator> runPasses(std::unique_ptr<logical::LogicalOperator> root,
                                                    optimizer::Optimizer& optimizer) {
    if (optimizer.rules.empty()) return root;
    const optimizer::Statistics stats = optimizer.getStatistics();
    for (int pass = 0; pass < MAX_OPTIMIZER_PASSES; ++pass) {
        bool changed = false;
        for (const auto& rule : optimizer.rules) {
            // Taken before the move, which leaves root empty; a null tree counts as empty text.
            const std::string before = root ? root->toString() : std::string();
            root = rule->apply(std::move(root), stats);
            const std::string after = root ? root->toString() : std::string();
            changed = changed || before != after;
        }
        if (!changed) break;
    }
    return root;
}

}  // namespace

QueryPlan finalizeQueryPlan(std::unique_ptr<logical::LogicalOperator> root, bool mutatesData, bool mutatesSchema,
                            optimizer::Optimizer* optimizer) {
    QueryPlan plan;
    if (!root) return plan;
    const RootKind kind = kindOf(root->getType());
    if (kind.optimize && optimizer != nullptr) {
        const LogicalOpType type = root->getType();
        if (type == LogicalOpType::Explain || type == LogicalOpType::Profile) {
            // The wrapper stays out of the rules' reach. The child gets the passes only if its own
            // kind admits them, so a described CreateIndex goes back as it was.
            std::unique_ptr<logical::LogicalOperator> described = root->detachChild(0);
            if (described && kindOf(described->getType()).optimize) {
                described = runPasses(std::move(described), *optimizer);
            }
            root->setChild(0, std::move(described));
        } else {
            root = runPasses(std::move(root), *optimizer);
        }
    }
    plan.root = std::move(root);
    plan.mutatesData = mutatesData;
    plan.mutatesSchema = mutatesSchema;
    plan.cacheable = kind.cacheable;
    plan.optimized = kind.optimize;
    return plan;
}

}  // namespace graph::query
