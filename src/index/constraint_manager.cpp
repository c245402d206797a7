/*
 * Keeps the schema's constraints: creates, drops, lists, stores and reloads them, and checks node
 * and edge writes against them. Each definition is held twice, as text metadata by name and as a
 * live IConstraint filed under its label or type token, so a write looks up only the rules of its
 * own tokens. Value rules are checked at once; presence rules inside a transactional statement
 * wait for endStatement, which pairs with beginStatement. A mutex guards the lists, definitions
 * and open statement in the checks and schema operations, and is taken after the event mutex where
 * both are needed.
 */
#include "index/constraint_manager.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/constraint.hpp"
#include "index/index_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/transaction_context.hpp"

namespace graph::storage::constraints {

namespace {

// The state record that saveToState writes and loadFromState reads; under a changed key,
// constraints already stored would no longer be found.
const std::string kConstraintsKey = "sys.constraints";
constexpr int64_t kScanBatch = 4096;

// Undoes joined() for names without commas: "a,b" gives {"a", "b"} and "" gives an empty list. An
// empty name between commas is kept, as in "a,,b", but a trailing comma adds nothing, because the
// loop ends once start reaches the end of the text.
std::vector<std::string> splitProperties(const std::string& text) {
    std::vector<std::string> keys;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            keys.push_back(text.substr(start));
            break;
        }
        keys.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return keys;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) out += (i == 0 ? "" : ",") + keys[i];
    return out;
}

// Every distinct label token of a node; {0} for a node without labels.
std::vector<int64_t> labelTokens(const Node& node) {
    // Label ids of 0 are skipped and repeats dropped, so {5, 0, 5} gives {5}. The repeats matter:
    // checkBatch visits each token returned here, and a node listed twice under one token would be
    // reported as a duplicate of itself.
    std::vector<int64_t> tokens;
    for (int64_t id : node.getLabelIds()) {
        if (id != 0 && std::find(tokens.begin(), tokens.end(), id) == tokens.end()) tokens.push_back(id);
    }
    if (tokens.empty()) tokens.push_back(0);
    return tokens;
}

// Throws when text contains c. createConstraint calls it before any index is made, so a refusal
// leaves nothing to undo.
void refuseChar(const std::string& name, const std::string& what, const std::string& text, char c) {
    if (text.find(c) != std::string::npos) {
        throw std::runtime_error("Cannot create constraint '" + name + "': the " + what + " '" + text +
                                 "' must not contain '" + std::string(1, c) + "'.");
    }
}

}  // namespace

// dataManager is read through the member storage, since storage_ has already been moved from. This
// relies on the class declaring storage before dataManager, as members are initialised in
// declaration order.
ConstraintManager::ConstraintManager(std::shared_ptr<FileStorage> storage_,
                                     std::shared_ptr<query::indexes::IndexManager> indexManager_)
    : storage(std::move(storage_)), dataManager(storage->getDataManager()), indexManager(std::move(indexManager_)) {}

// Defined here, where IConstraint is a complete type, which destroying the filed unique_ptrs
// requires.
ConstraintManager::~ConstraintManager() = default;

// Must run after construction, once a std::shared_ptr owns the object: inside the constructor
// weak_from_this() would still be empty. Definitions are loaded before the listener and the drop
// guard are attached, so neither meets a manager whose lists are not filled yet.
void ConstraintManager::initialize() {
    const std::weak_ptr<ConstraintManager> self = weak_from_this();
    if (self.expired()) throw std::logic_error("A ConstraintManager must be owned by a std::shared_ptr.");
    loadFromState();
    storage->registerEventListener(self);
    // The guard captures a weak pointer because this manager itself holds the index manager; a
    // shared one would make the two keep each other alive. Once the manager is gone the guard lets
    // every drop pass.
    indexManager->setDropGuard([self](const std::string& indexName, const std::string& entityType,
                                      const std::string& kind, const std::string& properties) {
        if (const auto manager = self.lock()) manager->checkIndexDrop(indexName, entityType, kind, properties);
    });
}

