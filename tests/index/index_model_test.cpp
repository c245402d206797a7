// Random changes through every road an entity takes (single and batch adds,
// property and label changes, deletes, edges, transactions that commit or
// roll back, flushes, reopens) against a model; after every step each index
// lookup must give exactly what a scan of the model gives, and at the check
// points the model must match a scan of the database.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "index/index_manager_fixture.hpp"
#include "storage/file/id_allocator.hpp"
#include "support/test_env.hpp"

namespace graph::test {
namespace {

const std::vector<std::string> kLabels{"A", "B", "C"};
const std::vector<std::string> kTypes{"KNOWS", "LIKES"};

struct ModelNode {
    std::set<std::string> labels;
    PropertyMap properties;
};
// The end points are kept so that deleting a node can also drop the edges that touch it.
struct ModelEdge {
    int64_t from = 0;
    int64_t to = 0;
    std::string type;
    PropertyMap properties;
};
// Ordered maps keyed by id make a walk yield ascending ids, which is the order the sorted lookup
// results are compared in. The whole state is a plain value, so copying it is enough to restore it
// after a rollback.
struct Model {
    std::map<int64_t, ModelNode> nodes;
    std::map<int64_t, ModelEdge> edges;
};

// A value of a random type: the indexes must keep each in its own tree.
PropertyValue randomValue(std::mt19937& random) {
    // The ranges are kept tiny so that values collide often, and the same number turns up in
    // several types: 3 can come out as an integer, as 3.0 or as the string "3".
    switch (random() % 9) {
    case 0: return PropertyValue(static_cast<int64_t>(random() % 6));
    case 1: return PropertyValue(static_cast<double>(random() % 6));
    case 2: return PropertyValue(static_cast<double>(random() % 6) + 0.5);
    case 3: return PropertyValue(std::to_string(random() % 6));
    case 4: return PropertyValue(random() % 2 == 0);
    case 5: return PropertyValue(PropertyValue::List{PropertyValue(int64_t{1})});
    // The explicit length keeps the zero byte inside the string; without it the value would end
    // after "x".
    case 6: return PropertyValue(std::string("x\0y", 3));
    case 7: return PropertyValue(std::numeric_limits<double>::quiet_NaN());
    default: return PropertyValue(static_cast<int64_t>(random() % 3) - 1);
    }
}

PropertyMap randomProperties(std::mt19937& random) {
    PropertyMap map;
    // Keys are often absent, so nodes with only one half of the composite pair occur too. "other"
    // is a key that no index created here names.
    if (random() % 4 != 0) map["age"] = randomValue(random);
    if (random() % 3 != 0) map["name"] = PropertyValue(std::string(1, static_cast<char>('p' + random() % 3)));
    if (random() % 5 == 0) map["other"] = PropertyValue(int64_t{7});
    return map;
}

// Puts integers and doubles on one scale for range checks, so that 3 and 3.0 both lie in [1, 3].
// For NaN and for other types it returns false and leaves out unchanged.
bool numeric(const PropertyValue& v, long double& out) {
    if (v.getType() == PropertyType::INTEGER) {
        out = static_cast<long double>(v.get<int64_t>());
        return true;
    }
    if (v.getType() == PropertyType::DOUBLE && !std::isnan(v.get<double>())) {
        out = static_cast<long double>(v.get<double>());
        return true;
    }
    return false;
}

// Each step() makes the same change in the database and in the model. checkLookups() then compares
// the indexes with the model, and checkModelAgainstScan() compares the model with the stored
// nodes, which helps tell a wrong index from a wrong store. The parameter is the random seed.
class IndexModelTest : public IndexManagerTest, public testing::WithParamInterface<unsigned> {
protected:
    // A failed ASSERT leaves only this method, not the test that called it; the test's main loop
    // then stops through HasFailure().
    void createIndexes() {
        ASSERT_TRUE(indexes->createIndex("", "node", "", ""));
        ASSERT_TRUE(indexes->createIndex("", "node", "A", "age"));
        ASSERT_TRUE(indexes->createIndex("", "node", "A", "name"));
        ASSERT_TRUE(indexes->createCompositeIndex("", "node", "A", {"age", "name"}));
        ASSERT_TRUE(indexes->createIndex("", "edge", "", ""));
        ASSERT_TRUE(indexes->createIndex("", "edge", "KNOWS", "w"));
    }

