#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_pool.hpp"
#include "operator_fixture.hpp"
#include "query/execution/node_scan_config.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "util/perf_trace.hpp"
#include "storage/file/segment_index_manager.hpp"

namespace graph::query::execution::test {
namespace {

using operators::NodeScanOperator;

class NodeScanTest : public OperatorTest {
protected:
    std::unique_ptr<NodeScanOperator> scan(NodeScanConfig config, concurrent::ThreadPool* pool = nullptr) const {
        if (config.variable.empty()) config.variable = "n";
        auto op = std::make_unique<NodeScanOperator>(dataManager(), indexes, std::move(config));
        op->threadPool = pool;
        return op;
    }
    static NodeScanConfig full() { return NodeScanConfig{}; }
    static NodeScanConfig byLabel(std::vector<std::string> labels) {
        NodeScanConfig config;
        config.kind = NodeScanKind::LabelScan;
        config.labels = std::move(labels);
        return config;
    }

    // Every row's node id with its properties, in order.
    static std::vector<std::pair<int64_t, PropertyMap>> contents(const std::vector<Record>& rows) {
        std::vector<std::pair<int64_t, PropertyMap>> out;
        for (const Record& row : rows) {
            const Node* node = row.findNode("n");
            out.emplace_back(node->getId(), node->getProperties());
        }
        return out;
    }
    std::vector<std::pair<int64_t, PropertyMap>> scanWith(concurrent::ThreadPool* pool,
                                                          NodeScanConfig config = full()) const {
        auto op = scan(std::move(config), pool);
        return contents(drain(*op));
    }
    std::vector<int64_t> addNodes(int count, const std::string& label = "", int64_t firstValue = 0) const {
        std::vector<Node> nodes;
        for (int i = 0; i < count; ++i) {
            Node node(0, label.empty() ? 0 : token(label));
            node.setProperties({{"k", PropertyValue(firstValue + i)}, {"s", PropertyValue("v" + std::to_string(i))}});
            nodes.push_back(std::move(node));
        }
        dm().addNodes(nodes);
        std::vector<int64_t> ids;
        for (const Node& node : nodes) ids.push_back(node.getId());
        return ids;
    }

    void enableLabelIndex() const { ASSERT_TRUE(indexes->createIndex("", "node", "", "")); }

    concurrent::ThreadPool pool4{4};
};

TEST_F(NodeScanTest, EmptyDatabaseEndsAtOnce) {
    auto op = scan(full(), &pool4);
    op->open();
    EXPECT_FALSE(op->next().has_value());
}

TEST_F(NodeScanTest, SequentialWindowsKeepGoingPastAnAllDeletedWindow) {
    const std::vector<int64_t> ids = addNodes(2500);
    // Saved first: nodes deleted before they reach the file are no
    // candidates at all.
    save();
    for (int64_t id = 1001; id <= 2000; ++id) deleteNode(id);
    deleteNode(ids[10]);
    auto op = scan(full());
    const auto batches = drainBatches(*op);
    EXPECT_EQ(batchSizes(batches), (std::vector<size_t>{999, 0, 500}));
    EXPECT_EQ(nodeIds(batches[2], "n").front(), 2001);
}

TEST_F(NodeScanTest, ParallelLoadGivesOneBatchInIdOrder) {
    addNodes(2000, "A");
    addNodes(1000, "B");
    addNodes(2000, "A");
    save();
    debug::PerfTrace::reset();
    debug::PerfTrace::setEnabled(true);
    NodeScanConfig config = full();
    config.labels = {"A"};
    auto op = scan(config, &pool4);
    const auto batches = drainBatches(*op);
    debug::PerfTrace::setEnabled(false);
    const auto trace = debug::PerfTrace::snapshotAndReset();

    ASSERT_EQ(batchSizes(batches), (std::vector<size_t>{4000}));
    const std::vector<int64_t> got = nodeIds(batches[0], "n");
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(got[1999], 2000);
    EXPECT_EQ(got[2000], 3001);
    EXPECT_EQ(batches[0][0].findNode("n")->getProperties().at("s"), PropertyValue("v0"));
    for (const char* name : {"scan.parallel", "scan.parallel.phase1", "scan.parallel.phase2", "scan.parallel.phase3"}) {
        EXPECT_EQ(trace.count(name), 1u) << name;
    }
    EXPECT_EQ(scanWith(&pool4, config), scanWith(nullptr, config));
}

// A scan told its keys may leave others out, but each key it was told
// holds the full load's value; told none, rows carry no properties.
TEST_F(NodeScanTest, LoadKeysKeepTheirValuesOnBothPaths) {
    addNodes(5000);
    save();
    const auto whole = scanWith(nullptr);
    for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{}, {"s"}, {"k", "absent"}}) {
        NodeScanConfig config = full();
        config.loadKeys = keys;
        for (concurrent::ThreadPool* pool : {static_cast<concurrent::ThreadPool*>(nullptr), &pool4}) {
            const auto got = scanWith(pool, config);
            ASSERT_EQ(got.size(), whole.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].first, whole[i].first);
                if (keys.empty()) {
                    EXPECT_TRUE(got[i].second.empty());
                }
                for (const std::string& key : keys) {
                    const auto want = whole[i].second.find(key);
                    const auto have = got[i].second.find(key);
                    ASSERT_EQ(have == got[i].second.end(), want == whole[i].second.end()) << key;
                    if (want != whole[i].second.end()) {
                        EXPECT_EQ(have->second, want->second) << key;
                    }
                }
            }
        }
    }
}

