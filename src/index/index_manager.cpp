/*
 * Creates, drops and lists indexes and keeps their definitions as text in one system state map,
 * keyed by index name. Work on the trees goes to the node, edge and vector managers, back-fills go
 * to the builder. Methods that need both locks take the mutex first and the event lock second;
 * definitions are written under an IndexWriteScope, which holds off automatic flushes. Storage
 * events save the node and edge managers' state, and a flush or commit then publishes it.
 * initialize must run after construction and before an index is created, since it makes the
 * builder and registers the listeners and validators.
 */
#include "index/index_manager.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/blob.hpp"
#include "core/checksum.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "index/entity_type_index_manager.hpp"
#include "index/index_builder.hpp"
#include "index/index_metadata.hpp"
#include "index/index_write_scope.hpp"
#include "index/label_index.hpp"
#include "index/property_index.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/pager/persistence_manager.hpp"
#include "util/logger.hpp"
#include "vector/vector_index_manager.hpp"

namespace graph::query::indexes {

namespace {

// Moves the schema generation when the change it guards ends, by return or
// by exception: a reader that saw the old set must not see the old number
// after the new set is visible.
class SchemaChange {
public:
    explicit SchemaChange(std::atomic<uint64_t>& generation) : generation_(generation) {}
    // Runs for refused and failed changes too, so the number can move although the set of indexes
    // stayed the same. Readers may take a new number as a reason to look again, not as proof of a
    // change.
    ~SchemaChange() { generation_.fetch_add(1, std::memory_order_acq_rel); }
    // A copy would move the generation a second time for the same change.
    SchemaChange(const SchemaChange&) = delete;
    SchemaChange& operator=(const SchemaChange&) = delete;

private:
    std::atomic<uint64_t>& generation_;
};

// The state map of index definitions: index name to the text form of its IndexMetadata.
const std::string kIndexesKey = "sys.indexes";

using Definitions = std::unordered_map<std::string, std::string>;

bool holds(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// Reverses joined(keys, ","). For "a,b" the comma at 1 gives "a", the search goes on from 2, finds
// no further comma and takes "b" to the end. Empty text gives no keys, and a trailing comma adds
// no empty key, while "a,,b" does give one in the middle.
std::vector<std::string> splitKeys(const std::string& text) {
    std::vector<std::string> keys;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        keys.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return keys;
}

std::string joined(const std::vector<std::string>& keys, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) out += separator;
        out += keys[i];
    }
    return out;
}

// What the vector index manager needs of the definitions: the vector
// indexes by "label:property".
std::unordered_multimap<std::string, std::string> vectorDefinitions(const storage::state::SystemStateManager& state) {
    // A multimap, because createVectorIndex refuses a repeated name but not a repeated label and
    // property: two indexes may both stand under "Doc:embedding".
    std::unordered_multimap<std::string, std::string> byKey;
    for (const auto& [name, text] : state.getMap<std::string>(kIndexesKey)) {
        const IndexMetadata meta = IndexMetadata::fromString(name, text);
        if (meta.kind == "vector" || meta.kind == "VECTOR") byKey.emplace(meta.label + ":" + meta.properties, name);
    }
    return byKey;
}

} // namespace

// The parameter is moved from, so dataManager is read through the member; this needs storage to be
// declared before dataManager. Registration waits for initialize, as shared_from_this cannot be
// used in a constructor.
IndexManager::IndexManager(std::shared_ptr<storage::FileStorage> storage_)
    : storage(std::move(storage_)), dataManager(storage->getDataManager()) {
    const auto& state = storage->getSystemStateManager();
    nodeIndexManager = std::make_shared<EntityTypeIndexManager>(
        dataManager, state, static_cast<uint32_t>(IndexTreeTag::NODE_LABEL), "node.index.label",
        static_cast<uint32_t>(IndexTreeTag::NODE_PROPERTY), "node.index.property");
    edgeIndexManager = std::make_shared<EntityTypeIndexManager>(
        dataManager, state, static_cast<uint32_t>(IndexTreeTag::EDGE_TYPE), "edge.index.label",
        static_cast<uint32_t>(IndexTreeTag::EDGE_PROPERTY), "edge.index.property");
    // The lambda reads the definitions afresh at each call, so the vector manager sees indexes
    // added or rolled back since. It captures state by value because the local name ends with the
    // constructor.
    vectorIndexManager =
        std::make_shared<VectorIndexManager>(dataManager, state, [state] { return vectorDefinitions(*state); });
}

