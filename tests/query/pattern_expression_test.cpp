/*
 * Evaluates the expressions that read the graph, namely EXISTS patterns, pattern comprehensions
 * and shortest paths, against stored nodes and edges. A test creates its graph through the
 * helpers, binds some nodes by name in a Record and compares the value that comes back. eval hands
 * the data manager to evaluateIn; calling evaluateIn directly without one reaches the error each
 * kind of expression raises when it has no graph. Where several matches are possible, their order
 * depends on the order in which the edges were created, so the order of the link calls matters.
 */
#include <gtest/gtest.h>

#include "evaluation_support.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;
using PList = PropertyValue::List;

class PatternExpressionTest : public storage::test::GraphStorageTest {
protected:
    int64_t token(const std::string& name) { return dm->getOrCreateTokenId(name); }

    Node person(const std::string& name, int64_t age, std::vector<std::string> labels = {"Person"}) {
        Node node = addNode(0);
        for (const auto& label : labels) node.addLabelId(token(label));
        dm->updateNode(node);
        dm->addNodeProperties(node.getId(), {{"name", name}, {"age", age}});
        // The properties were added by id and not through the local node, so the node is read back
        // to return it as it is stored.
        return dm->getNode(node.getId());
    }

    Edge link(const Node& from, const Node& to, const std::string& type) {
        return addEdge(from.getId(), to.getId(), token(type));
    }

    PropertyValue eval(const Expression& expression, const Record& row, const ParameterMap* parameters = nullptr) {
        return evaluateIn(expression, row, parameters, dm.get());
    }

    static Record rowWith(std::initializer_list<std::pair<std::string, Node>> nodes) {
        Record row;
        for (const auto& [name, node] : nodes) row.setNode(name, node);
        return row;
    }
};

// The pattern text stays the same for all types and directions, so a result can only come from the
// other arguments. The start is the variable a, and the far node is named b unless the caller says
// otherwise.
std::unique_ptr<ExistsExpression> exists(const std::string& type, const std::string& label, PatternDirection direction,
                                         ExprPtr where = nullptr, const std::string& target = "b") {
    return std::make_unique<ExistsExpression>("(a)-->(b)", "a", type, label, direction, std::move(where), target);
}

TEST_F(PatternExpressionTest, ExistsMatchesTypeAnyLabelAndDirection) {
    const Node a = person("a", 1);
    // Person is the second label here, so the first case below holds only if all labels of the far
    // node are looked at.
    const Node b = person("b", 2, {"Other", "Person"});
    const Node x = person("x", 3, {"Thing"});
    link(a, b, "KNOWS");
    // Now a has one outgoing edge, KNOWS to b, and one incoming edge, LIKES from x.
    link(x, a, "LIKES");
    const Record row = rowWith({{"a", a}});

    struct Case {
        std::string type;
        std::string label;
        PatternDirection direction;
        bool expected;
    };
    // An empty type or label sets no condition. KNOWS with INCOMING is false because the only edge
    // that arrives at a is a LIKES.
    const std::vector<Case> cases = {
        {"KNOWS", "Person", PatternDirection::OUTGOING, true},
        {"KNOWS", "Other", PatternDirection::OUTGOING, true},  // any label counts
        {"knows", "", PatternDirection::OUTGOING, false},      // type names are case-sensitive
        {"KNOWS", "", PatternDirection::INCOMING, false},
        {"", "Thing", PatternDirection::BOTH, true},  // the far node of an incoming edge is its source
        {"", "Thing", PatternDirection::OUTGOING, false},
        {"Ghost", "", PatternDirection::BOTH, false},
        {"", "Ghost", PatternDirection::BOTH, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(*exists(c.type, c.label, c.direction), row), PropertyValue(c.expected))
            << c.type << " " << c.label << " " << static_cast<int>(c.direction);
    }
    // Reads never create tokens.
    EXPECT_EQ(dm->resolveTokenId("Ghost"), 0);
    // Zero is the answer for a name that has no token, so evaluating the pattern has not stored
    // the name.
    EXPECT_EQ(dm->resolveTokenId("knows"), 0);

    // A start that is not bound gives false and not an error. The same holds below for a start
    // bound to a plain value, even one equal to the id of a real node.
    EXPECT_EQ(eval(*exists("", "", PatternDirection::BOTH), Record()), PropertyValue(false));
    Record valueOnly;
    valueOnly.setValue("a", a.getId());
    EXPECT_EQ(eval(*exists("", "", PatternDirection::BOTH), valueOnly), PropertyValue(false));
    try {
        evaluateIn(*exists("", "", PatternDirection::BOTH), Record());
        FAIL();
    } catch (const ExpressionEvaluationException& error) {
        EXPECT_STREQ(error.what(), "EXISTS pattern expressions require a DataManager in the evaluation context");
    }
}