    // The result needs no sorting, because the model's map is walked in ascending id order.
    std::vector<int64_t> expectNodes(const std::function<bool(const ModelNode&)>& match) const {
        std::vector<int64_t> out;
        for (const auto& [id, node] : model.nodes) {
            if (match(node)) out.push_back(id);
        }
        return out;
    }

    void checkLookups(const std::string& where) {
        SCOPED_TRACE(where);
        for (const std::string& label : kLabels) {
            EXPECT_EQ(sorted(indexes->findNodeIdsByLabel(label)),
                      expectNodes([&](const ModelNode& n) { return n.labels.count(label) != 0; }))
                << "label " << label;
        }
        std::vector<PropertyValue> probes;
        // A generator of its own with a fixed seed gives the same 30 probes at each check. Drawing
        // from the test's generator instead would make the later steps of a seed depend on how
        // many checks ran before them.
        std::mt19937 probeRandom(7);
        for (int i = 0; i < 30; ++i) probes.push_back(randomValue(probeRandom));
        for (const PropertyValue& v : probes) {
            const bool answerable = query::indexes::IndexManager::canAnswerPropertyLookup(v);
            const std::vector<int64_t> found = sorted(indexes->findNodeIdsByProperty("age", v));
            // A refusal is accepted for a list or a double only, and the result of the lookup is
            // then not compared. Refusing an integer, a string or a boolean fails the test.
            if (!answerable) {
                EXPECT_TRUE(v.getType() == PropertyType::LIST || v.getType() == PropertyType::DOUBLE);
                continue;
            }
            // The label is deliberately absent from the condition: the index is created with label
            // A, yet the lookup must also return nodes that have the property without that label.
            EXPECT_EQ(found, expectNodes([&](const ModelNode& n) {
                          const auto it = n.properties.find("age");
                          return it != n.properties.end() && it->second == v;
                      }))
                << "age = " << v.toString() << " (" << v.typeName() << ")";
        }
        // Bounds mix integers and doubles, and both ends are inclusive. For [0.6, 3.5] the
        // integers 1 to 3 match, as do 1.0 and 3.5, but 0.5 and 4 do not. A null bound leaves its
        // end open.
        for (const auto& [lo, hi] : std::vector<std::pair<PropertyValue, PropertyValue>>{
                 {PropertyValue(int64_t{1}), PropertyValue(int64_t{3})},
                 {PropertyValue(0.6), PropertyValue(3.5)},
                 {PropertyValue(int64_t{-1}), PropertyValue(2.5)},
                 {PropertyValue(), PropertyValue(int64_t{1})}}) {
            // Starting from the infinities makes a null bound work without a special case: with a
            // null lower bound and 1 above, -1, 0, 0.5 and 1 all match.
            long double l = -std::numeric_limits<long double>::infinity();
            long double h = std::numeric_limits<long double>::infinity();
            if (!lo.isNull()) numeric(lo, l);
            if (!hi.isNull()) numeric(hi, h);
            EXPECT_EQ(sorted(indexes->findNodeIdsByPropertyRange("age", lo, hi)), expectNodes([&](const ModelNode& n) {
                          const auto it = n.properties.find("age");
                          long double x = 0;
                          return it != n.properties.end() && numeric(it->second, x) && x >= l && x <= h;
                      }))
                << "age in [" << lo.toString() << ", " << hi.toString() << "]";
        }
        // Names are "p", "q" or "r", so this range must take in both of its ends and leave out
        // "r".
        EXPECT_EQ(sorted(indexes->findNodeIdsByPropertyRange("name", PropertyValue("p"), PropertyValue("q"))),
                  expectNodes([&](const ModelNode& n) {
                      const auto it = n.properties.find("name");
                      return it != n.properties.end() && it->second.getType() == PropertyType::STRING &&
                             it->second.get<std::string>() >= "p" && it->second.get<std::string>() <= "q";
                  }));
        std::set<std::pair<int64_t, std::string>> pairsSeen;
        // The pairs to look up come from the model's own nodes, so apart from NaN each lookup has
        // at least one node to find. Nodes lacking either property are skipped, as they offer no
        // full pair.
        for (const auto& [id, node] : model.nodes) {
            const auto age = node.properties.find("age");
            const auto name = node.properties.find("name");
            if (age == node.properties.end() || name == node.properties.end()) continue;
            const std::vector<PropertyValue> values{age->second, name->second};
            const std::vector<int64_t> found = sorted(indexes->findNodeIdsByCompositeIndex({"age", "name"}, values));
            // A NaN age must not be found even by the pair taken from its own node. A list gets no
            // such exception here, unlike in the single-property lookup above.
            const bool nan = age->second.getType() == PropertyType::DOUBLE && std::isnan(age->second.get<double>());
            EXPECT_EQ(found, nan ? std::vector<int64_t>{} : expectNodes([&](const ModelNode& n) {
                const auto a = n.properties.find("age");
                const auto b = n.properties.find("name");
                return a != n.properties.end() && b != n.properties.end() && a->second == values[0] &&
                       b->second == values[1];
            })) << "composite " << values[0].toString() << "," << values[1].toString();
        }
        for (const std::string& type : kTypes) {
            std::vector<int64_t> expected;
            for (const auto& [id, edge] : model.edges) {
                if (edge.type == type) expected.push_back(id);
            }
            EXPECT_EQ(sorted(indexes->findEdgeIdsByType(type)), expected) << "type " << type;
        }
        // 0 to 2 are all the values step() gives to "w". Edges of both types are expected,
        // although the index is created with KNOWS.
        for (int64_t w = 0; w < 3; ++w) {
            std::vector<int64_t> expected;
            for (const auto& [id, edge] : model.edges) {
                const auto it = edge.properties.find("w");
                if (it != edge.properties.end() && it->second == PropertyValue(w)) expected.push_back(id);
            }
            EXPECT_EQ(sorted(indexes->findEdgeIdsByProperty("w", PropertyValue(w))), expected) << "w " << w;
        }
    }