IndexManager::~IndexManager() = default;

// The mutex is recursive, so a thread that holds the events can enter again, as createIndex does
// when the flush before a build comes back through onStorageFlush.
std::unique_lock<std::recursive_mutex> IndexManager::holdEvents() const {
    return std::unique_lock<std::recursive_mutex>(dataManager->getObserverManager().eventMutex());
}

// Refuses, before anything is stored, a value that one index entry could not
// take: every id of one value shares one list, whose blob chain holds at
// most 5 MiB compressed. An entity must never be stored unindexed.
class IndexManager::CapacityValidator : public storage::constraints::IEntityValidator {
public:
    // The manager holds the data manager with which this validator is registered. A shared pointer
    // back would close a cycle and keep them alive.
    explicit CapacityValidator(std::weak_ptr<IndexManager> owner) : owner_(std::move(owner)) {}

    // An insert has no old values, so the empty map makes each indexed property count as changed.
    void validateNodeInsert(const Node&, const PropertyMap& properties) override { check(true, {}, properties); }
    void validateNodeUpdate(const Node&, const PropertyMap& oldProperties, const PropertyMap& newProperties) override {
        check(true, oldProperties, newProperties);
    }
    // A delete adds no id to a list, so there is nothing to refuse.
    void validateNodeDelete(const Node&) override {}
    void validateEdgeInsert(const Edge&, const PropertyMap& properties) override { check(false, {}, properties); }
    void validateEdgeUpdate(const Edge&, const PropertyMap& oldProperties, const PropertyMap& newProperties) override {
        check(false, oldProperties, newProperties);
    }
    void validateEdgeDelete(const Edge&) override {}

private:
    // Below this many ids even the uncompressed list fits.
    static constexpr uint64_t kAlwaysFits = Blob::MAX_BLOB_CHAIN_SIZE / 8 - 1024;

    // Works from cheap to costly: values that cannot be indexed, keys without an index and
    // unchanged values drop out first, then those with few ids. What remains is packed and
    // compressed as a trial, and a list over the limit is refused by an exception.
    void check(bool nodes, const PropertyMap& oldProperties, const PropertyMap& newProperties) const {
        const auto owner = owner_.lock();
        if (!owner) return;
        const auto index = (nodes ? owner->getNodeIndexManager() : owner->getEdgeIndexManager())->getPropertyIndex();
        if (index->isEmpty()) return;
        for (const auto& [key, value] : newProperties) {
            if (!PropertyIndex::canIndex(value) || !index->hasIndexedKey(key)) continue;
            const auto old = oldProperties.find(key);
            // The entity's id is already in this value's list, so the list does not grow.
            if (old != oldProperties.end() && old->second == value) continue;
            const uint64_t count = index->countIds(key, value);
            // An id takes 8 bytes, so below this count the plain list ends at least 8 KiB under
            // the limit. With a limit of 5 MiB the bound is 655360 - 1024 = 654336 ids.
            if (count < kAlwaysFits) continue;
            std::vector<int64_t> ids = index->findExactMatch(key, value);
            // Takes the place of the entity about to be stored, so that the trial measures the
            // list with one more id.
            ids.push_back(0);
            std::string bytes(ids.size() * 8, '\0');
            for (size_t i = 0; i < ids.size(); ++i) {
                // Writes the id in 8 bytes, lowest first: 258 becomes 2, 1 and six zeros. The cast
                // to unsigned keeps the shift well defined and free of sign bits.
                for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<char>((static_cast<uint64_t>(ids[i]) >> (8 * b)) & 0xFF);
            }
            // How far ids compress depends on their values, so the size is measured, not
            // estimated. A list of exactly the limit still passes.
            if (utils::zlibCompress(bytes).size() > Blob::MAX_BLOB_CHAIN_SIZE) {
                throw std::runtime_error("The index on property '" + key + "' cannot take another entity with the value " +
                                         value.toString() + ": " + std::to_string(count) +
                                         " entities hold it already.");
            }
        }
    }

    std::weak_ptr<IndexManager> owner_;
};

// Refuses, before anything is stored, a vector that an index of one of the
// node's labels could not take: stored unindexed, vector search would miss
// the node without a word. Values that do not change are not checked again.
class IndexManager::VectorShapeValidator : public storage::constraints::IEntityValidator {
public:
    explicit VectorShapeValidator(std::weak_ptr<IndexManager> owner) : owner_(std::move(owner)) {}