// Maps in property records, in blob chains and none at all, under a label
// carried by every other node: the parallel load assembles each row as the
// windows do, whatever keys it is told to load.
TEST_F(NodeScanTest, ParallelLoadAssemblesEveryStorageKindAsTheWindowsDo) {
    enableLabelIndex();
    std::vector<Node> nodes;
    for (int i = 0; i < 6000; ++i) {
        Node node(0, i % 2 == 0 ? token("A") : token("B"));
        if (i % 3 == 1) node.setProperties({{"k", PropertyValue(int64_t{i})}, {"s", PropertyValue("v")}});
        if (i % 3 == 2) {
            node.setProperties({{"k", PropertyValue(int64_t{i})}, {"big", PropertyValue(std::string(400, 'x'))}});
        }
        nodes.push_back(std::move(node));
    }
    dm().addNodes(nodes);
    for (int64_t id = 50; id < 60; ++id) deleteNode(id);
    save();
    const std::vector<std::optional<std::vector<std::string>>> keySets = {
        std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"k"},
        std::vector<std::string>{"big", "absent"}};
    for (const auto& keys : keySets) {
        for (NodeScanConfig config : {full(), byLabel({"A"})}) {
            config.loadKeys = keys;
            SCOPED_TRACE(std::to_string(keys ? keys->size() : 99) + (config.labels.empty() ? " full" : " label"));
            const auto expected = scanWith(nullptr, config);
            ASSERT_EQ(expected.size(), config.labels.empty() ? 5990u : 2995u);
            EXPECT_EQ(scanWith(&pool4, config), expected);
        }
    }
    EXPECT_EQ(scanWith(&pool4).at(1).second.size(), 2u);
}

TEST_F(NodeScanTest, FewerThan4096CandidatesStayInWindows) {
    enableLabelIndex();
    addNodes(4095, "A");
    addNodes(10, "B");
    save();
    auto op = scan(byLabel({"A"}), &pool4);
    EXPECT_EQ(batchSizes(drainBatches(*op)), (std::vector<size_t>{1000, 1000, 1000, 1000, 95}));
}

// The parallel load reads the file; what is not saved yet must still come
// out exactly as the data manager reads it.
TEST_F(NodeScanTest, ParallelLoadSeesUnsavedChanges) {
    enableLabelIndex();
    addNodes(5000, "A");
    save();
    addNodes(700, "A", 10000);  // reaches segments the file does not hold yet
    dm().addNodeProperties(7, {{"k", PropertyValue("changed")}});
    for (int64_t id = 100; id < 200; ++id) deleteNode(id);
    Node relabelled = dm().getNode(300);
    relabelled.removeLabelId(token("A"));
    dm().updateNode(relabelled);

    for (const NodeScanConfig& config : {full(), byLabel({"A"})}) {
        const auto expected = scanWith(nullptr, config);
        ASSERT_EQ(expected.size(), config.kind == NodeScanKind::FullScan ? 5600u : 5599u);
        EXPECT_EQ(scanWith(&pool4, config), expected);
    }
    EXPECT_EQ(scanWith(nullptr).at(6).second.at("k"), PropertyValue("changed"));
}