// --- Factory and filing ---------------------------------------------------------------

std::unique_ptr<IConstraint> ConstraintManager::createConstraintInstance(const std::string& constraintType,
                                                                         const std::string& name,
                                                                         const std::string& label,
                                                                         const std::vector<std::string>& properties,
                                                                         const std::string& options,
                                                                         const std::string& entityType) const {
    // Built on demand, since resolving the label may create its token and only the two kinds that
    // search for equal values, unique and node key, need a scope.
    const auto scope = [&] {
        return ConstraintScope(indexManager, dataManager, entityType != "node", label,
                               dataManager->getOrCreateTokenId(label));
    };
    if (constraintType == "unique") {
        if (properties.size() != 1) throw std::runtime_error("UNIQUE constraint requires exactly one property");
        return std::make_unique<UniqueConstraint>(name, label, properties[0], entityType, indexManager, scope());
    }
    if (constraintType == "not_null") {
        if (properties.size() != 1) throw std::runtime_error("NOT NULL constraint requires exactly one property");
        return std::make_unique<NotNullConstraint>(name, label, properties[0]);
    }
    if (constraintType == "property_type") {
        if (properties.size() != 1) throw std::runtime_error("Property type constraint requires exactly one property");
        // For this kind the options carry the required type as a word; a word that names no type
        // is refused here, so no TypeConstraint is made with UNKNOWN as its requirement.
        const PropertyType type = TypeConstraint::propertyTypeFromString(options);
        if (type == PropertyType::UNKNOWN) throw std::runtime_error("Unknown property type: " + options);
        return std::make_unique<TypeConstraint>(name, label, properties[0], type);
    }
    if (constraintType == "node_key") {
        if (properties.empty()) throw std::runtime_error("NODE KEY constraint requires at least one property");
        return std::make_unique<NodeKeyConstraint>(name, label, properties, indexManager, scope());
    }
    throw std::runtime_error("Unknown constraint type: " + constraintType);
}

// Puts the constraint in both structures, which must stay in step: the token lists drive
// validation, the definitions drive listing, saving and the index guard. It appends without
// looking for an earlier entry, so callers make sure the name is not filed yet.
void ConstraintManager::file(const ConstraintMetadata& definition, std::unique_ptr<IConstraint> constraint) {
    const int64_t token = dataManager->getOrCreateTokenId(definition.label);
    auto& lists = definition.entityType == "node" ? nodeConstraints : edgeConstraints;
    lists[token].push_back(std::move(constraint));
    definitions[definition.name] = definition;
}

// The reverse of file(). It takes the definition by reference and erases the map entry last, so
// callers must pass a copy and not the entry itself.
void ConstraintManager::unfile(const ConstraintMetadata& definition) {
    const int64_t token = dataManager->getOrCreateTokenId(definition.label);
    auto& lists = definition.entityType == "node" ? nodeConstraints : edgeConstraints;
    const auto it = lists.find(token);
    if (it != lists.end()) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& c) { return c->getName() == definition.name; }),
                   list.end());
        // Empty lists are removed so that nodeConstraints.empty() stays a true sign that no node
        // rule exists, which the node checks use to return early.
        if (list.empty()) lists.erase(it);
    }
    definitions.erase(definition.name);
}

// --- Schema operations ---------------------------------------------------------------