    // The model against the database itself.
    void checkModelAgainstScan(const std::string& where) {
        SCOPED_TRACE(where);
        const int64_t maxId = dm().getIdAllocator(EntityType::Node)->getCurrentMaxId();
        std::map<int64_t, ModelNode> scanned;
        // The upper end is raised to at least 1 so that the range stays valid when the highest id
        // is lower.
        for (const Node& node : dm().getNodesInRange(1, std::max<int64_t>(maxId, 1), 1000000)) {
            if (!node.isActive()) continue;
            ModelNode m;
            // A label id of 0 stands for no label and must not be resolved to a name.
            for (const int64_t t : node.getLabelIds()) {
                if (t != 0) m.labels.insert(dm().resolveTokenName(t));
            }
            m.properties = dm().getNodeProperties(node.getId());
            scanned[node.getId()] = m;
        }
        // Equal sizes together with the presence of each model id below prove that both sides hold
        // the same ids. The presence check also has to come before scanned[id], which would
        // otherwise insert an empty node.
        ASSERT_EQ(scanned.size(), model.nodes.size());
        for (const auto& [id, node] : model.nodes) {
            ASSERT_EQ(scanned.count(id), 1u) << "node " << id;
            EXPECT_EQ(scanned[id].labels, node.labels) << "node " << id;
            const PropertyMap& stored = scanned[id].properties;
            EXPECT_EQ(stored.size(), node.properties.size()) << "node " << id;
            for (const auto& [key, value] : node.properties) {
                const auto it = stored.find(key);
                // NaN does not equal itself, so two NaN values are matched by their text instead.
                const bool same = it != stored.end() &&
                                  (it->second == value || (it->second.toString() == "nan" && value.toString() == "nan"));
                EXPECT_TRUE(same) << "node " << id << " key " << key << " model " << value.toString() << " stored "
                                  << (it == stored.end() ? std::string("none") : it->second.toString());
            }
        }
    }

    int64_t randomNode(std::mt19937& random) const {
        // 0 means there is no node to pick. step() never gets that answer, since it adds a node
        // whenever fewer than three exist.
        if (model.nodes.empty()) return 0;
        auto it = model.nodes.begin();
        std::advance(it, random() % model.nodes.size());
        return it->first;
    }

