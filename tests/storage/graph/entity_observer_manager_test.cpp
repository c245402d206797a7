/*
 * Checks how the observer manager passes entity events to observers and puts planned changes to
 * validators. The helper classes write a line per call to a log owned by the test, and comparing
 * whole logs checks who was called and in which order. sendEveryEvent() calls the nine notify
 * methods once each in a fixed order, which the expected logs follow. No database is opened; the
 * entities are built on the spot and mostly serve to carry an id. The helpers hold the log by
 * reference, so it has to outlive the calls made through the manager.
 */
#include "storage/graph/entity_observer_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/state.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/entity_observer.hpp"

namespace graph::storage::test {
namespace {

using Log = std::vector<std::string>;

// Hears every event, tagging each line with its name.
class Recorder : public IEntityObserver {
public:
    Recorder(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
    void onNodeAdded(const Node& n) override { say("nodeAdded", n.getId()); }
    // The number is the size of the batch here, while the lines for single entities carry an id.
    void onNodesAdded(const std::vector<Node>& nodes) override { say("nodesAdded", int64_t(nodes.size())); }
    void onNodeUpdated(const Node&, const Node& n) override { say("nodeUpdated", n.getId()); }
    void onNodeDeleted(const Node& n) override { say("nodeDeleted", n.getId()); }
    void onEdgeAdded(const Edge& e) override { say("edgeAdded", e.getId()); }
    // The expected logs have no "edgesAdded" line, because the manager sends a batch of edges
    // through onEdgeAdded. A call to this handler would make the comparison fail.
    void onEdgesAdded(const std::vector<Edge>& edges) override { say("edgesAdded", int64_t(edges.size())); }
    void onEdgeUpdated(const Edge&, const Edge& e) override { say("edgeUpdated", e.getId()); }
    void onEdgeDeleted(const Edge& e) override { say("edgeDeleted", e.getId()); }
    void onStateUpdated(const State&, const State& s) override { say("stateUpdated", s.getId()); }

private:
    void say(const char* what, int64_t id) { log_.push_back(name_ + " " + what + " " + std::to_string(id)); }
    std::string name_;
    Log& log_;
};

// Leaves the other handlers at their defaults. It hears nothing of a batch of nodes, since the
// manager does not break that batch into onNodeAdded calls.
class NodeAddedOnly : public IEntityObserver {
public:
    explicit NodeAddedOnly(Log& log) : log_(log) {}
    void onNodeAdded(const Node& n) override { log_.push_back("node " + std::to_string(n.getId())); }

private:
    Log& log_;
};

class EdgeAddedOnly : public IEntityObserver {
public:
    explicit EdgeAddedOnly(Log& log) : log_(log) {}
    void onEdgeAdded(const Edge& e) override { log_.push_back("edge " + std::to_string(e.getId())); }

private:
    Log& log_;
};

class Thrower : public IEntityObserver {
public:
    void onNodeAdded(const Node&) override { throw std::runtime_error("observer refused"); }
};

// Validators return nothing, so an exception is how one refuses a change. This one logs node
// inserts, refuses edge inserts and leaves updates to the defaults.
class InsertOnlyValidator : public constraints::IEntityValidator {
public:
    explicit InsertOnlyValidator(Log& log) : log_(log) {}
    void validateNodeInsert(const Node&, const PropertyMap&) override { log_.push_back("node insert"); }
    void validateEdgeInsert(const Edge&, const PropertyMap&) override {
        throw std::runtime_error("edge rejected");
    }

private:
    Log& log_;
};

void sendEveryEvent(const EntityObserverManager& manager) {
    const Node n(1, 0);
    const Edge e(2, 1, 1, 0);
    const State s(3, "k", "");
    manager.notifyNodeAdded(n);
    manager.notifyNodesAdded({n, n});
    manager.notifyNodeUpdated(n, n);
    manager.notifyNodeDeleted(n);
    manager.notifyEdgeAdded(e);
    // The second edge has an id of its own, so the log shows that the batch was walked and not
    // just its first edge sent.
    manager.notifyEdgesAdded({e, Edge(4, 1, 1, 0)});
    manager.notifyEdgeUpdated(e, e);
    manager.notifyEdgeDeleted(e);
    manager.notifyStateUpdated(s, s);
}

TEST(EntityObserverManager, EveryObserverHearsEachEventInRegistrationOrder) {
    Log log;
    EntityObserverManager manager;
    auto first = std::make_shared<Recorder>("first", log);
    manager.registerObserver(first);
    manager.registerObserver(std::make_shared<Recorder>("second", log));
    manager.registerObserver(first);  // held twice, heard twice
    // This line compiles only while IEntityObserver has no pure virtual handler.
    manager.registerObserver(std::make_shared<IEntityObserver>());  // overrides nothing
    sendEveryEvent(manager);

    Log expected;
    // Adds the line once for each registration that logs, so all observers hear one event before
    // the next is sent.
    const auto each = [&](const std::string& line) {
        for (const char* who : {"first ", "second ", "first "}) expected.push_back(who + line);
    };
    each("nodeAdded 1");
    each("nodesAdded 2");
    each("nodeUpdated 1");
    each("nodeDeleted 1");
    each("edgeAdded 2");
    // A batch of edges arrives edge by edge, all of them per observer.
    for (const char* who : {"first ", "second ", "first "}) {
        expected.push_back(std::string(who) + "edgeAdded 2");
        expected.push_back(std::string(who) + "edgeAdded 4");
    }
    each("edgeUpdated 2");
    each("edgeDeleted 2");
    each("stateUpdated 3");
    EXPECT_EQ(log, expected);
}

// Node 1 is announced alone and then in a batch, edge 2 alone and then in a batch with edge 4.
// That gives one node line but three edge lines.
TEST(EntityObserverManager, ObserversHearOnlyTheHandlersTheyOverride) {
    Log log;
    EntityObserverManager manager;
    manager.registerObserver(std::make_shared<NodeAddedOnly>(log));
    manager.registerObserver(std::make_shared<EdgeAddedOnly>(log));
    sendEveryEvent(manager);
    // No node line for the batch of nodes; both edges of the batch of edges.
    EXPECT_EQ(log, (Log{"node 1", "edge 2", "edge 2", "edge 4"}));
}

TEST(EntityObserverManager, TheFirstThrowingObserverStopsTheRest) {
    Log log;
    EntityObserverManager manager;
    manager.registerObserver(std::make_shared<NodeAddedOnly>(log));
    manager.registerObserver(std::make_shared<Thrower>());
    manager.registerObserver(std::make_shared<NodeAddedOnly>(log));
    // The exception reaches the caller of the notification. The observer before the thrower has
    // already logged and is not undone; the one after it is not called.
    EXPECT_THROW(manager.notifyNodeAdded(Node(9, 0)), std::runtime_error);
    EXPECT_EQ(log, Log{"node 9"});
    // The lock was released on the way out.
    manager.registerObserver(std::make_shared<NodeAddedOnly>(log));
    // Three registrations before the throw and one after it make 4, so the failed notification
    // removed nobody, not even the observer that threw.
    EXPECT_EQ(manager.observerCount(), 4u);
}

TEST(EntityObserverManager, ThePropertyUpdateFlagSilencesOnlyUpdateEvents) {
    Log log;
    EntityObserverManager manager;
    manager.registerObserver(std::make_shared<Recorder>("r", log));
    // The flag holds back node and edge updates only. Adds, deletions and state updates still go
    // out, so code that sets it must clear it again or later updates go unheard.
    manager.propertyUpdateInProgress = true;
    manager.notifyNodeUpdated(Node(1, 0), Node(1, 0));
    manager.notifyEdgeUpdated(Edge(2, 1, 1, 0), Edge(2, 1, 1, 0));
    manager.notifyNodeAdded(Node(1, 0));
    manager.notifyEdgeDeleted(Edge(2, 1, 1, 0));
    manager.notifyStateUpdated(State(3, "k", ""), State(3, "k", ""));
    EXPECT_EQ(log, (Log{"r nodeAdded 1", "r edgeDeleted 2", "r stateUpdated 3"}));
    manager.propertyUpdateInProgress = false;
    manager.notifyNodeUpdated(Node(1, 0), Node(1, 0));
    // Without a new line the last entry would still be the one for the state update.
    EXPECT_EQ(log.back(), "r nodeUpdated 1");
}

TEST(EntityObserverManager, ValidatorsAreAskedOnlyForWhatTheyOverride) {
    Log log;
    EntityObserverManager manager;
    manager.registerValidator(std::make_shared<InsertOnlyValidator>(log));
    // The plain base class accepts everything, so it must not disturb the validator registered
    // before it.
    manager.registerValidator(std::make_shared<constraints::IEntityValidator>());
    manager.validateNodeInsert(Node(1, 0), {});
    manager.validateNodeUpdate(Node(1, 0), {}, {});
    manager.validateEdgeUpdate(Edge(2, 1, 1, 0), {}, {});
    EXPECT_EQ(log, Log{"node insert"});
    try {
        manager.validateEdgeInsert(Edge(2, 1, 1, 0), {});
        FAIL() << "the edge was accepted";
    } catch (const std::runtime_error& e) {
        // The manager passes the validator's exception on with its message unchanged.
        EXPECT_STREQ(e.what(), "edge rejected");
    }
}

TEST(EntityObserverManager, EmptyRegistrationsAreRefused) {
    EntityObserverManager manager;
    // A null pointer is refused at registration, where the wrong call is easy to find, and not at
    // some later event.
    EXPECT_THROW(manager.registerObserver(nullptr), std::invalid_argument);
    EXPECT_THROW(manager.registerValidator(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace graph::storage::test