std::vector<std::string> ConstraintManager::ensureBackingIndexes(const std::string& name,
                                                                 const std::string& entityType,
                                                                 const std::string& constraintType,
                                                                 const std::string& label,
                                                                 const std::vector<std::string>& properties) {
    // Only the kinds that look for equal values need an index; the others leave keys empty and
    // create nothing. Reading properties[0] is valid because createConstraintInstance has already
    // refused a unique constraint without exactly one property.
    std::vector<std::string> keys;
    if (constraintType == "unique") keys = {properties[0]};
    if (constraintType == "node_key") keys = properties;
    std::vector<std::string> created;
    for (const std::string& key : keys) {
        // An index is looked up by entity type and key, without the label, so one that already
        // exists is shared. It is not added to created, and a failed creation therefore never
        // drops an index it did not make.
        if (indexManager->hasPropertyIndex(entityType, key)) continue;
        // Read again for each key, so that names given to the indexes made earlier in this loop
        // count as taken too.
        std::unordered_set<std::string> taken;
        for (const auto& row : indexManager->listIndexesDetailed()) taken.insert(std::get<0>(row));
        // A name already given to another index gets a counter instead.
        const std::string base = constraintType == "unique" ? name + "_idx" : name + "_" + key + "_idx";
        std::string indexName = base;
        // A unique constraint "c" asks for "c_idx"; when that is taken it tries "c_idx_2", then
        // "c_idx_3". A node key "k" on property "a" starts from "k_a_idx".
        for (int n = 2; taken.count(indexName) != 0; ++n) indexName = base + "_" + std::to_string(n);
        const bool made = indexManager->createIndex(indexName, entityType, label, key);
        if (made) created.push_back(indexName);
        // A reported success is not enough: the index must also be found afterwards. Otherwise
        // those made so far, including this one if it was made, are dropped before the error is
        // thrown, so the caller receives either a complete set or none.
        if (!made || !indexManager->hasPropertyIndex(entityType, key)) {
            for (const std::string& index : created) indexManager->dropIndexByName(index);
            throw std::runtime_error("Cannot create constraint '" + name + "': the index on property '" + key +
                                     "' that it needs could not be created.");
        }
    }
    return created;
}

void ConstraintManager::createConstraint(const std::string& name, const std::string& entityType,
                                         const std::string& constraintType, const std::string& label,
                                         const std::vector<std::string>& properties, const std::string& options) {
    const auto schema = indexManager->holdSchema();
    // The event mutex comes before the manager's own mutex, as in dropConstraint and
    // onTransactionRollback. Taking them in the opposite order in one place could deadlock two
    // threads.
    const std::lock_guard events(dataManager->getObserverManager().eventMutex());
    const std::lock_guard lock(mutex);
    if (definitions.count(name) != 0) throw std::runtime_error("Constraint '" + name + "' already exists");
    if (entityType != "node" && entityType != "edge") {
        throw std::runtime_error("Cannot create constraint '" + name + "': the entity type must be 'node' or 'edge', not '" +
                                 entityType + "'.");
    }
    if (constraintType == "node_key" && entityType != "node") {
        throw std::runtime_error("Cannot create constraint '" + name + "': a NODE KEY constraint applies to nodes only.");
    }
    // Built first because it checks the constraint type, the number of properties and the type
    // word; a bad request then fails before any index exists.
    std::unique_ptr<IConstraint> constraint =
        createConstraintInstance(constraintType, name, label, properties, options, entityType);
    // The stored text must read back as this very definition.
    refuseChar(name, entityType == "node" ? "label" : "relationship type", label, '|');
    for (const std::string& key : properties) {
        if (key.empty()) throw std::runtime_error("Cannot create constraint '" + name + "': a property name is empty.");
        refuseChar(name, "property", key, '|');
        // A node key's names are stored joined by commas and split again on loading, so {"a,b"}
        // would come back as {"a", "b"}.
        if (constraintType == "node_key") refuseChar(name, "NODE KEY property", key, ',');
    }
    refuseChar(name, "property type", options, '|');

    const ConstraintMetadata definition{name, entityType, constraintType, label, joined(properties), options};
    // Stays outside the try block, as it cleans up after its own refusals. From here on, created
    // lists exactly the indexes that the catch block has to take back.
    std::vector<std::string> created = ensureBackingIndexes(name, entityType, constraintType, label, properties);
    bool filed = false;
    try {
        // Stored data is checked before filing, so a constraint that existing entities break never
        // takes part in validation.
        validateExistingData(entityType, label, *constraint);
        file(definition, std::move(constraint));
        filed = true;
        saveToState();
    } catch (...) {
        // Unfiling has to come before the index drops: checkIndexDrop refuses an index on which a
        // filed definition relies.
        if (filed) unfile(definition);
        for (const std::string& index : created) {
            // Each drop has its own try, so one failure neither stops the remaining drops nor
            // replaces the exception rethrown below.
            try {
                indexManager->dropIndexByName(index);
            } catch (const std::exception&) {
                // The creation's own failure is the one to report.
            }
        }
        throw;
    }
}