TEST_F(NodeScanTest, ParallelLoadInReadOnlyTransactionReadsItsSnapshot) {
    {
        Transaction tx = db->beginTransaction();
        addNodes(4500, "A");
        PropertyMap large;
        for (int i = 0; i < 40; ++i) large["key" + std::to_string(i)] = PropertyValue(std::string(100, 'a' + i % 26));
        dm().addNodeProperties(1, large);  // stored as a blob chain
        tx.commit();
    }
    const auto before = scanWith(nullptr);
    Transaction reader = db->beginReadOnlyTransaction();
    // Another thread changes the graph directly after the snapshot was taken.
    std::thread writer([&] {
        addNodes(600, "A");
        dm().addNodeProperties(1, {{"key0", PropertyValue("new")}});
        deleteNode(5);
    });
    writer.join();

    EXPECT_EQ(scanWith(nullptr), before);
    EXPECT_EQ(scanWith(&pool4), before);
    reader.commit();
}

TEST_F(NodeScanTest, ShortReadOfTheFileIsAnError) {
    addNodes(5000);
    save();
    // Cut the file inside its last node segment.
    uint64_t last = 0;
    for (const auto& entry : dm().getSegmentIndexManager()->getSegmentIndexForType(0)) {
        last = std::max(last, entry.segmentOffset);
    }
    dm().clearCache();
    std::filesystem::resize_file(path, last + 1000);
    auto op = scan(full(), &pool4);
    op->open();
    try {
        op->next();
        FAIL() << "a short read was not reported";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("shorter than its segment index"), std::string::npos) << error.what();
    }
}

TEST_F(NodeScanTest, LabelScanTakesTheFirstLabelAndChecksTheRest) {
    enableLabelIndex();
    const int64_t both = addNode("A");
    Node node = dm().getNode(both);
    node.addLabelId(token("B"));
    dm().updateNode(node);
    addNode("A");
    addNode("B");
    EXPECT_EQ(nodeIds(drain(*scan(byLabel({"A", "B"}))), "n"), (std::vector<int64_t>{both}));
    EXPECT_TRUE(drain(*scan(byLabel({"Never"}))).empty());
}

TEST_F(NodeScanTest, IndexScanReturnsMatchingNodesOnceAscending) {
    ASSERT_TRUE(indexes->createIndex("", "node", "P", "k"));
    std::vector<int64_t> wanted;
    for (int i = 0; i < 6; ++i) {
        const int64_t id = addNode(i % 2 == 0 ? "P" : "Q", {{"k", PropertyValue(i < 3 ? 1 : 2)}});
        if (i < 3) wanted.push_back(id);
    }
    NodeScanConfig config;
    config.kind = NodeScanKind::IndexScan;
    config.propertyKey = "k";
    config.propertyValue = PropertyValue(1);
    auto op = scan(config);
    EXPECT_EQ(nodeIds(drain(*op), "n"), wanted);
    // Runs again from the start after close.
    EXPECT_EQ(nodeIds(drain(*op), "n"), wanted);
}

TEST(NodeScanConfigText, DescribesEachKind) {
    struct Case {
        NodeScanKind kind;
        std::vector<std::string> labels;
        std::string text;
    };
    const std::vector<Case> cases = {
        {NodeScanKind::IndexScan, {"Person", "Employee"}, "IndexScan(Person:Employee, name=Ann)"},
        {NodeScanKind::RangeScan, {"Person", "Employee"}, "RangeScan(Person:Employee, name range)"},
        {NodeScanKind::CompositeScan, {"Person"}, "CompositeScan(Person, [name,age])"},
        {NodeScanKind::LabelScan, {"Person"}, "LabelScan(Person)"},
        {NodeScanKind::FullScan, {"Person"}, "FullScan"},
        {static_cast<NodeScanKind>(9), {}, "FullScan"},
    };
    for (const Case& c : cases) {
        NodeScanConfig config;
        config.kind = c.kind;
        config.labels = c.labels;
        config.propertyKey = "name";
        config.propertyValue = PropertyValue("Ann");
        config.compositeKeys = {"name", "age"};
        EXPECT_EQ(config.toString(), c.text);
    }
}

}  // namespace
}  // namespace graph::query::execution::test