TEST_F(PatternExpressionTest, ExistsPredicateSeesTheTargetNodeParametersAndLoopVariables) {
    const Node a = person("a", 1);
    const Node young = person("young", 20);
    const Node old = person("old", 50);
    link(a, young, "KNOWS");
    link(a, old, "KNOWS");
    // The bound of 30 lies between the two ages: the node aged 20 fails and the one aged 50
    // passes, which is enough for EXISTS.
    const ParameterMap parameters = {{"min", 30}};
    const Record row = rowWith({{"a", a}});

    auto byParameter = exists("KNOWS", "", PatternDirection::OUTGOING,
                              bin(prop("b", "age"), Op::GREATER_THAN, param("min")));
    EXPECT_EQ(eval(*byParameter, row, &parameters), PropertyValue(true));

    // The loop variable limit is visible inside the predicate.
    auto inLoop = comprehension(
        "limit", constList({10, 60}), nullptr,
        exists("KNOWS", "", PatternDirection::OUTGOING, bin(prop("b", "age"), Op::GREATER_THAN, var("limit"))));
    // With limit 10 both ages are greater, with limit 60 neither is, hence true and then false.
    EXPECT_EQ(eval(*inLoop, row), PropertyValue(PList{true, false}));

    // A target bound in the row must be the far node.
    auto boundTarget = exists("KNOWS", "", PatternDirection::OUTGOING, lit(true));
    // The predicate is always true, so only the binding of b can decide: a has an edge to young,
    // but none to itself.
    EXPECT_EQ(eval(*boundTarget, rowWith({{"a", a}, {"b", young}})), PropertyValue(true));
    EXPECT_EQ(eval(*boundTarget, rowWith({{"a", a}, {"b", a}})), PropertyValue(false));
    // The bound target is checked without a predicate too.
    EXPECT_EQ(eval(*exists("KNOWS", "", PatternDirection::OUTGOING), rowWith({{"a", a}, {"b", a}})),
              PropertyValue(false));
}

TEST_F(PatternExpressionTest, PatternComprehensionCollectsInCandidateOrder) {
    const Node a = person("a", 1);
    const Node b = person("b", 2);
    const Node c = person("c", 3);
    link(a, b, "KNOWS");
    link(a, c, "KNOWS");  // newest first: c before b
    // This loop has another type, so the KNOWS patterns below must not return a itself.
    link(a, a, "SELF");
    const Record row = rowWith({{"a", a}});
    const ParameterMap parameters = {{"min", 2}};

    // With neither a value expression nor a predicate, each match contributes the id of its target
    // node.
    auto ids = std::make_unique<PatternComprehensionExpression>("(a)-[:KNOWS]->(b)", "a", "b", "KNOWS", "",
                                                                PatternDirection::OUTGOING, nullptr, nullptr);
    EXPECT_EQ(eval(*ids, row), PropertyValue(PList{c.getId(), b.getId()}));

    auto names = std::make_unique<PatternComprehensionExpression>(
        "(a)-->(b)", "a", "b", "KNOWS", "Person", PatternDirection::OUTGOING, prop("b", "name"),
        bin(prop("b", "age"), Op::GREATER_EQUAL, param("min")));
    // The ages are 3 and 2 and the bound is 2, so both pass, b exactly on the bound, and the order
    // stays newest first.
    EXPECT_EQ(eval(*names, row, &parameters), PropertyValue(PList{"c", "b"}));

    auto selfLoop = std::make_unique<PatternComprehensionExpression>("(a)--(b)", "a", "b", "SELF", "",
                                                                     PatternDirection::BOTH, prop("b", "name"), nullptr);
    // A self-loop is outgoing and incoming at once, but the direction BOTH still yields it a
    // single time.
    EXPECT_EQ(eval(*selfLoop, row), PropertyValue(PList{"a"}));

    // This constructor is told no start variable, and the result is an empty list, not null.
    auto fromNothing = std::make_unique<PatternComprehensionExpression>("(a)-->(b)", "b", nullptr, nullptr);
    EXPECT_EQ(eval(*fromNothing, row), PropertyValue(PList{}));
    try {
        evaluateIn(*ids, row);
        FAIL();
    } catch (const ExpressionEvaluationException& error) {
        EXPECT_STREQ(error.what(), "Pattern comprehensions require DataManager access for graph traversal");
    }
}