    void validateNodeInsert(const Node& node, const PropertyMap& properties) override { check(node, {}, properties); }
    void validateNodeUpdate(const Node& node, const PropertyMap& oldProperties,
                            const PropertyMap& newProperties) override {
        check(node, oldProperties, newProperties);
    }
    // A value that did not change may still be new to the gained label's index, so the old
    // properties are passed as empty and each list value is checked again, under the labels the
    // node has afterwards.
    void validateNodeLabelsGained(const Node&, const Node& after, const PropertyMap& properties) override {
        check(after, {}, properties);
    }

private:
    // Collects the changed list values first and resolves label names only if there are some, so
    // that most writes without vectors cost little.
    void check(const Node& node, const PropertyMap& oldProperties, const PropertyMap& newProperties) const {
        const auto owner = owner_.lock();
        if (!owner || newProperties.empty() || node.getLabelCount() == 0) return;
        PropertyMap changed;
        for (const auto& [key, value] : newProperties) {
            if (value.getType() != PropertyType::LIST) continue;
            const auto old = oldProperties.find(key);
            if (old == oldProperties.end() || !(old->second == value)) changed.emplace(key, value);
        }
        if (changed.empty()) return;
        // The result is not looked at, so a refusal has to come as an exception from checkVectors.
        for (const std::string& label : owner->labelNames(node)) owner->vectorIndexManager->checkVectors(label, changed);
    }

    std::weak_ptr<IndexManager> owner_;
};

// The manager must already be owned by a shared_ptr: shared_from_this throws std::bad_weak_ptr
// otherwise. The builder is made first because the bootstrap below uses it.
void IndexManager::initialize() {
    const std::shared_ptr<IndexManager> self = shared_from_this();
    indexBuilder = std::make_unique<IndexBuilder>(self, storage);
    storage->registerEventListener(std::weak_ptr<storage::IStorageEventListener>(self));
    dataManager->getObserverManager().registerObserver(self);
    dataManager->getObserverManager().registerValidator(std::make_shared<CapacityValidator>(self));
    dataManager->getObserverManager().registerValidator(std::make_shared<VectorShapeValidator>(self));
    // No automatic flush under an index lock: it would save a half-changed
    // tree and wait, in onStorageFlush, for the lock this thread holds. It
    // runs at the next change made outside the indexes.
    const auto& registry = dataManager->getPersistenceManager();
    // Without a callback there is nothing to hold back. The old one is copied into the new one, so
    // a second call of initialize would nest another check around it, and a callback set later
    // would replace the check.
    if (auto previous = registry->autoFlushCallback) {
        registry->autoFlushCallback = [previous] {
            if (!IndexWriteScope::active()) previous();
        };
    }

    struct Bootstrap {
        std::shared_ptr<EntityTypeIndexManager> manager;
        EntityType kind;
        const char* message;
        bool nodes;
        const char* systemName;
        const char* entityType;
    };
    for (const Bootstrap& b : {Bootstrap{nodeIndexManager, EntityType::Node, "Bootstrapping Node Label Index...", true,
                                         "node_label_idx", "node"},
                               Bootstrap{edgeIndexManager, EntityType::Edge, "Bootstrapping Edge Type Index...", false,
                                         "edge_type_idx", "edge"}}) {
        const std::shared_ptr<LabelIndex> label = b.manager->getLabelIndex();
        // A disabled label index is neither rebuilt nor listed again at start.
        if (!label->isEnabled()) continue;
        // A root of 0 beside allocated ids means that entities may exist which no tree covers. In
        // a new database the highest id is 0, so the build is skipped and just the entry is
        // registered.
        if (label->getRootId() == 0 && dataManager->getIdAllocator(b.kind)->getCurrentMaxId() > 0) {
            log::Log::info(b.message);
            const bool nodes = b.nodes;
            // Runs before the write scope below is entered, since the build starts with a flush
            // and lets automatic flushes run between windows.
            executeBuildTask([this, nodes] {
                return nodes ? indexBuilder->buildNodeLabelIndex() : indexBuilder->buildEdgeTypeIndex();
            });
            auto events = holdEvents();
            IndexWriteScope scope;
            label->saveState();
        }
        registerSystemEntry(b.systemName, b.entityType);
    }
    // Comes after the loop, so that what is published includes trees built just now.
    nodeIndexManager->publishCommitted();
    edgeIndexManager->publishCommitted();
}

