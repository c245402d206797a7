/*
 * Exercises the procedure registry by itself, with no engine or database behind it. Names go in
 * through registerProcedure and come back through the ordered listing or an exact lookup. One test
 * also calls the factory it looked up, to see that the context and the arguments reach it
 * unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/execution/operators/single_row_operator.hpp"
#include "query/planner/procedure_registry.hpp"

namespace graph::query::planner {
namespace {

std::vector<std::string> names(const ProcedureRegistry& registry) {
    std::vector<std::string> out;
    for (const auto& [name, entry] : registry.getProcedures()) out.push_back(name);
    return out;
}

TEST(ProcedureRegistry, NamesIterateInByteOrderAndMatchExactly) {
    ProcedureRegistry registry;
    for (const std::string name : {"gds.wcc.stream", "dbms.showStats", "algo.shortestPath", "dbms.setConfig",
                                   "Z.upper", "db.index.vector.train"}) {
        // An empty factory is enough here, because these entries are looked up but not called.
        registry.registerProcedure(name, {}, false, false);
    }
    // Upper case sorts before lower case in byte order, so "Z.upper" leads the list.
    EXPECT_EQ(names(registry), (std::vector<std::string>{"Z.upper", "algo.shortestPath", "db.index.vector.train",
                                                         "dbms.setConfig", "dbms.showStats", "gds.wcc.stream"}));
    EXPECT_NE(registry.find("dbms.showStats"), nullptr);
    EXPECT_EQ(registry.find("dbms.showstats"), nullptr);
    // A namespace prefix of registered names is not a match.
    EXPECT_EQ(registry.find("dbms"), nullptr);
}

TEST(ProcedureRegistry, SecondRegistrationReplacesFactoryAndFlags) {
    ProcedureRegistry registry;
    int firstCalls = 0;
    std::vector<PropertyValue> seenArguments;
    uint64_t seenHits = 0;
    registry.registerProcedure(
        "my.proc",
        [&](const ProcedureContext&, const std::vector<PropertyValue>&) {
            ++firstCalls;
            return std::unique_ptr<execution::PhysicalOperator>();
        },
        false, true);
    registry.registerProcedure(
        "my.proc",
        [&](const ProcedureContext& context, const std::vector<PropertyValue>& arguments) {
            seenArguments = arguments;
            seenHits = context.planCacheHits;
            return std::unique_ptr<execution::PhysicalOperator>(
                std::make_unique<execution::operators::SingleRowOperator>());
        },
        true, false);
    ASSERT_EQ(registry.getProcedures().size(), 1u);
    const ProcedureEntry* entry = registry.find("my.proc");
    ASSERT_NE(entry, nullptr);
    // The two registrations carry opposite flags, so merging them instead of replacing would leave
    // mutatesSchema true.
    EXPECT_TRUE(entry->mutatesData);
    EXPECT_FALSE(entry->mutatesSchema);

    ProcedureContext context;
    context.planCacheHits = 7;
    auto op = entry->factory(context, {PropertyValue(int64_t{1}), PropertyValue("x")});
    EXPECT_NE(op, nullptr);
    // The replaced factory must not run along with the new one.
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(seenHits, 7u);
    EXPECT_EQ(seenArguments, (std::vector<PropertyValue>{PropertyValue(int64_t{1}), PropertyValue("x")}));
}

}  // namespace
}  // namespace graph::query::planner