class ShortestPathTest : public PatternExpressionTest {
protected:
    // Binds the two nodes as s and t, the names the expression looks up. With all set to false the
    // result is one path, otherwise a list of paths; if nothing is found it is null in both modes.
    PropertyValue shortest(const Node& from, const Node& to, const std::string& type, bool all,
                           PatternDirection direction = PatternDirection::OUTGOING, int32_t minHops = 1,
                           int32_t maxHops = 15) {
        ShortestPathExpression e;
        e.startVariable = "s";
        e.endVariable = "t";
        e.relationshipType = type;
        e.direction = direction;
        e.allShortestPaths = all;
        e.minHops = minHops;
        e.maxHops = maxHops;
        return eval(e, rowWith({{"s", from}, {"t", to}}));
    }

    // "n1 r5 n2": the ids of a path value in order.
    static std::string idsOf(const PropertyValue& path) {
        std::string text;
        for (const auto& entry : path.get<PList>()) {
            // Nodes and relationships alternate in a path, and the _type entry tells them apart.
            // The _id entry is the stored id unless the node has a property of that name.
            const auto& map = entry.get<PropertyValue::Map>();
            if (!text.empty()) text += " ";
            text += (map.at("_type") == PropertyValue("node") ? "n" : "r") + map.at("_id").toString();
        }
        return text;
    }
};

TEST_F(ShortestPathTest, FindsTheFirstShortestPathWithItsRelationships) {
    const Node a = person("a", 1);
    const Node b = person("b", 2);
    const Node c = person("c", 3);
    const Node d = person("d", 4);
    // a->c before a->b: chains list the newest edge first, so b comes first.
    const Edge ac = link(a, c, "KNOWS");
    const Edge ab = link(a, b, "KNOWS");
    const Edge bd = link(b, d, "KNOWS");
    const Edge cd = link(c, d, "KNOWS");
    dm->addEdgeProperties(ab.getId(), {{"w", 1}});
    const auto n = [](const Node& x) { return "n" + std::to_string(x.getId()); };
    const auto r = [](const Edge& x) { return "r" + std::to_string(x.getId()); };

    const PropertyValue one = shortest(a, d, "KNOWS", false);
    EXPECT_EQ(idsOf(one), n(a) + " " + r(ab) + " " + n(b) + " " + r(bd) + " " + n(d));
    // Entry 0 is the start node and entry 1 the first relationship, so the property set on ab
    // shows up here.
    EXPECT_EQ(one.get<PList>()[1].get<PropertyValue::Map>().at("w"), PropertyValue(1));
    EXPECT_EQ(one.get<PList>()[0].get<PropertyValue::Map>().at("name"), PropertyValue("a"));

    const PropertyValue all = shortest(a, d, "KNOWS", true);
    ASSERT_EQ(all.get<PList>().size(), 2u);
    EXPECT_EQ(idsOf(all.get<PList>()[0]), n(a) + " " + r(ab) + " " + n(b) + " " + r(bd) + " " + n(d));
    // The route through c is as short as the one through b, and comes second because ac is the
    // older edge.
    EXPECT_EQ(idsOf(all.get<PList>()[1]), n(a) + " " + r(ac) + " " + n(c) + " " + r(cd) + " " + n(d));

    EXPECT_TRUE(shortest(a, d, "LIKES", false).isNull());
    EXPECT_TRUE(shortest(d, a, "KNOWS", false).isNull());
    // Two routes of equal length lead back to a, so only the start of the path is compared.
    EXPECT_EQ(idsOf(shortest(d, a, "KNOWS", false, PatternDirection::INCOMING)).substr(0, n(d).size()), n(d));
    EXPECT_TRUE(shortest(a, d, "", false, PatternDirection::OUTGOING, 1, 1).isNull());  // maxHops
    // A node reaches itself in zero hops although minHops is 1: the path is the node alone, and
    // the list of all paths holds that one path.
    EXPECT_EQ(idsOf(shortest(a, a, "", false)), n(a));
    EXPECT_EQ(shortest(a, a, "", true).get<PList>().size(), 1u);
}