// Returns false for an unknown name and changes nothing then. The indexes behind the constraint
// are left in place, where another constraint on the same key may be using them.
bool ConstraintManager::dropConstraint(const std::string& name) {
    const std::lock_guard events(dataManager->getObserverManager().eventMutex());
    const std::lock_guard lock(mutex);
    const auto it = definitions.find(name);
    if (it == definitions.end()) return false;
    // A copy, because unfile erases the map entry that the iterator points to while still reading
    // the definition.
    const ConstraintMetadata definition = it->second;
    unfile(definition);
    saveToState();
    return true;
}

std::vector<ConstraintMetadata> ConstraintManager::listConstraints() const {
    const std::lock_guard lock(mutex);
    std::vector<ConstraintMetadata> out;
    out.reserve(definitions.size());
    for (const auto& [name, definition] : definitions) out.push_back(definition);
    // The map's own order differs between the session that made the
    // constraints and a later one that loaded them.
    std::ranges::sort(out, {}, &ConstraintMetadata::name);
    return out;
}

void ConstraintManager::persistState() const { saveToState(); }

// Discards everything in memory and rebuilds it from the stored record, so constraints created or
// dropped by the undone transaction follow what the state now says. The clearing is required, as
// file() appends and would otherwise file survivors twice.
void ConstraintManager::onTransactionRollback() {
    const std::lock_guard events(dataManager->getObserverManager().eventMutex());
    const std::lock_guard lock(mutex);
    nodeConstraints.clear();
    edgeConstraints.clear();
    definitions.clear();
    loadFromState();
}

// Throws when a filed constraint depends on the index about to be dropped, and returns quietly
// otherwise. A unique constraint must match the property exactly, while a node key matches on any
// one of its keys: one on "a,b" protects the index on "a" and the one on "b". The label plays no
// part, since the indexes are shared between labels.
void ConstraintManager::checkIndexDrop(const std::string& indexName, const std::string& entityType,
                                       const std::string& kind, const std::string& properties) const {
    if (kind != "property") return;
    const std::lock_guard lock(mutex);
    for (const auto& [name, definition] : definitions) {
        if (definition.entityType != entityType) continue;
        const bool relies =
            (definition.constraintType == "unique" && definition.properties == properties) ||
            (definition.constraintType == "node_key" &&
             std::ranges::count(splitProperties(definition.properties), properties) != 0);
        if (relies) {
            throw std::runtime_error("Cannot drop index '" + indexName + "': constraint '" + name +
                                     "' relies on it. Drop the constraint first.");
        }
    }
}

// --- Stored data -------------------------------------------------------------------------