    void step(std::mt19937& random) {
        // Of the ten outcomes, 0 and 1 add a node, 2 adds a batch, 3 and 4 change properties, 5
        // changes a label, 6 deletes a node, 7 and 8 add an edge and 9 deletes one. With fewer
        // than three nodes the draw is overridden by an add, so the other branches always have a
        // node to work on.
        const unsigned op = random() % 10;
        if (op <= 1 || model.nodes.size() < 3) {
            std::vector<std::string> labels;
            for (const std::string& l : kLabels) {
                if (random() % 2 == 0) labels.push_back(l);
            }
            const PropertyMap props = randomProperties(random);
            const int64_t id = addNode(labels, props);
            model.nodes[id] = ModelNode{{labels.begin(), labels.end()}, props};
        } else if (op == 2) {
            std::vector<Node> batch;
            const int n = 1 + static_cast<int>(random() % 40);
            for (int i = 0; i < n; ++i) {
                Node node(0, token(kLabels[random() % kLabels.size()]));
                node.setProperties(randomProperties(random));
                batch.push_back(node);
            }
            // The properties are copied before the batch is handed over, so the model does not
            // depend on what addNodes() leaves in the nodes.
            std::vector<PropertyMap> carried;
            for (const Node& node : batch) carried.push_back(node.getProperties());
            dm().addNodes(batch);
            // The nodes were built with id 0; their real ids can be read from the batch only after
            // addNodes() has run.
            for (size_t k = 0; k < batch.size(); ++k) {
                model.nodes[batch[k].getId()] = ModelNode{{dm().resolveTokenName(batch[k].getLabelIds()[0])}, carried[k]};
            }
        } else if (op == 3) {
            const int64_t id = randomNode(random);
            PropertyMap props = model.nodes[id].properties;
            // New values overwrite old ones and untouched keys stay, so the database is given the
            // full merged map, the same one the model stores.
            for (auto& [k, v] : randomProperties(random)) props[k] = v;
            dm().addNodeProperties(id, props);
            model.nodes[id].properties = props;
        } else if (op == 4) {
            const int64_t id = randomNode(random);
            const std::string key = random() % 2 == 0 ? "age" : "name";
            // The node may not have this key. The model's erase then does nothing, and the lookups
            // must not change either.
            dm().removeNodeProperty(id, key);
            model.nodes[id].properties.erase(key);
        } else if (op == 5) {
            const int64_t id = randomNode(random);
            Node node = dm().getNode(id);
            const std::string label = kLabels[random() % kLabels.size()];
            // Toggles the label: present is removed, absent is added. Only the local copy of the
            // node changes until updateNode() stores it, and a node may end up with no label at
            // all.
            if (model.nodes[id].labels.count(label) != 0) {
                node.removeLabelId(token(label));
                model.nodes[id].labels.erase(label);
            } else {
                node.addLabelId(token(label));
                model.nodes[id].labels.insert(label);
            }
            dm().updateNode(node);
        } else if (op == 6) {
            const int64_t id = randomNode(random);
            Node node = dm().getNode(id);
            dm().deleteNode(node);
            model.nodes.erase(id);
            // Deleting a node is expected to take its edges along, in either direction, so the
            // model drops them too. erase() returns the next iterator, which keeps the walk valid.
            for (auto it = model.edges.begin(); it != model.edges.end();) {
                it = it->second.from == id || it->second.to == id ? model.edges.erase(it) : std::next(it);
            }
        } else if (op <= 8) {
            // Both ends are drawn independently, so an edge may lead from a node to itself, and
            // two nodes may share several edges.
            const int64_t from = randomNode(random);
            const int64_t to = randomNode(random);
            const std::string type = kTypes[random() % kTypes.size()];
            PropertyMap props;
            if (random() % 2 == 0) props["w"] = PropertyValue(static_cast<int64_t>(random() % 3));
            const int64_t id = addEdge(from, to, type, props);
            model.edges[id] = ModelEdge{from, to, type, props};
        } else if (!model.edges.empty()) {
            auto it = model.edges.begin();
            std::advance(it, random() % model.edges.size());
            Edge edge = dm().getEdge(it->first);
            dm().deleteEdge(edge);
            model.edges.erase(it);
        }
    }