TEST_F(ShortestPathTest, EachDistinctPathOnceAndMinHopsHonoured) {
    const Node a = person("a", 1);
    const Node b = person("b", 2);
    const Node d = person("d", 3);
    const Node lone = person("lone", 4);
    const Edge first = link(a, b, "T");
    const Edge second = link(a, b, "T");  // parallel
    link(b, d, "T");
    const Edge direct = link(a, d, "T");
    // The loop offers a detour that costs a hop: a, a, d reaches d in two.
    link(a, a, "T");

    // Two parallel relationships: two paths, each with its own relationship.
    const PropertyValue all = shortest(a, b, "T", true, PatternDirection::BOTH);
    ASSERT_EQ(all.get<PList>().size(), 2u);
    // A set, because the order of the two parallel paths is not part of this check.
    std::set<PropertyValue> relationships;
    for (const auto& path : all.get<PList>()) relationships.insert(path.get<PList>()[1].get<PropertyValue::Map>().at("_id"));
    EXPECT_EQ(relationships, (std::set<PropertyValue>{first.getId(), second.getId()}));

    // The direct edge takes one hop and wins over the two hops through b.
    EXPECT_EQ(idsOf(shortest(a, d, "T", false)), "n" + std::to_string(a.getId()) + " r" +
                                                      std::to_string(direct.getId()) + " n" + std::to_string(d.getId()));
    // At least two hops: the route through b, never the self-loop twice.
    const PropertyValue twoHops = shortest(a, d, "T", true, PatternDirection::OUTGOING, 2);
    ASSERT_FALSE(twoHops.isNull());
    // Two hops make five entries: three nodes with two relationships between them.
    for (const auto& path : twoHops.get<PList>()) EXPECT_EQ(path.get<PList>().size(), 5u) << idsOf(path);
    EXPECT_EQ(twoHops.get<PList>().size(), 3u);  // a-a-d, a-b-d twice (parallel)
    // A minimum of 3 above a maximum of 2 leaves no length to look for, and the result is null.
    EXPECT_TRUE(shortest(a, d, "T", false, PatternDirection::OUTGOING, 3, 2).isNull());

    EXPECT_TRUE(shortest(a, lone, "", false, PatternDirection::BOTH).isNull());
    EXPECT_TRUE(shortest(a, lone, "", true, PatternDirection::BOTH).isNull());
    ShortestPathExpression unbound;
    unbound.startVariable = "s";
    // Only the start variable is set; without an end the result is null, not an error.
    EXPECT_TRUE(eval(unbound, rowWith({{"s", a}})).isNull());
    try {
        // The row is empty as well, yet the message is about the data manager, so that check comes
        // before the variables are looked up.
        evaluateIn(unbound, Record());
        FAIL();
    } catch (const ExpressionEvaluationException& error) {
        EXPECT_STREQ(error.what(), "shortestPath requires a DataManager in the evaluation context");
    }
}

TEST_F(ShortestPathTest, NodePropertyNamedIdReplacesTheIdEntry) {
    const Node a = person("a", 1);
    dm->addNodeProperties(a.getId(), {{"_id", "mine"}});
    const auto map = shortest(a, a, "", false).get<PList>()[0].get<PropertyValue::Map>();
    // The stored property wins over the built-in entry of the same name, so _id in a path value is
    // not sure to be the node's id.
    EXPECT_EQ(map.at("_id"), PropertyValue("mine"));
}

}  // namespace
}  // namespace graph::query::expressions::test