void ConstraintManager::validateExistingData(const std::string& entityType, const std::string& label,
                                             const IConstraint& constraint) const {
    // Checks each covered stored entity by itself through validateOwn, then against those already
    // scanned through identity. An entity type other than "node" or "edge", or an allocator that
    // has given out no id, leaves nothing to check.
    const bool edges = entityType == "edge";
    if (!edges && entityType != "node") return;
    const int64_t max = dataManager->getIdAllocator(edges ? EntityType::Edge : EntityType::Node)->getCurrentMaxId();
    if (max == 0) return;
    const int64_t token = dataManager->getOrCreateTokenId(label);
    // First holder of each value seen: duplicates are found among the
    // scanned entities themselves, whatever the index holds.
    std::unordered_map<std::string, int64_t> seen;
    try {
        const auto check = [&](int64_t id, const PropertyMap& properties) {
            constraint.validateOwn(properties);
            std::string identity;
            if (!constraint.identity(properties, identity)) return;
            // emplace keeps the first holder. If nodes 3 and 7 share a value, the insertion for 7
            // fails, it->second is still 3, and the message is built around node 3.
            const auto [it, fresh] = seen.emplace(std::move(identity), id);
            if (!fresh) throw std::runtime_error(constraint.duplicateMessage(it->second, properties));
        };
        // In batches: the records of a large label never sit in memory at once.
        for (int64_t start = 1; start <= max; start += kScanBatch) {
            const int64_t end = std::min(max, start + kScanBatch - 1);
            if (edges) {
                for (const Edge& edge : dataManager->getEdgesInRange(start, end, kScanBatch)) {
                    if (edge.isActive() && edge.getId() != 0 && edge.getTypeId() == token) {
                        check(edge.getId(), dataManager->getEdgeProperties(edge.getId()));
                    }
                }
            } else {
                for (const Node& node : dataManager->getNodesInRange(start, end, kScanBatch)) {
                    if (!node.isActive() || node.getId() == 0) continue;
                    // Token 0 stands for nodes without labels, which labelTokens reports as
                    // exactly {0}; any other token is asked of the node directly.
                    if (token == 0 ? labelTokens(node) != std::vector<int64_t>{0} : !node.hasLabelId(token)) continue;
                    check(node.getId(), dataManager->getNodeProperties(node.getId()));
                }
            }
        }
    } catch (const std::runtime_error& e) {
        // Adds the context to the violation's own message. Exceptions that are not
        // std::runtime_error pass through unchanged.
        throw std::runtime_error(std::string("Cannot create constraint: existing data violates constraint - ") + e.what());
    }
}

// --- Validation ----------------------------------------------------------------------------

namespace {

// An insert check, its presence part left to the statement's end when
// deferred is set.
void checkInsert(IConstraint& constraint, bool deferred, int64_t id, const PropertyMap& properties) {
    // With deferral, a NOT NULL rule checks nothing here and a node key checks only that its
    // combined values are unique. Rules without a presence part are always checked in full.
    if (deferred && constraint.checksPresence()) {
        constraint.validateInsertValues(id, properties);
    } else {
        constraint.validateInsert(id, properties);
    }
}

// An update check, likewise; true when its presence part was left.
bool checkUpdate(IConstraint& constraint, bool deferred, int64_t id, const PropertyMap& oldProperties,
                 const PropertyMap& newProperties) {
    if (deferred && constraint.checksPresence()) {
        constraint.validateUpdateValues(id, oldProperties, newProperties);
        return true;
    }
    constraint.validateUpdate(id, oldProperties, newProperties);
    return false;
}

}  // namespace

// Inserts need no note of their own when deferred: the statement's change
// records name every entity it added or relabelled.
void ConstraintManager::validateNodeInsert(const Node& node, const PropertyMap& properties) {
    const std::lock_guard lock(mutex);
    // Skips collecting the labels when no node rule exists at all.
    if (nodeConstraints.empty()) return;
    const bool deferred = deferring();
    // A node answers to the rules of every label it carries, or to those filed under token 0 when
    // it has none. The first violation throws and ends the check.
    for (int64_t token : labelTokens(node)) {
        const auto it = nodeConstraints.find(token);
        if (it == nodeConstraints.end()) continue;
        for (const auto& constraint : it->second) checkInsert(*constraint, deferred, node.getId(), properties);
    }
}

void ConstraintManager::validateNodeUpdate(const Node& node, const PropertyMap& oldProperties,
                                           const PropertyMap& newProperties) {
    const std::lock_guard lock(mutex);
    if (nodeConstraints.empty()) return;
    const bool deferred = deferring();
    for (int64_t token : labelTokens(node)) {
        const auto it = nodeConstraints.find(token);
        if (it == nodeConstraints.end()) continue;
        for (const auto& constraint : it->second) {
            // A presence check that was put off must be remembered: the id noted here is what lets
            // endStatement look at this node again.
            if (checkUpdate(*constraint, deferred, node.getId(), oldProperties, newProperties)) {
                statement.updatedNodes.insert(node.getId());
            }
        }
    }
}

