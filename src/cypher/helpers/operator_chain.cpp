/*
 * Checks at run time whether the next operator creates a node or relationship, and only then moves
 * the plan into it as child 0; otherwise the plan dies with its parameter.
 */
#include "cypher/helpers/operator_chain.hpp"

#include "query/logical/create_merge_operators.hpp"

namespace graph::parser::cypher::helpers {

OperatorChain::OperatorPtr OperatorChain::chain(OperatorPtr existing, OperatorPtr next) {
    if (existing && next &&
        (dynamic_cast<query::logical::LogicalCreateEdge*>(next.get()) != nullptr ||
         dynamic_cast<query::logical::LogicalCreateNode*>(next.get()) != nullptr)) {
        next->setChild(0, std::move(existing));
    }
    return next;
}

}  // namespace graph::parser::cypher::helpers