    Model model;
};

int rounds() { return qav::test::envCount("QAV_INDEX_MODEL_STEPS", 150); }

// Fresh seeds: one per run, QAV_INDEX_MODEL_SEEDS of them for a sweep, or
// the one QAV_INDEX_MODEL_SEED replays.
std::vector<unsigned> freshSeeds() {
    // A seed given here replaces the random ones altogether, so exactly one run takes place. Text
    // that is not a number is read as 0.
    if (const char* seedText = std::getenv("QAV_INDEX_MODEL_SEED")) {
        return {static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))};
    }
    std::random_device device;
    std::vector<unsigned> seeds(static_cast<size_t>(qav::test::envCount("QAV_INDEX_MODEL_SEEDS", 1)));
    for (unsigned& seed : seeds) seed = device();
    return seeds;
}

TEST_P(IndexModelTest, EveryLookupMatchesTheModelThroughCommitsRollbacksFlushesAndReopens) {
    const unsigned seed = GetParam();
    // The seed is printed with any failure, which is the only way to learn a random one and replay
    // it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Existing entities, some only pending, are back-filled at creation.
    for (int i = 0; i < 30; ++i) step(random);
    // Flushing halfway gives the back-fill both kinds of entity: the first thirty steps are
    // stored, while later ones may still be pending.
    db->getStorage()->flush();
    for (int i = 0; i < 30; ++i) step(random);
    // The model is checked before any index exists, so a mismatch found after creation points to
    // the indexes rather than to earlier steps.
    checkModelAgainstScan("before creation");
    createIndexes();
    checkLookups("after creation");
    // A low threshold makes automatic flushes fire inside index writes.
    dm().setMaxDirtyEntities(200);

    // Readers see the last commit: only while nothing changed outside a
    // transaction since then is that the model.
    bool readerSeesModel = false;
    const int total = rounds();
    for (int i = 0; i < total && !HasFailure(); ++i) {
        // Out of twenty draws, 0 flushes, 1 reopens, 2 to 4 run a transaction and the remaining
        // fifteen make a single change outside one. A flush leaves readerSeesModel as it is, since
        // it is not a commit.
        const unsigned phase = random() % 20;
        if (phase == 0) {
            db->getStorage()->flush();
            checkModelAgainstScan("flush " + std::to_string(i));
        } else if (phase == 1) {
            reopen();
            // Set again so that automatic flushes keep firing early after the reopen.
            dm().setMaxDirtyEntities(200);
            readerSeesModel = true;
            checkModelAgainstScan("reopen " + std::to_string(i));
        } else if (phase <= 4) {
            // A full copy is taken before the transaction starts, because a rollback has to undo
            // up to fifteen steps in the model at once.
            const Model before = model;
            const bool commit = random() % 2 == 0;
            {
                Transaction tx = db->beginTransaction();
                const int n = 1 + static_cast<int>(random() % 15);
                for (int k = 0; k < n; ++k) step(random);
                // Lookups made inside the transaction must already show its own uncommitted
                // changes.
                checkLookups("inside transaction " + std::to_string(i));
                if (commit) {
                    tx.commit();
                    readerSeesModel = true;
                } else {
                    tx.rollback();
                    // readerSeesModel is left alone here: a rollback restores the earlier state,
                    // so changes made outside a transaction before it are still not something a
                    // reader is sure to see.
                    model = before;
                }
            }
            if (readerSeesModel && random() % 3 == 0) {
                // The reader starts after the block above has ended the writing transaction. The
                // same checks now run while it is open, so they must give the committed state.
                Transaction reader = db->beginReadOnlyTransaction();
                checkLookups("reader after transaction " + std::to_string(i));
                reader.commit();
            }
        } else {
            step(random);
            // This change is newer than the last commit, so no reader is compared with the model
            // until a commit or a reopen.
            readerSeesModel = false;
        }
        checkLookups("step " + std::to_string(i));
    }
    // A last reopen shows that the nodes and the index answers outlive the running database,
    // including changes made since the last flush.
    reopen();
    checkModelAgainstScan("final reopen");
    checkLookups("final reopen");
}

// Seeds that once handed an id to two live edges (a deletion's save freed
// the id again after it had been reused).
INSTANTIATE_TEST_SUITE_P(FixedSeeds, IndexModelTest, testing::Values(3761568126u, 100581530u, 368795478u));
INSTANTIATE_TEST_SUITE_P(FreshSeeds, IndexModelTest, testing::ValuesIn(freshSeeds()));

} // namespace
} // namespace graph::test