// Checks a relabelled node against the rules of its new labels only. Going from labels {2, 5} to
// {5, 7}, the rules of 7 run, as insert checks because the node is new to them; those of 5 already
// held, and those of 2 no longer apply.
void ConstraintManager::validateNodeLabelsGained(const Node& before, const Node& after, const PropertyMap& properties) {
    const std::lock_guard lock(mutex);
    if (nodeConstraints.empty()) return;
    const bool deferred = deferring();
    const std::vector<int64_t> old = before.getLabelCount() == 0 ? std::vector<int64_t>{} : labelTokens(before);
    for (int64_t token : labelTokens(after)) {
        if (token == 0 || std::find(old.begin(), old.end(), token) != old.end()) continue;
        const auto it = nodeConstraints.find(token);
        if (it == nodeConstraints.end()) continue;
        // The node's own id is skipped: it is the entity being checked.
        for (const auto& constraint : it->second) {
            checkInsert(*constraint, deferred, after.getId(), properties);
            if (deferred && constraint->checksPresence()) statement.updatedNodes.insert(after.getId());
        }
    }
}

void ConstraintManager::validateEdgeTypeChanged(const Edge&, const Edge& after, const PropertyMap& properties) {
    const std::lock_guard lock(mutex);
    // An edge has a single type, so the rules of the new type are all that can start to apply; the
    // edge as it was before is not consulted.
    const auto it = edgeConstraints.find(after.getTypeId());
    if (it == edgeConstraints.end()) return;
    const bool deferred = deferring();
    // The edge's own id is skipped: it is the entity being checked.
    for (const auto& constraint : it->second) {
        checkInsert(*constraint, deferred, after.getId(), properties);
        if (deferred && constraint->checksPresence()) statement.updatedEdges.insert(after.getId());
    }
}

void ConstraintManager::validateEdgeInsert(const Edge& edge, const PropertyMap& properties) {
    const std::lock_guard lock(mutex);
    const auto it = edgeConstraints.find(edge.getTypeId());
    if (it == edgeConstraints.end()) return;
    const bool deferred = deferring();
    for (const auto& constraint : it->second) checkInsert(*constraint, deferred, edge.getId(), properties);
}

void ConstraintManager::validateEdgeUpdate(const Edge& edge, const PropertyMap& oldProperties,
                                           const PropertyMap& newProperties) {
    const std::lock_guard lock(mutex);
    const auto it = edgeConstraints.find(edge.getTypeId());
    if (it == edgeConstraints.end()) return;
    const bool deferred = deferring();
    for (const auto& constraint : it->second) {
        if (checkUpdate(*constraint, deferred, edge.getId(), oldProperties, newProperties)) {
            statement.updatedEdges.insert(edge.getId());
        }
    }
}

// --- Statements ------------------------------------------------------------------------------

bool ConstraintManager::deferring() const {
    // The thread is compared so that a write made by another thread while a statement is open is
    // checked in full at once, instead of waiting for an end that is not its own. Callers hold the
    // mutex.
    return statement.deferring && statement.thread == std::this_thread::get_id();
}

// Opens a statement, or goes one level deeper when the same thread already has one open. Each call
// needs one matching endStatement or abandonStatement. While one thread's statement is open, a
// call from another thread has no effect, and neither do that thread's closing calls.
void ConstraintManager::beginStatement() {
    const std::lock_guard lock(mutex);
    if (statement.depth > 0) {
        if (statement.thread == std::this_thread::get_id()) ++statement.depth;
        return;
    }
    // The change records name what the statement added; without an active
    // write transaction there are none, and nothing waits.
    const auto& context = dataManager->getTransactionContext();
    statement = Statement{};
    statement.thread = std::this_thread::get_id();
    statement.depth = 1;
    statement.deferring = context && context->isActive();
    // Marks where this statement's records begin. If the transaction already holds 10 records,
    // endStatement starts at index 10 and does not check earlier statements again.
    statement.firstRecord = statement.deferring ? context->getChangeRecords().size() : 0;
}