// Does nothing if the name is listed already, so it can run at each start without overwriting a
// stored entry.
void IndexManager::registerSystemEntry(const std::string& name, const std::string& entityType) const {
    auto events = holdEvents();
    IndexWriteScope scope;
    const auto state = storage->getSystemStateManager();
    if (state->getMap<std::string>(kIndexesKey).count(name) != 0) return;
    state->set<std::string>(kIndexesKey, name, IndexMetadata{name, entityType, "label", "", ""}.toString(), false);
    log::Log::info("Registered system index metadata: {}", name);
}

// Other entity types give a null pointer, which callers must test before use.
std::shared_ptr<EntityTypeIndexManager> IndexManager::managerFor(const std::string& entityType) const {
    if (entityType == "node") return nodeIndexManager;
    if (entityType == "edge") return edgeIndexManager;
    return {};
}

// --- Schema operations ---------------------------------------------------------------

bool IndexManager::createIndex(const std::string& name_, const std::string& entityType, const std::string& label,
                               const std::string& property) const {
    // The mutex comes before the event lock here and in the other methods that take both.
    // Reversing the order in one of them could deadlock two threads.
    std::lock_guard lock(mutex);
    // Declared between the two locks, so on return the event lock is released first, then the
    // generation moves, and the mutex goes last.
    const SchemaChange change(schemaGeneration);
    auto events = holdEvents();
    // For entity type node and label Person, an empty name becomes index_node_Person_age with
    // property age and index_node_Person_LABEL without a property.
    const std::string name =
        name_.empty() ? "index_" + entityType + "_" + label + "_" + (property.empty() ? "LABEL" : property) : name_;
    const auto manager = managerFor(entityType);
    if (!manager || holds(label, '|') || holds(property, '|')) return false;
    const auto state = storage->getSystemStateManager();
    if (state->getMap<std::string>(kIndexesKey).count(name) != 0) return false;

    const bool nodes = entityType == "node";
    bool created = false;
    if (!property.empty()) {
        // The build is handed over as a callback and its result passed back through the manager.
        // The builder gets the property but not the label, so the index covers that property on
        // nodes or edges of any label; the label is just recorded in the definition.
        created = manager->createPropertyIndex(property, [this, nodes, &property] {
            return executeBuildTask([this, nodes, &property] {
                return nodes ? indexBuilder->buildNodePropertyIndex(property)
                             : indexBuilder->buildEdgePropertyIndex(property);
            });
        });
    } else {
        created = manager->createLabelIndex([this, nodes] {
            return executeBuildTask(
                [this, nodes] { return nodes ? indexBuilder->buildNodeLabelIndex() : indexBuilder->buildEdgeTypeIndex(); });
        });
    }
    // No definition is written for a failed build, so an index is not listed before its tree
    // stands.
    if (!created) return false;
    // Entered after the build on purpose: the flush in executeBuildTask must not run inside a
    // write scope.
    IndexWriteScope scope;
    state->set<std::string>(
        kIndexesKey, name,
        IndexMetadata{name, entityType, property.empty() ? "label" : "property", label, property}.toString(), false);
    return true;
}

bool IndexManager::createCompositeIndex(const std::string& name_, const std::string& entityType,
                                        const std::string& label, const std::vector<std::string>& keys) const {
    std::lock_guard lock(mutex);
    const SchemaChange change(schemaGeneration);
    auto events = holdEvents();
    // Keys first and last on label Person give index_node_Person_composite_first_last.
    const std::string name =
        name_.empty() ? "index_" + entityType + "_" + label + "_composite_" + joined(keys, "_") : name_;
    const auto state = storage->getSystemStateManager();
    if (state->getMap<std::string>(kIndexesKey).count(name) != 0) return false;
    if (entityType != "node" || holds(label, '|')) return false;
    for (const std::string& key : keys) {
        // The keys are stored as one text joined by commas. A key "a,b" would come back from
        // splitKeys as two keys, and dropping the index would then name the wrong ones.
        if (key.empty() || holds(key, ',') || holds(key, '|')) return false;
    }
    const auto property = nodeIndexManager->getPropertyIndex();
    if (property->hasCompositeIndex(keys)) return false;
    // The index is made empty and filled in place, unlike the label and property builds, so the
    // handler below has to remove it when the fill fails.
    property->createCompositeIndex(keys);
    try {
        indexBuilder->buildCompositeIndex(keys);
    } catch (const std::exception& e) {
        log::Log::warn("Creating composite index {} failed: {}", name, e.what());
        property->removeCompositeIndex(keys);
        return false;
    }
    IndexWriteScope scope;
    state->set<std::string>(kIndexesKey, name,
                            IndexMetadata{name, entityType, "composite", label, joined(keys, ",")}.toString(), false);
    log::Log::info("Created composite index: {} (Label: {}, Props: {})", name, label, joined(keys, ","));
    return true;
}

