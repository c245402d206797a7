/*
 * Fills indexes from the entities already stored, walking the ids from 1 to the highest allocated
 * one in windows. Label and property builds collect a window's entries in memory, add them to a
 * tree kept apart from the live index, and install it after the last window; an exception comes
 * out as false. Composite and vector builds write straight into the index and let exceptions
 * through. The vector check makes the same walk without writing. No method here takes a lock
 * itself.
 */
#include "index/index_builder.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/entity_type_index_manager.hpp"
#include "index/index_build_targets.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "vector/vector_index_manager.hpp"
#include "vector/vector_metric.hpp"

namespace graph::query::indexes {

namespace {

// Below the data manager's wide-range threshold, so that a window looks up
// pending changes id by id instead of copying all of them.
constexpr int64_t kWindow = 65535;

// Calls visit with the live entities of each window of ids, ascending; lets
// a due automatic flush run between windows (no index lock is held there).
template <class T, class Visit>
void forEachWindow(storage::DataManager& dm, Visit visit) {
    // The bound is read once, so ids allocated during the walk are not visited. With a highest id
    // of 70000 the windows are 1 to 65535 and 65536 to 70000; with 0, visit is not called at all.
    const int64_t maxId = dm.getIdAllocator(storage::EntityTypeOf<T>::value)->getCurrentMaxId();
    for (int64_t first = 1; first <= maxId; first += kWindow) {
        const int64_t last = std::min(maxId, first + kWindow - 1);
        std::vector<T> entities = dm.getEntitiesInRange<T>(first, last, std::numeric_limits<uint64_t>::max());
        // The id lists built by the visitors inherit this order, and checkVectorIndex needs it to
        // name the lowest id that does not fit.
        std::sort(entities.begin(), entities.end(), [](const T& a, const T& b) { return a.getId() < b.getId(); });
        visit(entities);
        dm.checkAndTriggerAutoFlush();
    }
}

PropertyMap propertiesOf(const storage::DataManager& dm, const Node& node) { return dm.getNodeProperties(node.getId()); }
PropertyMap propertiesOf(const storage::DataManager& dm, const Edge& edge) { return dm.getEdgeProperties(edge.getId()); }

// Resolves a token once per build, however many entities share it. It keeps a reference to the
// data manager and must not outlive it.
class TokenNames {
public:
    explicit TokenNames(const storage::DataManager& dm) : dm_(dm) {}
    const std::string& operator()(int64_t token) {
        auto it = names_.find(token);
        if (it == names_.end()) it = names_.emplace(token, dm_.resolveTokenName(token)).first;
        // The reference survives later insertions: a rehash of an unordered_map does not move its
        // elements.
        return it->second;
    }

private:
    const storage::DataManager& dm_;
    std::unordered_map<int64_t, std::string> names_;
};

void collect(const Node& node, TokenNames& names, LabelIndex::IdsByName& out) {
    // A node enters one list per label: node 7 with labels A and B is added under both. Token 0
    // stands for no label.
    for (const int64_t token : node.getLabelIds()) {
        if (token != 0) out[names(token)].push_back(node.getId());
    }
}

void collect(const Edge& edge, TokenNames& names, LabelIndex::IdsByName& out) {
    if (edge.getTypeId() != 0) out[names(edge.getTypeId())].push_back(edge.getId());
}

} // namespace

IndexBuilder::IndexBuilder(const std::shared_ptr<IndexBuildTargets>& targets,
                           std::shared_ptr<storage::FileStorage> storage)
    : targets_(targets.get()), storage_(std::move(storage)), dataManager_(storage_->getDataManager()) {}

IndexBuilder::~IndexBuilder() = default;

std::vector<IndexBuilder::IdRange> IndexBuilder::rangesOf(uint32_t kind) const {
    std::vector<IdRange> ranges;
    for (const storage::SegmentHeader& header : dataManager_->getSegmentTracker()->getSegmentsByType(kind)) {
        // Both ends are included: a start of 101 with 5 used slots gives 101 to 105. With no used
        // slot the end lies one below the start, which callers must read as empty.
        ranges.emplace_back(header.startId, header.startId + static_cast<int64_t>(header.usedSlots) - 1);
    }
    return ranges;
}

std::vector<IndexBuilder::IdRange> IndexBuilder::getNodeIdRanges() const { return rangesOf(0); }
std::vector<IndexBuilder::IdRange> IndexBuilder::getEdgeIdRanges() const { return rangesOf(1); }

// The root is threaded through the windows: addToDetached takes the current one and returns the
// one to use next. The live index is not touched before installTree.
template <class T>
bool IndexBuilder::buildLabels(bool nodes) const {
    const auto owner = nodes ? targets_->getNodeIndexManager() : targets_->getEdgeIndexManager();
    const std::shared_ptr<LabelIndex> label = owner->getLabelIndex();
    int64_t root = 0;
    try {
        TokenNames names(*dataManager_);
        forEachWindow<T>(*dataManager_, [&](const std::vector<T>& entities) {
            // A fresh map per window limits the memory held to one window's ids.
            LabelIndex::IdsByName byName;
            for (const T& entity : entities) {
                if (entity.getId() != 0 && entity.isActive()) collect(entity, names, byName);
            }
            byName.erase(std::string());
            root = label->addToDetached(root, byName);
        });
        // With no window visited there is no root yet, so an empty batch is used to get one for
        // installTree.
        if (root == 0) root = label->addToDetached(0, {});
        label->installTree(root);
        // The tree now belongs to the live index. Should flush throw, the handler must not discard
        // it, so it finds 0 here.
        root = 0;
        label->flush();
        return true;
    } catch (...) {
        try {
            label->discardTree(root);
        } catch (...) {
            // The new tree's pages stay unreferenced; the live index is whole.
        }
        return false;
    }
}

// Same scheme as buildLabels, but with a set of roots that addToDetached updates in place.
// Entities without the key add no pair.
template <class T>
bool IndexBuilder::buildProperty(bool nodes, const std::string& key) const {
    const auto owner = nodes ? targets_->getNodeIndexManager() : targets_->getEdgeIndexManager();
    const std::shared_ptr<PropertyIndex> property = owner->getPropertyIndex();
    PropertyIndex::DetachedRoots roots;
    try {
        forEachWindow<T>(*dataManager_, [&](const std::vector<T>& entities) {
            std::vector<std::pair<int64_t, PropertyValue>> pairs;
            for (const T& entity : entities) {
                if (entity.getId() == 0 || !entity.isActive()) continue;
                PropertyMap map = propertiesOf(*dataManager_, entity);
                const auto it = map.find(key);
                if (it != map.end()) pairs.emplace_back(entity.getId(), std::move(it->second));
            }
            property->addToDetached(roots, pairs);
        });
        property->installKeyTrees(key, roots);
        return true;
    } catch (...) {
        try {
            property->discardDetached(roots);
        } catch (...) {
            // The new trees' pages stay unreferenced; the live index is whole.
        }
        return false;
    }
}

// The flag must agree with the type: T picks the id allocator and the entities, the flag picks the
// manager whose index is replaced.
bool IndexBuilder::buildNodeLabelIndex() const { return buildLabels<Node>(true); }
bool IndexBuilder::buildEdgeTypeIndex() const { return buildLabels<Edge>(false); }
bool IndexBuilder::buildNodePropertyIndex(const std::string& key) const { return buildProperty<Node>(true, key); }
bool IndexBuilder::buildEdgePropertyIndex(const std::string& key) const { return buildProperty<Edge>(false, key); }

// The index must exist before this call. A throw leaves the finished windows in it, and
// createCompositeIndex then removes it.
void IndexBuilder::buildCompositeIndex(const std::vector<std::string>& keys) const {
    const std::shared_ptr<PropertyIndex> property = targets_->getNodeIndexManager()->getPropertyIndex();
    forEachWindow<Node>(*dataManager_, [&](const std::vector<Node>& nodes) {
        std::vector<std::pair<int64_t, std::vector<PropertyValue>>> entries;
        for (const Node& node : nodes) {
            if (node.getId() == 0 || !node.isActive()) continue;
            const PropertyMap map = dataManager_->getNodeProperties(node.getId());
            std::vector<PropertyValue> values;
            values.reserve(keys.size());
            for (const std::string& key : keys) {
                const auto it = map.find(key);
                // Stops at the first missing or null key, which leaves values shorter than keys.
                // With keys a, b, c and a node holding a and c, the loop ends at b with 1 value
                // against 3, and the node is left out.
                if (it == map.end() || it->second.isNull()) break;
                values.push_back(it->second);
            }
            if (values.size() == keys.size() && !map.empty()) entries.emplace_back(node.getId(), std::move(values));
        }
        property->addCompositeBatch(keys, entries);
    });
}

void IndexBuilder::buildVectorIndex(const std::string& label) const {
    const auto vectors = targets_->getVectorIndexManager();
    const int64_t token = dataManager_->resolveTokenId(label);
    // A label that resolves to 0 has no token a node could carry, so there is nothing to walk.
    if (token == 0) return;
    forEachWindow<Node>(*dataManager_, [&](const std::vector<Node>& nodes) {
        for (const Node& node : nodes) {
            if (node.getId() == 0 || !node.isActive() || !node.hasLabelId(token)) continue;
            // The call names the label but no index, so the index definition must be stored before
            // the back-fill starts.
            vectors->updateIndex(node, label, dataManager_->getNodeProperties(node.getId()));
        }
    });
}

void IndexBuilder::checkVectorIndex(const std::string& name, const std::string& label, const std::string& property,
                                    int32_t dimension, const std::string& metric) const {
    // This also guards the cast below: -1 as uint32_t would be 4294967295.
    if (dimension < 1) return;
    const vector::MetricKind kind = vector::VectorMetric::parse(metric);
    const int64_t token = dataManager_->resolveTokenId(label);
    if (token == 0) return;
    forEachWindow<Node>(*dataManager_, [&](const std::vector<Node>& nodes) {
        for (const Node& node : nodes) {
            if (node.getId() == 0 || !node.isActive() || !node.hasLabelId(token)) continue;
            const PropertyMap properties = dataManager_->getNodeProperties(node.getId());
            const auto it = properties.find(property);
            // A value that is not a list is no vector, so it does not stop the index from being
            // made.
            if (it == properties.end() || it->second.getType() != PropertyType::LIST) continue;
            const std::string reason = VectorIndexManager::unfitVector(it->second.get<PropertyValue::List>(),
                                                                       static_cast<uint32_t>(dimension), kind);
            if (!reason.empty()) {
                throw std::runtime_error("Cannot create the vector index '" + name + "': property '" + property +
                                         "' of node " + std::to_string(node.getId()) + " " + reason + ".");
            }
        }
    });
}

} // namespace graph::query::indexes