// Closes one level without any presence check. Only when the outermost level closes are the noted
// ids thrown away, so abandoning an inner statement keeps the notes for the outer one.
void ConstraintManager::abandonStatement() {
    const std::lock_guard lock(mutex);
    if (statement.depth == 0 || statement.thread != std::this_thread::get_id()) return;
    if (--statement.depth == 0) statement = Statement{};
}

void ConstraintManager::endStatement() {
    const std::lock_guard lock(mutex);
    if (statement.depth == 0 || statement.thread != std::this_thread::get_id()) return;
    // Inner statements check nothing; a property may still be set before the outermost one ends.
    if (--statement.depth > 0) return;
    // The statement is taken out and reset before the checks, so that a violation thrown below
    // does not leave it open for the next one.
    Statement done = std::move(statement);
    statement = Statement{};
    if (!done.deferring) return;
    // Most statements run under no presence rule: they collect nothing.
    const bool anyNodes = anyPresenceRule(nodeConstraints);
    const bool anyEdges = anyPresenceRule(edgeConstraints);
    if (!anyNodes && !anyEdges) return;
    std::vector<int64_t> nodes;
    std::vector<int64_t> edges;
    if (anyNodes) nodes.assign(done.updatedNodes.begin(), done.updatedNodes.end());
    if (anyEdges) edges.assign(done.updatedEdges.begin(), done.updatedEdges.end());
    // Adds the entities that the change records name to those noted during updates. An id may
    // appear several times; checkPresence skips the repeats.
    if (const auto& context = dataManager->getTransactionContext(); context && context->isActive()) {
        const auto& records = context->getChangeRecords();
        for (size_t k = done.firstRecord; k < records.size(); ++k) {
            if (records[k].changeType == 2) continue;  // deleted
            const bool isNode = records[k].entityType == 0;
            if (isNode ? anyNodes : anyEdges) (isNode ? nodes : edges).push_back(records[k].entityId);
        }
    }
    checkPresence(nodes, edges);
}

bool ConstraintManager::anyPresenceRule(const std::unordered_map<int64_t, ConstraintList>& constraints) {
    for (const auto& [token, list] : constraints) {
        for (const auto& constraint : list) {
            if (constraint->checksPresence()) return true;
        }
    }
    return false;
}

// Looks at entities as they stand now, not as they were when written: a node created without a
// required property passes if the property was set later in the statement. The caller holds the
// mutex.
void ConstraintManager::checkPresence(const std::vector<int64_t>& nodes, const std::vector<int64_t>& edges) const {
    std::unordered_set<int64_t> seen;
    for (const int64_t id : nodes) {
        if (!seen.insert(id).second) continue;
        const Node node = dataManager->getNode(id);
        // An entity noted earlier may have been deleted by the same statement; it then has no
        // rules left to keep.
        if (node.getId() != id || !node.isActive()) continue;
        std::optional<PropertyMap> properties;
        for (int64_t token : labelTokens(node)) {
            const auto it = nodeConstraints.find(token);
            if (it == nodeConstraints.end()) continue;
            for (const auto& constraint : it->second) {
                if (!constraint->checksPresence()) continue;
                // Loaded at the first presence rule met and reused for the rest, so a node under
                // no such rule costs no property read.
                if (!properties) properties = dataManager->getNodeProperties(id);
                constraint->validateOwn(*properties);
            }
        }
    }
    // Nodes and edges are numbered separately. Without clearing, edge 5 would be skipped because
    // node 5 had been checked.
    seen.clear();
    for (const int64_t id : edges) {
        if (!seen.insert(id).second) continue;
        const Edge edge = dataManager->getEdge(id);
        if (edge.getId() != id || !edge.isActive()) continue;
        const auto it = edgeConstraints.find(edge.getTypeId());
        if (it == edgeConstraints.end()) continue;
        std::optional<PropertyMap> properties;
        for (const auto& constraint : it->second) {
            if (!constraint->checksPresence()) continue;
            if (!properties) properties = dataManager->getEdgeProperties(id);
            constraint->validateOwn(*properties);
        }
    }
}

