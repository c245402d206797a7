/*
 * Runs writes and constraint definitions against a real database file and compares what the
 * constraint manager throws, word for word in most places, with what the data manager holds
 * afterwards. Tests on ConstraintWrites begin from a seeded graph whose ids appear in the expected
 * messages, while tests on ConstraintTest begin with an empty file and create their own
 * constraints. Refusals arrive as exceptions, which errorOf turns into text, so an empty string
 * means the call passed. Definitions are also followed through rollback, reopening and the state
 * record sys.constraints, from which they are reloaded. The last test checks the text form of a
 * definition without a database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "index/constraint.hpp"
#include "index/constraint_fixture.hpp"
#include "storage/graph/state/system_state_manager.hpp"

namespace graph::test {
namespace {

using storage::constraints::ConstraintMetadata;

// Gives the head shared by the violation messages, so prefix("email") is "Constraint violation:
// 'email' - ". The quoted name is that of the constraint, not of the property, although several
// constraints here are named after their property.
std::string prefix(const std::string& name) { return "Constraint violation: '" + name + "' - "; }

// --- Writes against the four kinds ------------------------------------------------------

// Person: unique email, not-null name, INTEGER age; User: node key (tenant,
// login); KNOWS edges: unique since. Node 1 is Person{email a@x, name Ann,
// age 30}, node 2 User{tenant 1, login ann}, node 3 a Company holding the
// email b@x, edge 1 KNOWS{since 2000} from 1 to 2.
class ConstraintWrites : public ConstraintTest {
protected:
    // The constraints exist before the first node, so the seed itself has to satisfy them. The
    // order of the inserts matters: on a fresh file it yields the node ids 1, 2 and 3 that the
    // expected messages spell out as numbers. A node added ahead of these would break those texts.
    void SetUp() override {
        create("email", "unique", "Person", {"email"});
        create("name", "not_null", "Person", {"name"});
        create("age", "property_type", "Person", {"age"}, "integer");
        create("key", "node_key", "User", {"tenant", "login"});
        create("since", "unique", "KNOWS", {"since"}, "", "edge");
        ann = addNode({"Person"}, {{"email", "a@x"}, {"name", "Ann"}, {"age", 30}});
        user = addNode({"User"}, {{"tenant", 1}, {"login", "ann"}});
        company = addNode({"Company"}, {{"email", "b@x"}});
        addEdge(ann, user, "KNOWS", {{"since", 2000}});
        db->getStorage()->flush();
    }

    // Ids returned by the inserts in SetUp. The tests write through these, while the expected
    // messages hold the same ids as literal text.
    int64_t ann = 0;
    int64_t user = 0;
    int64_t company = 0;
};

// Each case is a lambda with the exact message it must end in. Comparing the whole text also shows
// which rule answered and which entity was named, so a refusal for the wrong reason fails the
// test.
TEST_F(ConstraintWrites, EveryKindRejectsItsViolationsAndStoresNothing) {
    // A write may consist of several calls. The first one that throws ends it, so when the last
    // call is the one under test, an early refusal shows up as a different message.
    struct Case {
        const char* what;
        std::function<void()> write;
        std::string error;  // empty: the write passes
    };
    // Supplies the name that the not-null rule on Person demands, so that a case meets the rule it
    // is about. The map is taken by value and emplace keeps a name already present.
    const auto person = [](PropertyMap p) {
        p.emplace("name", "Bo");
        return p;
    };
    // The lambdas capture by reference and run only in the loop below, so ann, user and company
    // are read at that point. Expected ids refer to seeded entities alone, which keeps the cases
    // independent of ids handed out by earlier ones.
    const std::vector<Case> cases = {
        {"insert duplicate", [&] { addNode({"Person"}, person({{"email", "a@x"}})); },
         prefix("email") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)"},
        {"insert, other label holds the value", [&] { addNode({"Person"}, person({{"email", "b@x"}})); }, ""},
        {"insert, second label has the rule", [&] { addNode({"Admin", "Person"}, {{"email", "c@x"}}); },
         prefix("name") + "property 'name' must not be null"},
        {"insert wrong type", [&] { addNode({"Person"}, person({{"age", 1.5}})); },
         prefix("age") + "property 'age' must be INTEGER, got DOUBLE"},
        {"insert null name", [&] { addNode({"Person"}, {{"name", PropertyValue()}}); },
         prefix("name") + "property 'name' must not be null"},
        {"insert node key missing",
         [&] { addNode({"User"}, {{"tenant", 1}}); }, prefix("key") + "NODE KEY property 'login' must not be null"},
        {"insert node key duplicate", [&] { addNode({"User"}, {{"tenant", 1}, {"login", "ann"}}); },
         prefix("key") + "duplicate NODE KEY (tenant, login) = ('1', 'ann') (existing entity id: 2)"},
        {"insert node key, '1' is not 1", [&] { addNode({"User"}, {{"tenant", "1"}, {"login", "ann"}}); }, ""},
        {"a node key changed frees its old key",
         [&] {
             // Moves node 2 from the key (1, ann) to (5, ann).
             dm().addNodeProperties(user, {{"tenant", 5}});
             // Passes only if the old key was released. A stale entry would refuse it with ('1',
             // 'ann') in the message instead of the expected ('5', 'ann').
             addNode({"User"}, {{"tenant", 1}, {"login", "ann"}});
             // Meets the key that node 2 took over in the first step, which shows that an update
             // enters the new key as well as freeing the old.
             addNode({"User"}, {{"tenant", 5}, {"login", "ann"}});
         },
         prefix("key") + "duplicate NODE KEY (tenant, login) = ('5', 'ann') (existing entity id: 2)"},
        {"insert node key with a list value duplicate",
         [&] {
             // Writes the list onto the existing node first, so that the insert after it has an
             // equal list to collide with. Lists take part in key comparison and are printed as
             // [1, 2].
             dm().addNodeProperties(user, {{"tenant", PropertyValue::List{1, 2}}});
             addNode({"User"}, {{"tenant", PropertyValue::List{1, 2}}, {"login", "ann"}});
         },
         prefix("key") + "duplicate NODE KEY (tenant, login) = ('[1, 2]', 'ann') (existing entity id: 2)"},
        {"insert list value duplicate", [&] {
             // This passing write changes ann herself, which is why the loop below leaves her
             // properties uncompared for the cases with "list" in their name.
             dm().addNodeProperties(ann, {{"email", PropertyValue::List{1, 2}}});
             addNode({"Person"}, person({{"email", PropertyValue::List{1, 2}}}));
         },
         prefix("email") + "duplicate value '[1, 2]' for property 'email' (existing entity id: 1)"},
        {"batch duplicates each other",
         [&] {
             // Neither node is stored and both still carry id 0, so a lookup in the stored data
             // finds no holder of n@x. The batch has to be compared with itself, and the message
             // can name no id.
             std::vector<Node> batch{node({"Person"}, person({{"email", "n@x"}})),
                                     node({"Person"}, person({{"email", "n@x"}}))};
             dm().addNodes(batch);
         },
         prefix("email") + "duplicate value 'n@x' for property 'email' (another entity of the same batch holds it)"},
        {"batch node keys duplicate each other",
         [&] {
             // The same for a key of two properties: both parts must match between the two nodes
             // before they count as duplicates.
             std::vector<Node> batch{node({"User"}, {{"tenant", 2}, {"login", "x"}}),
                                     node({"User"}, {{"tenant", 2}, {"login", "x"}})};
             dm().addNodes(batch);
         },
         prefix("key") + "duplicate NODE KEY (tenant, login) = ('2', 'x') (another entity of the same batch holds it)"},
        {"batch duplicates the store",
         [&] {
             // The first node is acceptable, so the check has to go on to the second. Its value is
             // held by stored node 1, and the message therefore gives an id and not the wording
             // for a clash within the batch.
             std::vector<Node> batch{node({"Person"}, person({{"email", "z@x"}})),
                                     node({"Person"}, person({{"email", "a@x"}}))};
             dm().addNodes(batch);
         },
         prefix("email") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)"},
        {"update to a taken value",
         [&] {
             // The node starts with a free value, since the insert would otherwise be refused
             // before the update is reached. The message names the holder of the value, node 1,
             // not the node being updated.
             const int64_t bo = addNode({"Person"}, person({{"email", "bo@x"}}));
             dm().addNodeProperties(bo, {{"email", "a@x"}});
         },
         prefix("email") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)"},
        {"update keeping the own value", [&] { dm().addNodeProperties(ann, {{"email", "a@x"}, {"age", 31}}); }, ""},
        {"update wrong type", [&] { dm().addNodeProperties(ann, {{"age", "old"}}); },
         prefix("age") + "property 'age' must be INTEGER, got STRING"},
        {"remove a not-null property", [&] { dm().removeNodeProperty(ann, "name"); },
         prefix("name") + "property 'name' must not be null"},
        {"node key changed from 1 to 1.0",
         [&] {
             // The insert passes because 1.0 and 1 are different key values, as '1' and 1 are.
             // Changing the tenant to the integer then gives (1, ann), which node 2 holds. An
             // update that treated 1.0 and 1 as equal, and so as no change, would miss this.
             const int64_t other = addNode({"User"}, {{"tenant", 1.0}, {"login", "ann"}});
             dm().addNodeProperties(other, {{"tenant", 1}});
         },
         prefix("key") + "duplicate NODE KEY (tenant, login) = ('1', 'ann') (existing entity id: 2)"},
        {"label gained without the required property",
         [&] {
             // Node 3 has an email but no name, which is fine for a Company. Gaining the label
             // Person puts it under the rules of Person, so a label change must be checked against
             // properties that are already stored.
             Node stored = dm().getNode(company);
             stored.addLabelId(token("Person"));
             dm().updateNode(stored);
         },
         prefix("name") + "property 'name' must not be null"},
        {"label gained over a taken value",
         [&] {
             // Employee has no constraints, so a second a@x can be stored. The name is given so
             // that the not-null rule is met once Person is added and the unique rule is the one
             // that answers.
             const int64_t x = addNode({"Employee"}, {{"email", "a@x"}, {"name", "X"}});
             Node stored = dm().getNode(x);
             stored.addLabelId(token("Person"));
             dm().updateNode(stored);
         },
         prefix("email") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)"},
        {"edge duplicate", [&] { addEdge(user, ann, "KNOWS", {{"since", 2000}}); },
         prefix("since") + "duplicate value '2000' for property 'since' (existing entity id: 1)"},
        {"edge of another type", [&] { addEdge(user, ann, "LIKES", {{"since", 2000}}); }, ""},
        {"edge property set to a taken value",
         [&] {
             // Starts from a free value and then moves to 2000. The id 1 in the message is that of
             // the seeded edge, not of node 1.
             const int64_t e = addEdge(user, ann, "KNOWS", {{"since", 1}});
             dm().addEdgeProperties(e, {{"since", 2000}});
         },
         prefix("since") + "duplicate value '2000' for property 'since' (existing entity id: 1)"},
        {"edge batch duplicates each other",
         [&] {
             // The two edges run in opposite directions. Uniqueness goes by edge type and property
             // value, so different end points do not keep them apart.
             std::vector<Edge> batch{Edge(0, ann, user, token("KNOWS")), Edge(0, user, ann, token("KNOWS"))};
             for (Edge& e : batch) e.setProperties({{"since", 1999}});
             dm().addEdges(batch);
         },
         prefix("since") + "duplicate value '1999' for property 'since' (another entity of the same batch holds it)"},
    };
    for (const Case& c : cases) {
        // Adds the case's description to a failure report, as the expectations inside the loop
        // share the same lines.
        SCOPED_TRACE(c.what);
        // Each case on the state of SetUp: it runs inside a transaction that
        // is rolled back, so that a write that passes does not feed the next.
        Transaction tx = db->beginTransaction();
        // Taken before the write, so the comparison below detects a refused update that was partly
        // applied.
        const PropertyMap annBefore = dm().getNodeProperties(ann);
        const Node companyBefore = dm().getNode(company);
        std::string error = errorOf(c.write);
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            // Cases named with "list" may change ann by a first write that is meant to pass, so
            // her properties may differ even though the last write was refused. A new case that
            // changes ann before its failing write needs the same word in its name.
            const bool setupWrite = std::string(c.what).find("list") != std::string::npos;
            if (!setupWrite) {
                EXPECT_EQ(dm().getNodeProperties(ann), annBefore);
            }
            // Guards the case that adds Person to the company: after the refusal the stored labels
            // must be the old ones.
            EXPECT_EQ(dm().getNode(company).getLabelIds(), companyBefore.getLabelIds());
        }
        tx.rollback();
    }
}

// Here no rollback can hide a partial write, so what is read after each refusal is what the
// refused call itself left.
TEST_F(ConstraintWrites, ARejectedWriteStoresNothingWithoutATransaction) {
    // The highest node id serves as the measure: if it is unchanged at the end, neither the single
    // insert nor the batch took an id, which means they were refused before allocation.
    const int64_t before = maxNodeId();
    EXPECT_NE(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}, {"name", "Bo"}}); }), "");
    // The two nodes differ in name but share q@x, so they clash only with each other.
    std::vector<Node> batch{node({"Person"}, {{"email", "q@x"}, {"name", "A"}}),
                            node({"Person"}, {{"email", "q@x"}, {"name", "B"}})};
    EXPECT_NE(errorOf([&] { dm().addNodes(batch); }), "");
    EXPECT_EQ(maxNodeId(), before);
    EXPECT_NE(errorOf([&] { dm().removeNodeProperty(ann, "name"); }), "");
    EXPECT_EQ(dm().getNodeProperties(ann).at("name"), PropertyValue("Ann"));
    Node stored = dm().getNode(company);
    stored.addLabelId(token("Person"));
    EXPECT_NE(errorOf([&] { dm().updateNode(stored); }), "");
    // Reads the node again, because the local copy carries the label whether or not the update was
    // accepted.
    EXPECT_FALSE(dm().getNode(company).hasLabelId(token("Person")));
}

// Covers two ways for a holder to disappear, deletion and rollback. In both, its value has to be
// free for the next insert.
TEST_F(ConstraintWrites, ADeletedHolderIsNeverNamed) {
    Node stored = dm().getNode(ann);
    dm().deleteNode(stored);
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}, {"name", "Bo"}}); }), "");
    Transaction tx = db->beginTransaction();
    const int64_t bo = addNode({"Person"}, {{"email", "t@x"}, {"name", "Bo"}});
    tx.rollback();
    // The rolled-back holder of t@x is gone too.
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"email", "t@x"}, {"name", "Cy"}}); }), "") << bo;
}

// The type of an edge decides which rules apply, so changing it has to trigger a check of the
// properties already stored on the edge.
TEST_F(ConstraintWrites, AnEdgeGivenAConstrainedTypeMeetsItsRules) {
    // Accepted although edge 1 has the same since, because LIKES is not constrained.
    const int64_t likes = addEdge(user, ann, "LIKES", {{"since", 2000}});
    Edge stored = dm().getEdge(likes);
    stored.setTypeId(token("KNOWS"));
    EXPECT_EQ(errorOf([&] { dm().updateEdge(stored); }),
              prefix("since") + "duplicate value '2000' for property 'since' (existing entity id: 1)");
    EXPECT_EQ(dm().getEdge(likes).getTypeId(), token("LIKES"));
    // Changing anything but the type, or to a type without rules, passes.
    const int64_t other = addEdge(user, ann, "LIKES", {{"since", 1990}});
    // The edge carries 1990, which no KNOWS edge holds, so the same change of type is accepted.
    stored = dm().getEdge(other);
    stored.setTypeId(token("KNOWS"));
    EXPECT_EQ(errorOf([&] { dm().updateEdge(stored); }), "");
    // Read again because the local object still has KNOWS from the refused update, while the
    // stored edge kept LIKES.
    stored = dm().getEdge(likes);
    stored.setTypeId(token("HATES"));
    EXPECT_EQ(errorOf([&] { dm().updateEdge(stored); }), "");
}

// --- Creation -----------------------------------------------------------------------------

TEST_F(ConstraintTest, CreationChecksTheStoredData) {
    // Node 1 lacks an age, which the not-null case trips over. Node 2 repeats the email under
    // another label and so does not count against uniqueness. Node 3 is a Person only by its
    // second label, and its age 2.5 fails the INTEGER case but suits the double one.
    addNode({"Person"}, {{"email", "a@x"}});
    addNode({"Company"}, {{"email", "a@x"}});
    addNode({"Other", "Person"}, {{"email", "b@x"}, {"age", 2.5}});
    // Put before the ordinary violation text when stored data, and not a new write, breaks the
    // rule.
    const std::string bad = "Cannot create constraint: existing data violates constraint - ";
    struct Case {
        std::string name, kind;
        std::vector<std::string> properties;
        std::string options, error;
    };
    // The order counts: the second u is refused because the first succeeded. Case t2 has two
    // faults and expects the message about the number of properties, so that is checked before the
    // type name.
    const std::vector<Case> cases = {
        {"u", "unique", {"email"}, "", ""},
        {"nn", "not_null", {"age"}, "", bad + prefix("nn") + "property 'age' must not be null"},
        {"t", "property_type", {"age"}, "INTEGER", bad + prefix("t") + "property 'age' must be INTEGER, got DOUBLE"},
        {"f", "property_type", {"age"}, "double", ""},
        {"k", "node_key", {"email"}, "", ""},
        {"u", "unique", {"x"}, "", "Constraint 'u' already exists"},
        {"two", "unique", {"a", "b"}, "", "UNIQUE constraint requires exactly one property"},
        {"nn2", "not_null", {}, "", "NOT NULL constraint requires exactly one property"},
        {"t2", "property_type", {"a", "b"}, "decimal", "Property type constraint requires exactly one property"},
        {"t3", "property_type", {"a"}, "decimal", "Unknown property type: decimal"},
        {"k2", "node_key", {}, "", "NODE KEY constraint requires at least one property"},
        {"x", "check", {"a"}, "", "Unknown constraint type: check"},
        {"p1", "unique", {"a|b"}, "", "Cannot create constraint 'p1': the property 'a|b' must not contain '|'."},
        {"p2", "not_null", {"email"}, "", ""},
        {"p3", "node_key", {"a,b"}, "", "Cannot create constraint 'p3': the NODE KEY property 'a,b' must not contain ','."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.kind);
        EXPECT_EQ(errorOf([&] { create(c.name, c.kind, "Person", c.properties, c.options); }), c.error);
    }
    // A definition is stored as one text with '|' between its fields, so the character would split
    // the label in two on reload. The comma is refused only in node keys, whose properties are
    // joined by it, as the case p3 shows.
    EXPECT_EQ(errorOf([&] { create("l", "not_null", "P|Q", {"a"}); }),
              "Cannot create constraint 'l': the label 'P|Q' must not contain '|'.");
    std::vector<std::string> names;
    for (const auto& m : constraints->listConstraints()) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    // The four cases with an empty error, and nothing from the refused ones.
    EXPECT_EQ(names, (std::vector<std::string>{"f", "k", "p2", "u"}));
    EXPECT_EQ(constraints->listConstraints().size(), 4u);
    // Only the constraint that was created keeps an index.
    std::vector<std::string> indexNames;
    for (const auto& row : indexes->listIndexesDetailed()) indexNames.push_back(std::get<0>(row));
    // The node key k covers the same label and property as u and adds no index of its own.
    EXPECT_EQ(indexNames, std::vector<std::string>{"u_idx"});
}

// A refused creation must undo its own preparation. The test looks for leftovers in the constraint
// list, the index list and the stored record.
TEST_F(ConstraintTest, DuplicatesInStoredDataAreFoundByTheScanAndLeaveNothingBehind) {
    // The second holder is stored before any index covers the key.
    addNode({"Person"}, {{"email", "a@x"}});
    // Accepted because no constraint exists yet. The nodes get ids 1 and 2, the users 3 and 4, and
    // each message names the earlier holder, 1 and 3.
    addNode({"Person"}, {{"email", "a@x"}});
    addNode({"User"}, {{"t", 1}, {"l", PropertyValue::List{1}}});
    addNode({"User"}, {{"t", 1}, {"l", PropertyValue::List{1}}});
    const std::string bad = "Cannot create constraint: existing data violates constraint - ";
    EXPECT_EQ(errorOf([&] { create("u", "unique", "Person", {"email"}); }),
              bad + prefix("u") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)");
    EXPECT_EQ(errorOf([&] { create("k", "node_key", "User", {"t", "l"}); }),
              bad + prefix("k") + "duplicate NODE KEY (t, l) = ('1', '[1]') (existing entity id: 3)");
    EXPECT_TRUE(constraints->listConstraints().empty());
    EXPECT_TRUE(indexes->listIndexesDetailed().empty());
    EXPECT_FALSE(indexes->hasPropertyIndex("node", "email"));
    EXPECT_TRUE(dm().getStateProperties("sys.constraints").empty());
}

TEST_F(ConstraintTest, BackingIndexesTakeAFreeNameAndCannotBeDroppedUnderTheConstraint) {
    // Occupies the name that constraint c would give its index, on a different property so that it
    // cannot serve the constraint. The constraint's index then becomes c_idx_2.
    ASSERT_TRUE(indexes->createIndex("c_idx", "node", "Person", "other"));
    create("c", "unique", "Person", {"email"});
    // A node key gets one index for each property, named after the constraint and the property:
    // k_a_idx and k_b_idx.
    create("k", "node_key", "User", {"a", "b"});
    std::vector<std::string> names;
    for (const auto& row : indexes->listIndexesDetailed()) names.push_back(std::get<0>(row));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c_idx", "c_idx_2", "k_a_idx", "k_b_idx"}));
    EXPECT_TRUE(indexes->hasPropertyIndex("node", "email"));

    addNode({"Person"}, {{"email", "a@x"}});
    EXPECT_EQ(errorOf([&] { indexes->dropIndexByName("c_idx_2"); }),
              "Cannot drop index 'c_idx_2': constraint 'c' relies on it. Drop the constraint first.");
    // The protection also holds when the index is identified by label and property instead of by
    // name.
    EXPECT_NE(errorOf([&] { indexes->dropIndexByDefinition("User", "b"); }), "");
    // The duplicate is still refused, so the failed drops did not disturb the index or the
    // constraint.
    EXPECT_NE(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}}); }), "");
    // No constraint relies on this one, despite its name, so it can go.
    EXPECT_TRUE(indexes->dropIndexByName("c_idx"));
    EXPECT_TRUE(constraints->dropConstraint("c"));
    EXPECT_FALSE(constraints->dropConstraint("c"));
    // Dropping the constraint leaves its index in place but lifts the protection, so the index can
    // now be dropped by hand.
    EXPECT_TRUE(indexes->dropIndexByName("c_idx_2"));
}

// Creation and drop belong to the transaction they run in: a rollback has to restore the rules in
// force, the index and the stored record together.
TEST_F(ConstraintTest, AConstraintLastsOnlyAsLongAsItsTransaction) {
    addNode({"Person"}, {{"email", "a@x"}, {"name", "A"}});
    {
        Transaction tx = db->beginTransaction();
        create("u", "unique", "Person", {"email"});
        create("nn", "not_null", "Person", {"name"});
        // The rule already applies inside the transaction that created it, before any commit.
        EXPECT_NE(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}, {"name", "B"}}); }), "");
        tx.rollback();
    }
    EXPECT_TRUE(constraints->listConstraints().empty());
    EXPECT_TRUE(dm().getStateProperties("sys.constraints").empty());
    EXPECT_FALSE(indexes->hasPropertyIndex("node", "email"));
    EXPECT_TRUE(indexes->listIndexesDetailed().empty());
    // Has no name, so it would be refused if the not-null constraint had outlived the rollback.
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"email", "b@x"}}); }), "");
    // The name is free again, and a committed creation survives a reopen.
    {
        Transaction tx = db->beginTransaction();
        // The scan now meets a@x and b@x, which differ, so creation succeeds.
        create("u", "unique", "Person", {"email"});
        tx.commit();
    }
    // Replaces the database and both managers with new objects, so what follows can come only from
    // the file.
    reopen();
    ASSERT_EQ(constraints->listConstraints().size(), 1u);
    EXPECT_TRUE(indexes->hasPropertyIndex("node", "email"));
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}}); }),
              prefix("u") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)");
    // A drop rolled back leaves the constraint in force.
    {
        Transaction tx = db->beginTransaction();
        // Removes the constraint within the transaction. The rollback must bring it back into the
        // running manager, not only into the stored record, as there is no reopen before the
        // checks below.
        ASSERT_TRUE(constraints->dropConstraint("u"));
        tx.rollback();
    }
    ASSERT_EQ(constraints->listConstraints().size(), 1u);
    EXPECT_NE(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}}); }), "");
}

// --- The stored record ----------------------------------------------------------------------

TEST_F(ConstraintTest, DefinitionsAreStoredAsTextsAndReloaded) {
    create("email", "unique", "Person", {"email"});
    create("age", "property_type", "Person", {"age"}, "INTEGER");
    create("key", "node_key", "User", {"tenant", "login"});
    create("since", "not_null", "KNOWS", {"since"}, "", "edge");
    // One field per constraint, keyed by its name: entity type, kind, label, properties and
    // options, parted by '|'. The last '|' stays when the options are empty, as in
    // "node|unique|Person|email|".
    const PropertyMap expected = {{"email", "node|unique|Person|email|"},
                                  {"age", "node|property_type|Person|age|INTEGER"},
                                  {"key", "node|node_key|User|tenant,login|"},
                                  {"since", "edge|not_null|KNOWS|since|"}};
    EXPECT_EQ(dm().getStateProperties("sys.constraints"), expected);
    addNode({"Person"}, {{"email", "a@x"}});
    addNode({"User"}, {{"tenant", 1}, {"login", "x"}});

    // Listed by name, in the session that made them and after a reopen.
    const auto names = [&] {
        // Reads the constraints member at each call, so the same lambda works on the new manager
        // after the reopen.
        std::vector<std::string> out;
        for (const auto& m : constraints->listConstraints()) out.push_back(m.name);
        return out;
    };
    // Differs from the order of creation, which was email, age, key, since.
    const std::vector<std::string> byName{"age", "email", "key", "since"};
    EXPECT_EQ(names(), byName);

    reopen();
    EXPECT_EQ(dm().getStateProperties("sys.constraints"), expected);
    EXPECT_EQ(names(), byName);
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"email", "a@x"}}); }),
              prefix("email") + "duplicate value 'a@x' for property 'email' (existing entity id: 1)");
    // A boolean is not taken for an integer, and the type option is still in effect after being
    // read back from its text.
    EXPECT_EQ(errorOf([&] { addNode({"Person"}, {{"age", true}}); }),
              prefix("age") + "property 'age' must be INTEGER, got BOOLEAN");
    EXPECT_NE(errorOf([&] { addNode({"User"}, {{"tenant", 1}, {"login", "x"}}); }), "");

    // Rewritten whole: a drop leaves the others, the last one removes it.
    ASSERT_TRUE(constraints->dropConstraint("age"));
    PropertyMap left = expected;
    left.erase("age");
    EXPECT_EQ(dm().getStateProperties("sys.constraints"), left);
    // Once the last of these is dropped, no properties remain under sys.constraints.
    for (const char* name : {"email", "key", "since"}) ASSERT_TRUE(constraints->dropConstraint(name));
    EXPECT_TRUE(dm().getStateProperties("sys.constraints").empty());
}

TEST_F(ConstraintTest, CorruptAndForeignFieldsAreReportedAndSkipped) {
    // Three fields to be told apart on load: bad has four pieces and no closing '|', num is a
    // number instead of a text, and good has a sixth piece too many. Only good yields a
    // constraint.
    dm().addStateProperties("sys.constraints",
                            {{"bad", "node|unique|Person|email"},
                             {"num", 7},
                             {"good", "node|unique|Person|email|extra|pieces"}},
                            false);
    // Capturing has to begin before the reopen, since the messages are printed while the
    // constraints are loaded.
    testing::internal::CaptureStderr();
    reopen();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Error] Corrupt Constraint Metadata: node|unique|Person|email size: 4\n"), std::string::npos);
    // The text that cannot be split yields a definition of kind "unknown", which is then refused
    // like any other unknown kind. One bad field thus gives two messages and does not stop the
    // loading of the rest.
    EXPECT_NE(err.find("[ConstraintManager] Failed to load constraint 'bad': Unknown constraint type: unknown\n"),
              std::string::npos);
    ASSERT_EQ(constraints->listConstraints().size(), 1u);
    // The fifth piece becomes the options and the sixth is ignored.
    EXPECT_EQ(constraints->listConstraints()[0].options, "extra");
    // Creating a constraint rewrites the record from the loaded ones, so good and other remain
    // while bad and num disappear.
    create("other", "not_null", "Person", {"name"});
    EXPECT_EQ(dm().getStateProperties("sys.constraints").size(), 2u);
}

// Covers the conversion alone, including a round trip in which the empty options survive.
TEST(ConstraintMetadataText, RoundTripsAndSplitsLikeALineReader) {
    const ConstraintMetadata unique{"u", "node", "unique", "Person", "email", ""};
    EXPECT_EQ(unique.toString(), "node|unique|Person|email|");
    EXPECT_EQ(ConstraintMetadata::fromString("u", "node|unique|Person|email|"), unique);
    // An empty label between two '|' stays an empty field and does not shift those after it. The
    // properties remain one text joined by commas.
    EXPECT_EQ(ConstraintMetadata::fromString("k", "node|node_key||a,b,c|"),
              (ConstraintMetadata{"k", "node", "node_key", "", "a,b,c", ""}));
    testing::internal::CaptureStderr();
    // Text without any pieces still returns a definition: the name is kept, and the entity type
    // and kind read "unknown".
    EXPECT_EQ(ConstraintMetadata::fromString("e", ""), (ConstraintMetadata{"e", "unknown", "unknown", "", "", ""}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Error] Corrupt Constraint Metadata:  size: 0\n");
}

}  // namespace
}  // namespace graph::test