// The order matters: check the existing vectors, create the index, store its definition, then
// back-fill. A vector that does not fit is thrown out by the check while nothing has been created
// yet.
bool IndexManager::createVectorIndex(const std::string& name_, const std::string& label, const std::string& property,
                                     int32_t dimension, const std::string& metric) const {
    std::lock_guard lock(mutex);
    const SchemaChange change(schemaGeneration);
    auto events = holdEvents();
    const std::string name = name_.empty() ? "vec_" + label + "_" + property : name_;
    const auto state = storage->getSystemStateManager();
    if (state->getMap<std::string>(kIndexesKey).count(name) != 0) {
        log::Log::warn("Vector index '{}' already exists.", name);
        return false;
    }
    if (holds(label, '|') || holds(property, '|')) return false;
    if (!label.empty()) {
        // Keeps automatic flushes from running between the windows of the check.
        IndexWriteScope scope;
        indexBuilder->checkVectorIndex(name, label, property, dimension, metric);
    }
    vectorIndexManager->createIndex(name, dimension, metric);
    IndexWriteScope scope;
    // Stored before the back-fill because the vector manager finds a label's indexes through these
    // definitions.
    state->set<std::string>(kIndexesKey, name, IndexMetadata{name, "node", "vector", label, property}.toString(), false);
    log::Log::info("Created vector index: {} (Label: {}, Prop: {}, Dim: {})", name, label, property, dimension);
    if (!label.empty()) indexBuilder->buildVectorIndex(label);
    return true;
}

bool IndexManager::dropIndexByName(const std::string& name) const {
    std::lock_guard lock(mutex);
    const SchemaChange change(schemaGeneration);
    auto events = holdEvents();
    IndexWriteScope scope;
    const auto state = storage->getSystemStateManager();
    // Changes are made on this copy and written back at the end, so an early return or a throw
    // leaves the stored definitions as they were.
    Definitions defs = state->getMap<std::string>(kIndexesKey);
    const auto it = defs.find(name);
    if (it == defs.end()) return false;
    const IndexMetadata meta = IndexMetadata::fromString(name, it->second);
    // Its return value is not used, so a guard stops the drop by throwing. It runs before anything
    // is changed, but with both locks held.
    if (dropGuard) dropGuard(name, meta.entityType, meta.kind, meta.properties);
    if (meta.kind == "vector") {
        throw std::runtime_error("Index '" + name + "' is a vector index, and vector indexes cannot be dropped yet.");
    }
    const auto manager = managerFor(meta.entityType);
    if (!manager) return false;
    if (meta.kind == "composite") {
        if (meta.entityType != "node") return false;
        // The stored text "a,b" turns back into the keys a and b, in the order in which the index
        // was created.
        nodeIndexManager->getPropertyIndex()->removeCompositeIndex(splitKeys(meta.properties));
        defs.erase(it);
    } else {
        if (!manager->dropIndex(meta.kind, meta.properties)) return false;
        if (meta.kind == "label") {
            // One label index serves every label entry of the entity type:
            // none may stay listed over the disabled index.
            for (auto e = defs.begin(); e != defs.end();) {
                const IndexMetadata other = IndexMetadata::fromString(e->first, e->second);
                // If node_label_idx and index_node_Person_LABEL are both listed, dropping either
                // removes both; edge entries stay. erase returns the next iterator, as the erased
                // one is no longer valid.
                e = other.kind == "label" && other.entityType == meta.entityType ? defs.erase(e) : std::next(e);
            }
        } else {
            defs.erase(name);
        }
    }
    // REPLACE is needed so that the erased names go away, where a merge would leave them stored.
    state->setMap<std::string>(kIndexesKey, defs, storage::state::UpdateMode::REPLACE, false);
    return true;
}

// Takes the same mutex as the drops, so the guard cannot be swapped while one is running. An empty
// guard turns the check off.
void IndexManager::setDropGuard(DropGuard guard) const {
    std::lock_guard lock(mutex);
    dropGuard = std::move(guard);
}