void ConstraintManager::validateNodesInsert(const std::vector<Node>& nodes) {
    const std::lock_guard lock(mutex);
    if (nodeConstraints.empty()) return;
    // Three parallel lists, where position i describes the same node. The maps are pointers to
    // avoid copying properties, so they are used only within this call, while the nodes exist.
    std::vector<const PropertyMap*> maps;
    std::vector<std::vector<int64_t>> tokens;
    std::vector<int64_t> ids;
    for (const Node& node : nodes) {
        maps.push_back(&node.getProperties());
        tokens.push_back(labelTokens(node));
        ids.push_back(node.getId());
    }
    checkBatch(maps, tokens, ids, false);
}

void ConstraintManager::validateEdgesInsert(const std::vector<Edge>& edges) {
    const std::lock_guard lock(mutex);
    if (edgeConstraints.empty()) return;
    std::vector<const PropertyMap*> maps;
    std::vector<std::vector<int64_t>> tokens;
    std::vector<int64_t> ids;
    for (const Edge& edge : edges) {
        maps.push_back(&edge.getProperties());
        tokens.push_back({edge.getTypeId()});
        ids.push_back(edge.getId());
    }
    checkBatch(maps, tokens, ids, true);
}

// Entities of one batch are not in the index yet: each was checked against
// the stored data alone, and is checked against the others here.
void ConstraintManager::checkBatch(const std::vector<const PropertyMap*>& maps,
                                   const std::vector<std::vector<int64_t>>& tokens, const std::vector<int64_t>& ids,
                                   bool edges) const {
    // A single entity has no other in its batch to collide with.
    if (maps.size() < 2) return;
    const auto& lists = edges ? edgeConstraints : nodeConstraints;
    // Kept per constraint, so that equal values under two different rules do not count as a clash.
    std::unordered_map<const IConstraint*, std::unordered_map<std::string, int64_t>> seen;
    for (size_t i = 0; i < maps.size(); ++i) {
        for (int64_t token : tokens[i]) {
            const auto it = lists.find(token);
            if (it == lists.end()) continue;
            for (const auto& constraint : it->second) {
                std::string identity;
                if (!constraint->identity(*maps[i], identity)) continue;
                // With equal values at positions 0 and 2, the third entity finds the first one's
                // id here. That id may still be 0, which duplicateMessage takes to mean an entity
                // of the batch that is not stored yet.
                const auto [at, fresh] = seen[constraint.get()].emplace(std::move(identity), ids[i]);
                if (!fresh) throw std::runtime_error(constraint->duplicateMessage(at->second, *maps[i]));
            }
        }
    }
}

// --- The stored record -----------------------------------------------------------------------

void ConstraintManager::saveToState() const {
    PropertyMap record;
    for (const auto& [name, definition] : definitions) record[name] = PropertyValue(definition.toString());
    // The record is rewritten whole from the definitions in memory. Removing it first means that
    // dropped names do not linger, and that no record remains once the last constraint is gone.
    dataManager->removeState(kConstraintsKey);
    if (!record.empty()) dataManager->addStateProperties(kConstraintsKey, record, false);
}

// Rebuilds the live constraints from the stored record, whose fields are the constraint names. The
// lists must be empty beforehand, as file() appends. Stored entities are not checked again and no
// index is created here.
void ConstraintManager::loadFromState() {
    for (const auto& [field, value] : dataManager->getStateProperties(kConstraintsKey)) {
        if (!value.holds<std::string>()) continue;
        const ConstraintMetadata definition = ConstraintMetadata::fromString(field, value.get<std::string>());
        // The try sits inside the loop, so a definition that cannot be built is reported and left
        // out while the others still load.
        try {
            std::unique_ptr<IConstraint> constraint =
                createConstraintInstance(definition.constraintType, field, definition.label,
                                         splitProperties(definition.properties), definition.options,
                                         definition.entityType);
            file(definition, std::move(constraint));
        } catch (const std::exception& e) {
            std::cerr << "[ConstraintManager] Failed to load constraint '" << field << "': " << e.what() << std::endl;
        }
    }
}

}  // namespace graph::storage::constraints
