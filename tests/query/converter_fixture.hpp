#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/property_value.hpp"
#include "cypher/cypher_parser_impl.hpp"
#include "index/constraint_fixture.hpp"
#include "query/execution/operator_test_support.hpp"
#include "query/execution/physical_operator.hpp"
#include "query/physical_plan_converter.hpp"
#include "query/plan_visualizer.hpp"
#include "query/query_context.hpp"
#include "query/query_executor.hpp"
#include "query/query_plan.hpp"
#include "query/query_planner.hpp"

namespace graph::query::test {

using Parameters = PropertyMap;

// A database with its index and constraint managers wired as the engine
// wires them, the front end over the same managers, and the engine's road
// from text to rows: plan, convert, hand the context down, execute.
class ConverterTest : public graph::test::ConstraintTest {
protected:
    ConverterTest()
        : planner(std::make_shared<QueryPlanner>(db->getStorage()->getDataManager(), indexes, constraints)),
          parser(planner) {}

    QueryPlan plan(const std::string& text) const { return parser.parseToLogical(text); }

    PhysicalPlanConverter converter(Parameters parameters = {}) const {
        return PhysicalPlanConverter(db->getStorage()->getDataManager(), indexes, constraints,
                                     planner->getProjectionManager(), 0, 0, std::move(parameters));
    }
    std::unique_ptr<execution::PhysicalOperator> physical(const logical::LogicalOperator* root,
                                                          Parameters parameters = {}) const {
        return converter(std::move(parameters)).convert(root);
    }
    // The rendered plan, as the debug log shows it.
    std::string rendered(const std::string& text) const {
        const QueryPlan p = plan(text);
        return debug::PlanVisualizer::visualize(physical(p.root.get()).get());
    }

    QueryResult execute(std::unique_ptr<execution::PhysicalOperator> root, Parameters parameters = {}) const {
        QueryContext context;
        context.parameters = std::move(parameters);
        execution::testing::propagateQueryContext(root.get(), &context);
        return QueryExecutor::execute(std::move(root));
    }
    QueryResult run(const std::string& text, const Parameters& parameters = {}) const {
        const QueryPlan p = plan(text);
        return execute(physical(p.root.get(), parameters), parameters);
    }

    // The column's values in row order; a node or edge cell gives its id.
    static std::vector<PropertyValue> column(const QueryResult& result, const std::string& name) {
        std::vector<PropertyValue> out;
        for (const auto& row : result.rows) {
            const auto it = row.find(name);
            if (it == row.end()) {
                out.emplace_back();
            } else if (it->second.isNode()) {
                out.emplace_back(it->second.asNode().getId());
            } else if (it->second.isEdge()) {
                out.emplace_back(it->second.asEdge().getId());
            } else {
                out.push_back(it->second.asValue());
            }
        }
        return out;
    }

    std::shared_ptr<QueryPlanner> planner;
    parser::cypher::CypherParserImpl parser;
};

}  // namespace graph::query::test