// Looks for a node entry by its definition; for a composite index the property is the joined text,
// such as "a,b". If several match, the map's order decides which one is dropped.
bool IndexManager::dropIndexByDefinition(const std::string& label, const std::string& property) const {
    std::lock_guard lock(mutex);
    std::string match;
    {
        // The event lock is held just for the search. The mutex stays held up to dropIndexByName,
        // which locks it again on the same thread, so it must be recursive and no other schema
        // change can come between.
        auto events = holdEvents();
        for (const auto& [name, text] : storage->getSystemStateManager()->getMap<std::string>(kIndexesKey)) {
            const IndexMetadata meta = IndexMetadata::fromString(name, text);
            const bool droppable = meta.kind == "label" || meta.kind == "property" || meta.kind == "composite";
            if (meta.entityType == "node" && droppable && meta.label == label && meta.properties == property) {
                match = name;
                break;
            }
        }
    }
    return !match.empty() && dropIndexByName(match);
}

// Rows come in the order of the map, so callers that need a stable order must sort them.
std::vector<IndexManager::IndexRow> IndexManager::listIndexesDetailed() const {
    std::lock_guard lock(mutex);
    auto events = holdEvents();
    std::vector<IndexRow> rows;
    for (const auto& [name, text] : storage->getSystemStateManager()->getMap<std::string>(kIndexesKey)) {
        const IndexMetadata meta = IndexMetadata::fromString(name, text);
        rows.emplace_back(name, meta.entityType, meta.kind, meta.label, meta.properties);
    }
    return rows;
}

std::string IndexManager::getVectorIndexName(const std::string& label, const std::string& property) const {
    std::lock_guard lock(mutex);
    auto events = holdEvents();
    for (const auto& [name, text] : storage->getSystemStateManager()->getMap<std::string>(kIndexesKey)) {
        const IndexMetadata meta = IndexMetadata::fromString(name, text);
        // With several indexes on the same label and property, the first one met is returned. An
        // empty result means there is none.
        if (meta.kind == "vector" && meta.label == label && meta.properties == property) return name;
    }
    return {};
}

// This and the two look-ups below take neither the mutex nor the event lock, so their answer can
// be out of date once another thread changes the schema.
bool IndexManager::hasLabelIndex(const std::string& entityType) const {
    const auto manager = managerFor(entityType);
    return manager && !manager->getLabelIndex()->isEmpty();
}

bool IndexManager::hasPropertyIndex(const std::string& entityType, const std::string& key) const {
    const auto manager = managerFor(entityType);
    return manager && manager->getPropertyIndex()->hasIndexedKey(key);
}

bool IndexManager::hasCompositeIndex(const std::string& entityType, const std::vector<std::string>& keys) const {
    return entityType == "node" && nodeIndexManager->getPropertyIndex()->hasCompositeIndex(keys);
}

// The same test by which CapacityValidator passes over values that do not go into an index; on
// false, the caller must find the entities in another way.
bool IndexManager::canAnswerPropertyLookup(const PropertyValue& value) { return PropertyIndex::canIndex(value); }

// --- Builds and persistence ----------------------------------------------------------

bool IndexManager::executeBuildTask(const BuildTask& task) const {
    storage->flush();
    return task();
}

void IndexManager::persistState() const {
    std::lock_guard lock(mutex);
    auto events = holdEvents();
    // Saving writes through the data manager as well. The scope keeps that from setting off an
    // automatic flush, which would call back into here.
    IndexWriteScope scope;
    nodeIndexManager->persistState();
    edgeIndexManager->persistState();
}

void IndexManager::onStorageFlush() {
    // The state is saved before it is published, so that readers are not shown a state that has
    // yet to be stored.
    persistState();
    nodeIndexManager->publishCommitted();
    edgeIndexManager->publishCommitted();
}

// Saves what changed before the transaction, so that a rollback has that state to reload.
void IndexManager::onTransactionBegin() { persistState(); }

void IndexManager::onTransactionCommit() {
    persistState();
    nodeIndexManager->publishCommitted();
    edgeIndexManager->publishCommitted();
}

// Saves nothing, as that would store the very state being undone. The generation moves because an
// index created or dropped in the transaction may come or go with the reload.
void IndexManager::onTransactionRollback() {
    std::lock_guard lock(mutex);
    const SchemaChange change(schemaGeneration);
    auto events = holdEvents();
    nodeIndexManager->reloadState();
    edgeIndexManager->reloadState();
    vectorIndexManager->onRollback();
}

} // namespace graph::query::indexes
