/*
 * Checks id, labels, type, keys and properties on variables bound in a Record. sampleRow builds
 * one row of nodes, relationships, plain values and a null, which most tests read through
 * entityCall or entityError without storage. The fixture test passes a data manager as well, and
 * then labels and types come back as names instead of token ids.
 */
#include "function_support.hpp"
#include "storage/graph_storage_fixture.hpp"

namespace graph::query::expressions::test {
namespace {

using execution::Record;

const PropertyValue null;

// id(x), labels(x), ... as the evaluator calls them: the argument is the
// variable itself.
PropertyValue entityCall(const std::string& function, const std::string& variable, const Record& record,
                         storage::DataManager* dataManager = nullptr) {
    return evaluateIn(*call(function, var(variable)), record, nullptr, dataManager);
}

// Turns the error into text that can be compared. Only ExpressionEvaluationException is caught, so
// an exception of an unrelated type escapes and fails the test: the type is checked along with the
// message.
std::string entityError(const std::string& function, const std::string& variable, const Record& record) {
    try {
        entityCall(function, variable, record);
    } catch (const ExpressionEvaluationException& error) {
        return error.what();
    }
    return "no error";
}

// A row without storage: labels and types come back as token ids.
Record sampleRow() {
    Record record;
    // The node has id 7 and label 3. The label added next comes after it, so labels() gives 3 and
    // then 5.
    Node n(7, 3);
    n.addLabelId(5);
    n.setProperties({{"name", PropertyValue("Ann")}});
    record.setNode("n", n);
    Edge r(7, 1, 2, 4);
    r.setProperties({{"w", PropertyValue(1)}});
    record.setEdge("r", r);
    // Label 0 means none: labels() gives an empty list for this node, not a list holding 0.
    record.setNode("bare", Node(9, 0));
    // Type 0 is handled differently from label 0: type() returns the 0 itself.
    record.setEdge("untyped", Edge(3, 1, 2, 0));
    // One name bound both ways: node first, type() takes the relationship.
    record.setNode("both", Node(11, 3));
    record.setEdge("both", Edge(12, 1, 2, 4));
    record.setValue("x", PropertyValue(1));
    record.setValue("m", PropertyValue(PropertyValue::Map{{"a", PropertyValue(1)}}));
    // Bound to null, which is not the same as a name the row lacks: this one gives null, while an
    // unbound name is an error.
    record.setValue("missing", PropertyValue());
    return record;
}

TEST(EntityFunctions, ReportTheBoundEntityWithoutStorage) {
    const Record row = sampleRow();
    struct Case {
        const char* function;
        const char* variable;
        PropertyValue expected;
    };
    // The rows for both show the order of lookup. id() gives 11 and keys() an empty list, both
    // from the node, while type() passes over the node and finds type 4 on the relationship. The
    // last row shows that the name is matched without regard to case.
    const std::vector<Case> cases = {
        {"id", "n", 7},
        {"id", "r", 7},
        {"labels", "n", L({3, 5})},
        {"labels", "bare", L({})},
        {"type", "r", 4},
        {"type", "untyped", 0},
        {"keys", "n", L({"name"})},
        {"keys", "bare", L({})},
        {"properties", "r", M({{"w", 1}})},
        {"properties", "bare", M({})},
        {"id", "both", 11},
        {"labels", "both", L({3})},
        {"type", "both", 4},
        {"keys", "both", L({})},
        {"ID", "n", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + "(" + c.variable + ")");
        EXPECT_TRUE(sameValue(entityCall(c.function, c.variable, row), c.expected));
    }
}

// OPTIONAL MATCH binds an unmatched variable to null; every entity function
// gives null for it rather than failing the row.
TEST(EntityFunctions, NullBindingGivesNull) {
    const Record row = sampleRow();
    // labels() and type() are included although each accepts only one kind of entity: a null
    // binding is answered before the kind matters.
    for (const char* function : {"id", "labels", "type", "keys", "properties"}) {
        SCOPED_TRACE(function);
        EXPECT_TRUE(entityCall(function, "missing", row).isNull());
    }
    // A loop variable bound to null counts as well.
    const auto listed = comprehension("v", constList({PropertyValue()}), nullptr, call("id", var("v")));
    // The null result stays in the list as an element, so the list has length one and is not
    // empty.
    EXPECT_TRUE(sameValue(evaluateIn(*listed, row), L({null})));
}

// id, keys and properties accept either kind of entity and share one message, while labels and
// type name the kind they need. A map is refused even though it has keys of its own. An unbound
// name gets the same message as a plain value, not the undefined-variable error that ordinary
// functions give.
TEST(EntityFunctions, OtherValuesAndWrongKindsFail) {
    const Record row = sampleRow();
    struct Case {
        const char* function;
        const char* variable;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"id", "x", "Variable 'x' is not a node or relationship"},
        {"id", "unbound", "Variable 'unbound' is not a node or relationship"},
        {"keys", "m", "Variable 'm' is not a node or relationship"},
        {"properties", "m", "Variable 'm' is not a node or relationship"},
        {"labels", "r", "labels() requires a node variable, 'r' is not a node"},
        {"labels", "x", "labels() requires a node variable, 'x' is not a node"},
        {"type", "n", "type() requires a relationship variable, 'n' is not a relationship"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + "(" + c.variable + ")");
        EXPECT_EQ(entityError(c.function, c.variable, row), c.message);
    }
}

// The argument has to be a variable reference, because the entity is found by the variable's name;
// a property or a literal is refused. The message repeats the function name as written. A wrong
// number of arguments is reported as such, so the count has to be checked before the first
// argument is looked at.
TEST(EntityFunctions, TakeOnlyAPlainVariable) {
    const Record row = sampleRow();
    EXPECT_EQ(errorOf(*call("id", prop("n", "name")), row),
              "id() requires a variable reference argument (e.g., id(n))");
    EXPECT_EQ(errorOf(*call("Keys", lit(1)), row),
              "Keys() requires a variable reference argument (e.g., Keys(n))");
    EXPECT_EQ(errorOf(*call("id", var("n"), var("r")), row),
              "Invalid argument count for function 'id': expected 1-1, got 2");
    EXPECT_EQ(errorOf(*call("labels"), row), "Invalid argument count for function 'labels': expected 1-1, got 0");
}

// Gives these tests a suite name of their own; the data manager and the add functions come from
// the base fixture.
class EntityFunctionsWithStorage : public storage::test::GraphStorageTest {};

TEST_F(EntityFunctionsWithStorage, LabelsAndTypeGiveNames) {
    // The tokens are created first, since nodes and relationships are added with token ids and not
    // with names.
    const int64_t person = dm->getOrCreateTokenId("Person");
    const int64_t admin = dm->getOrCreateTokenId("Admin");
    const int64_t knows = dm->getOrCreateTokenId("KNOWS");
    Node a = addNode(person);
    // This changes the local Node, which is what the row receives below. labels() therefore
    // reports Admin from the bound node.
    a.addLabelId(admin);
    const Node b = addNode();
    const Edge e = addEdge(a.getId(), b.getId(), knows);
    const Edge untyped = addEdge(b.getId(), a.getId());

    Record row;
    row.setNode("a", a);
    row.setNode("b", b);
    row.setEdge("e", e);
    row.setEdge("u", untyped);
    // Only lent to the calls; the fixture's smart pointer keeps ownership.
    storage::DataManager* manager = dm.get();
    EXPECT_TRUE(sameValue(entityCall("labels", "a", row, manager), L({"Person", "Admin"})));
    EXPECT_TRUE(sameValue(entityCall("labels", "b", row, manager), L({})));
    EXPECT_TRUE(sameValue(entityCall("type", "e", row, manager), "KNOWS"));
    // Without a type there is no name to give, so 0 comes back even with the data manager.
    EXPECT_TRUE(sameValue(entityCall("type", "u", row, manager), 0));
    EXPECT_TRUE(sameValue(entityCall("id", "e", row, manager), e.getId()));
    // Without the data manager the same row gives token ids.
    EXPECT_TRUE(sameValue(entityCall("labels", "a", row), L({person, admin})));
    EXPECT_TRUE(sameValue(entityCall("type", "e", row), knows));
}

}  // namespace
}  // namespace graph::query::expressions::test
