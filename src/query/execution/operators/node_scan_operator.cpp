#include "query/execution/operators/node_scan_operator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/binary_io.hpp"
#include "core/edge.hpp"
#include "core/entity_type.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "index/index_manager.hpp"
#include "query/execution/pool_tasks.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "storage/file/coalesced_group.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_index_manager.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/pager/flush_snapshot.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::query::execution::operators {

namespace L = storage::DatabaseFileLayout;

namespace {

constexpr uint64_t kWindow = 1000;
constexpr uint64_t kParallelFrom = 4096;
// A parallel load under a read-only view takes this many candidates at a
// time: the rows of a large scan are never all held at once. Where the
// statement may write, one load takes all that are left, so that its rows
// are read before any of its writes.
constexpr uint64_t kParallelBatch = 32768;
// Windows of at least this many consecutive ids read segment by segment.
constexpr uint64_t kRunFrom = 64;

using Clock = std::chrono::steady_clock;

uint64_t nanosSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

bool hasAllLabels(const Node& node, const std::vector<int64_t>& tokens) {
    for (const int64_t token : tokens) {
        if (!node.hasLabelId(token)) return false;
    }
    return true;
}

// Pieces of this many segments (128 KiB each) are one read and one task.
constexpr uint64_t kPieceSegments = 4;

// A buffer per thread for the pieces it reads: sized once, never cleared.
char* pieceBuffer(uint64_t length) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < length) buffer.resize(length);
    return buffer.data();
}

// The node's map (or its wanted keys) as the data manager assembles it: the
// carried entries, then its property record's (already limited to the
// wanted keys) over them, or its blob's. The record's map is taken.
PropertyMap assembleProperties(const storage::DataManager& data, const Node& node, PropertyMap* record,
                               const std::optional<std::vector<std::string>>& keys) {
    if (node.getId() == 0 || !node.isActive() || (keys && keys->empty())) return {};
    const int64_t storedId = node.getPropertyEntityId();
    if (storedId != 0 && node.getPropertyStorageType() == PropertyStorageType::BLOB) {
        return keys ? data.getNodeProperties(node, *keys) : data.getNodePropertiesFromMap(node, {});
    }
    if (record == nullptr) return keys ? selectKeys(node.getProperties(), *keys) : node.getProperties();
    if (node.getProperties().empty()) return std::move(*record);
    PropertyMap result = keys ? selectKeys(node.getProperties(), *keys) : node.getProperties();
    for (auto& [key, value] : *record) result.insert_or_assign(key, std::move(value));
    return result;
}

}  // namespace

NodeScanOperator::NodeScanOperator(std::shared_ptr<storage::DataManager> dataManager,
                                   std::shared_ptr<indexes::IndexManager> indexManager, NodeScanConfig config)
    : dataManager(std::move(dataManager)), indexManager(std::move(indexManager)), config(std::move(config)) {}

namespace {

// The values a lookup reads for value; empty when it reads none, absent
// when it cannot answer and the fallback must.
std::optional<std::vector<PropertyValue>> lookupKeys(const NodeScanConfig& config, const PropertyValue& value) {
    const bool byId = config.kind == NodeScanKind::IdLookup;
    auto usable = [&](const PropertyValue& key) { return byId || indexes::IndexManager::canAnswerPropertyLookup(key); };
    std::vector<PropertyValue> keys;
    if (value.isNull()) return keys;  // = null and IN null hold for no row
    if (!config.lookupList) {
        if (!usable(value)) return std::nullopt;
        keys.push_back(value);
        return keys;
    }
    if (!value.holds<PropertyValue::List>()) return std::nullopt;
    for (const PropertyValue& element : value.get<PropertyValue::List>()) {
        // A missing key reads null, and null IN [null] holds.
        if (element.isNull() && !byId) return std::nullopt;
        if (!usable(element)) return std::nullopt;
        keys.push_back(element);
    }
    return keys;
}

// Whether only strings can begin with prefix. STARTS WITH reads any other
// value as its text, and the string tree of the index holds none of those:
// numbers begin with a digit, a sign or a point, or are "inf" or "nan";
// booleans are "true" and "false"; lists begin with "[", maps with "{",
// dates with a digit or a sign, and durations with "P" and then a digit, a
// sign or "T". The empty prefix begins every text.
bool onlyStringsCanBegin(std::string_view prefix) {
    if (prefix.empty()) return false;
    const auto startsAnyOf = [](char c, std::string_view set) {
        return (c >= '0' && c <= '9') || set.find(c) != std::string_view::npos;
    };
    if (startsAnyOf(prefix.front(), "+-.[{")) return false;
    for (const std::string_view word : {"true", "false", "inf", "nan"}) {
        if (word.starts_with(prefix)) return false;
    }
    return prefix.front() != 'P' || (prefix.size() > 1 && !startsAnyOf(prefix[1], "+-.T"));
}

// The least string above every string that begins with prefix, byte for
// byte: the prefix with its last byte below 0xFF raised by one and what
// follows it dropped. A prefix of 0xFF bytes only has none above it (null:
// the range stays open).
PropertyValue prefixUpperBound(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (prefix.empty()) return PropertyValue();
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return PropertyValue(std::move(prefix));
}

// The value of a key that is a bare parameter, read where it is held; null
// for any other key and for a missing parameter, which evaluation reports.
const PropertyValue* parameterOf(const expressions::Expression* key, const PropertyMap* parameters) {
    if (key == nullptr || parameters == nullptr || key->getExpressionType() != expressions::ExpressionType::PARAMETER)
        return nullptr;
    const auto found = parameters->find(static_cast<const expressions::ParameterExpression*>(key)->getParameterName());
    return found != parameters->end() ? &found->second : nullptr;
}

}  // namespace

void NodeScanOperator::setLookupValue(PropertyValue value) { suppliedValue = std::move(value); }

void NodeScanOperator::lookupCandidates() {
    PropertyValue value;
    const PropertyMap* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    if (suppliedValue) {
        value = *suppliedValue;
    } else if (const PropertyValue* given = parameterOf(config.lookupExpression.get(), parameters)) {
        value = *given;
    } else {
        value = expressions::ExpressionEvaluationHelper::evaluate(config.lookupExpression.get(), Record(),
                                                                  dataManager.get(), parameters);
    }
    if (config.lookupPrefix) {
        if (value.isNull()) return;  // STARTS WITH null holds for no row
        if (!value.holds<std::string>() || !onlyStringsCanBegin(value.get<std::string>())) {
            candidateIds = candidatesOf(config.fallbackKind);
            return;
        }
        const std::string& prefix = value.get<std::string>();
        candidateIds = indexManager->findNodeIdsByPropertyRange(config.propertyKey, PropertyValue(prefix),
                                                                prefixUpperBound(prefix));
        return;
    }
    // One key by value, the common lookup: its index answer is the
    // candidate list itself.
    if (!config.lookupList && config.kind == NodeScanKind::IndexScan && !value.isNull() &&
        indexes::IndexManager::canAnswerPropertyLookup(value)) {
        // Into the kept vector: a kept plan's next lookup allocates nothing.
        findByValue(config.propertyKey, value, candidateIds);
        exactLookup = value.holds<int64_t>() || value.holds<std::string>() || value.holds<bool>();
        if (exactLookup) exactValue = std::move(value);
        return;
    }
    const std::optional<std::vector<PropertyValue>> keys = lookupKeys(config, value);
    if (!keys) {
        candidateIds = candidatesOf(config.fallbackKind);
        return;
    }
    std::vector<int64_t>& ids = candidateIds;
    if (config.kind == NodeScanKind::IdLookup) {
        using Ends = NodeScanConfig::EdgeEnds;
        const Ends ends = config.lookupEdgeEnds;
        const int64_t maxId =
            dataManager->getIdAllocator(ends == Ends::None ? EntityType::Node : EntityType::Edge)->getCurrentMaxId();
        for (const PropertyValue& key : *keys) {
            // id() is an integer: any other value equals no entity's.
            if (!key.holds<int64_t>()) continue;
            const int64_t id = key.get<int64_t>();
            if (id < 1 || id > maxId) continue;
            if (ends == Ends::None) {
                ids.push_back(id);
                continue;
            }
            const Edge edge = dataManager->getEdge(id);
            if (edge.getId() != id || !edge.isActive()) continue;
            if (ends != Ends::Target) ids.push_back(edge.getSourceNodeId());
            if (ends != Ends::Source) ids.push_back(edge.getTargetNodeId());
        }
        return;
    }
    for (const PropertyValue& key : *keys) {
        const std::vector<int64_t> found = findByValue(config.propertyKey, key);
        ids.insert(ids.end(), found.begin(), found.end());
    }
    exactLookup = !config.lookupList && keys->size() == 1 &&
                  (value.holds<int64_t>() || value.holds<std::string>() || value.holds<bool>());
    if (exactLookup) exactValue = std::move(value);
}

// An integer, string or boolean equals only values of its own kind (1 = 1.0
// is false), so its own tree holds every match; a double reads both numeric
// trees by value, which its filter then narrows.
std::vector<int64_t> NodeScanOperator::findByValue(const std::string& key, const PropertyValue& value) const {
    return value.holds<double>() ? indexManager->findNodeIdsByPropertyRange(key, value, value)
                                 : indexManager->findNodeIdsByProperty(key, value);
}

void NodeScanOperator::findByValue(const std::string& key, const PropertyValue& value,
                                   std::vector<int64_t>& ids) const {
    if (value.holds<double>()) {
        ids = indexManager->findNodeIdsByPropertyRange(key, value, value);
    } else {
        indexManager->findNodeIdsByProperty(key, value, ids);
    }
}

std::vector<int64_t> NodeScanOperator::candidatesOf(NodeScanKind kind) const {
    switch (kind) {
        case NodeScanKind::LabelScan:
            return indexManager->findNodeIdsByLabel(config.labels.empty() ? std::string() : config.labels[0]);
        // A pattern's constants compare as = does, kind included: each
        // value is read from the tree of its own type only.
        case NodeScanKind::IndexScan:
            return indexManager->findNodeIdsByProperty(config.propertyKey, config.propertyValue);
        case NodeScanKind::RangeScan:
            return indexManager->findNodeIdsByPropertyRange(config.propertyKey, config.lowerBound, config.upperBound);
        case NodeScanKind::CompositeScan:
            return indexManager->findNodeIdsByCompositeIndex(config.compositeKeys, config.compositeValues);
        default:
            return dataManager->getNodeIdsToScan();
    }
}

void NodeScanOperator::open() {
    position = 0;
    runIndex = 0;
    runNext = 0;
    candidateIds.clear();
    candidateRuns.clear();
    window_.clear();
    exactLookup = false;
    const bool lookup = config.lookupExpression != nullptr &&
                        (config.kind == NodeScanKind::IndexScan || config.kind == NodeScanKind::IdLookup ||
                         config.kind == NodeScanKind::RangeScan);
    const bool everyNode = !lookup && config.kind != NodeScanKind::LabelScan &&
                           config.kind != NodeScanKind::IndexScan && config.kind != NodeScanKind::RangeScan &&
                           config.kind != NodeScanKind::CompositeScan;
    if (everyNode) {
        // The ids candidatesOf would list, as runs: ascending, disjoint.
        candidateRuns = dataManager->getNodeIdRunsToScan();
        candidateCount = 0;
        for (const auto& [first, last] : candidateRuns)
            candidateCount += static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
        if (!candidateRuns.empty()) runNext = candidateRuns.front().first;
    } else {
        if (lookup) {
            lookupCandidates();
        } else {
            candidateIds = candidatesOf(config.kind);
        }
        if (candidateIds.size() > 1) {
            if (!std::is_sorted(candidateIds.begin(), candidateIds.end()))
                std::sort(candidateIds.begin(), candidateIds.end());
            candidateIds.erase(std::unique(candidateIds.begin(), candidateIds.end()), candidateIds.end());
        }
        candidateCount = candidateIds.size();
    }
    labelTokenIds.clear();
    labelLookups.resize(config.labels.size());
    for (size_t i = 0; i < config.labels.size(); ++i)
        labelTokenIds.push_back(labelLookups[i].resolve(*dataManager, config.labels[i]));
}

void NodeScanOperator::takeCandidates(uint64_t count) {
    window_.clear();
    const uint64_t n = std::min(count, candidatesLeft());
    window_.reserve(n);
    if (candidateRuns.empty()) {
        const auto from = candidateIds.begin() + static_cast<std::ptrdiff_t>(position);
        window_.assign(from, from + static_cast<std::ptrdiff_t>(n));
    } else {
        while (window_.size() < n) {
            const int64_t last = candidateRuns[runIndex].second;
            const uint64_t inRun = static_cast<uint64_t>(last) - static_cast<uint64_t>(runNext) + 1;
            const uint64_t take = std::min<uint64_t>(inRun, n - window_.size());
            for (uint64_t k = 0; k < take; ++k) window_.push_back(runNext + static_cast<int64_t>(k));
            if (take == inRun) {
                ++runIndex;
                runNext = runIndex < candidateRuns.size() ? candidateRuns[runIndex].first : 0;
            } else {
                runNext += static_cast<int64_t>(take);
            }
        }
    }
    position += n;
}

void NodeScanOperator::recycle(std::vector<Record>&& spent) {
    constexpr size_t kKeptRecords = 64;
    if (!spare_.empty() || spent.empty() || spent.size() > kKeptRecords) return;
    for (Record& record : spent) record.clear();
    spare_ = std::move(spent);
}

void NodeScanOperator::close() {
    // A short list keeps its storage for the next lookup of a kept plan.
    releaseRunBuffer(candidateIds);
    candidateRuns = {};
    releaseRunBuffer(window_);
    candidateCount = 0;
    position = 0;
    exactLookup = false;
    exactValue = PropertyValue();
    labelTokenIds.clear();
    suppliedValue.reset();
}

// The way the candidates were found, as PROFILE shows it: "scan.IndexScan".
const std::string& NodeScanOperator::kindPhase() const {
    static const std::string names[] = {"scan.FullScan",      "scan.LabelScan",     "scan.IndexScan",
                                        "scan.RangeScan",     "scan.CompositeScan", "scan.IdLookup"};
    const auto index = static_cast<size_t>(config.kind);
    return index < std::size(names) ? names[index] : names[0];
}

std::vector<std::string> NodeScanOperator::getOutputVariables() const { return {config.variable}; }

std::string NodeScanOperator::toString() const { return config.toString(); }

bool NodeScanOperator::fileMatchesThreadView() const {
    const std::shared_ptr<storage::StorageIO>& io = dataManager->getStorageIO();
    if (!io || io->getReadFd() == -1) return false;
    if (const storage::CommittedSnapshot* snapshot = storage::DataManager::currentSnapshot_) {
        // The snapshot alone decides what this thread reads over the file.
        return snapshot->nodes.empty() && snapshot->properties.empty() && snapshot->blobs.empty();
    }
    return !dataManager->hasUnsavedChanges();
}

RecordBatch NodeScanOperator::next() {
    if (position >= candidateCount) return std::nullopt;
    const bool tracing = debug::PerfTrace::isEnabled();
    const Clock::time_point start = tracing ? Clock::now() : Clock::time_point{};

    if (poolIsParallel(threadPool) && candidatesLeft() >= kParallelFrom && fileMatchesThreadView()) {
        const bool readOnly =
            storage::DataManager::readOnlyMode_ || storage::DataManager::currentSnapshot_ != nullptr;
        takeCandidates(readOnly ? kParallelBatch : candidatesLeft());
        RecordBatch batch = parallelLoadBatch(window_);
        if (tracing) {
            const uint64_t elapsed = nanosSince(start);
            debug::PerfTrace::addDuration("scan.parallel", elapsed);
            debug::PerfTrace::addDuration(kindPhase(), elapsed);
        }
        if (batch->empty() && position >= candidateCount) return std::nullopt;
        return batch;
    }

    takeCandidates(kWindow);
    RecordBatch batch = windowRows();
    if (batch && tracing) {
        const uint64_t elapsed = nanosSince(start);
        debug::PerfTrace::addDuration("scan.sequential", elapsed);
        debug::PerfTrace::addDuration(kindPhase(), elapsed);
    }
    return batch;
}

RecordBatch NodeScanOperator::windowRows() {
    const std::vector<int64_t>& ids = window_;
    const uint64_t count = ids.size();
    const bool ended = position >= candidateCount;
    // A label that few nodes carry leaves many windows empty.
    if (queryContext != nullptr) queryContext->checkGuard(guardWork(count));
    // Built in the records of a spent batch where there is one: their lists
    // keep their storage. Records past the last row are dropped at the end.
    std::vector<Record> batch;
    batch.swap(spare_);
    size_t used = 0;
    const auto nextRecord = [&]() -> Record& {
        if (used < batch.size()) return batch[used++];
        ++used;
        return batch.emplace_back();
    };
    batch.reserve(count);
    if (count >= kRunFrom && ids[count - 1] - ids[0] == static_cast<int64_t>(count - 1)) {
        // A run of consecutive ids: each segment is looked up once (holding
        // it costs one more cache lookup, which a few ids do not repay).
        if (config.loadKeys) {
            for (Node& node : dataManager->getNodesWithSelectedProperties(ids[0], ids[count - 1], *config.loadKeys,
                                                                          labelTokenIds)) {
                nextRecord().setNode(config.variable, std::move(node));
            }
        } else {
            for (Node& node : dataManager->getNodesWithProperties(ids[0], ids[count - 1])) {
                if (!hasAllLabels(node, labelTokenIds)) continue;
                nextRecord().setNode(config.variable, std::move(node));
            }
        }
    } else {
        // An exact lookup knows the one key its rows need: no property record to read.
        const bool keyKnown = exactLookup && config.loadKeys && config.loadKeys->size() == 1 &&
                              config.loadKeys->front() == config.propertyKey;
        for (const int64_t id : ids) {
            Node node = dataManager->getNode(id);
            if (!node.isActive() || !hasAllLabels(node, labelTokenIds)) continue;
            if (keyKnown) {
                // Built in place: a list of entries would copy key and value twice.
                PropertyMap known;
                known.reserve(1);
                known.try_emplace(config.propertyKey, exactValue);
                node.setProperties(std::move(known));
            } else {
                node.setProperties(config.loadKeys ? dataManager->getNodeProperties(node, *config.loadKeys)
                                                   : dataManager->getNodeProperties(node));
            }
            nextRecord().setNode(config.variable, std::move(node));
        }
    }
    if (used < batch.size()) batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(used), batch.end());
    if (used == 0 && ended) return std::nullopt;
    return batch;
}

bool NodeScanOperator::nextValues(std::vector<PropertyValue>& values, size_t& rows) {
    values.clear();
    rows = 0;
    const std::vector<std::string>& keys = *config.loadKeys;
    if (position >= candidateCount) return false;
    const bool parallel =
        poolIsParallel(threadPool) && candidatesLeft() >= kParallelFrom && fileMatchesThreadView();
    RecordBatch batch;
    if (parallel) {
        batch = next();
    } else {
        const bool tracing = debug::PerfTrace::isEnabled();
        const Clock::time_point start = tracing ? Clock::now() : Clock::time_point{};
        takeCandidates(kWindow);
        const uint64_t count = window_.size();
        if (count >= kRunFrom && window_[count - 1] - window_[0] == static_cast<int64_t>(count - 1)) {
            rows = dataManager->readSelectedNodeValues(window_[0], window_[count - 1], keys, labelTokenIds, values);
            if (tracing) {
                const uint64_t elapsed = nanosSince(start);
                debug::PerfTrace::addDuration("scan.sequential", elapsed);
                debug::PerfTrace::addDuration(kindPhase(), elapsed);
            }
            return rows != 0 || position < candidateCount;
        }
        batch = windowRows();
        if (batch && tracing) {
            const uint64_t elapsed = nanosSince(start);
            debug::PerfTrace::addDuration("scan.sequential", elapsed);
            debug::PerfTrace::addDuration(kindPhase(), elapsed);
        }
    }
    if (!batch) return false;
    rows = batch->size();
    values.resize(rows * keys.size());
    for (size_t r = 0; r < rows; ++r) {
        const Node* node = (*batch)[r].findNode(config.variable);
        if (node == nullptr) continue;
        const PropertyMap& properties = node->getProperties();
        for (size_t k = 0; k < keys.size(); ++k) {
            const auto it = properties.find(keys[k]);
            if (it != properties.end()) values[r * keys.size() + k] = it->second;
        }
    }
    return true;
}

RecordBatch NodeScanOperator::parallelLoadBatch(const std::vector<int64_t>& ids) {
    if (ids.empty()) return std::vector<Record>();
    const bool tracing = debug::PerfTrace::isEnabled();
    const int64_t firstId = ids.front();
    const int64_t lastId = ids.back();

    // A copy taken under the index's lock: a concurrent rebuild cannot move it.
    const std::vector<storage::SegmentIndexManager::SegmentIndex> segments =
        dataManager->getSegmentIndexManager()->getSegmentIndexForType(static_cast<uint32_t>(EntityType::Node));
    std::vector<uint64_t> collected;
    for (uint64_t p = 0; p < segments.size(); ++p) {
        if (segments[p].endId >= firstId && segments[p].startId <= lastId) collected.push_back(p);
    }
    if (collected.empty()) return std::vector<Record>();

    // Candidates are sorted: a segment's wanted ids are one run of them.
    const bool everyId = config.kind != NodeScanKind::LabelScan && config.kind != NodeScanKind::IndexScan &&
                         config.kind != NodeScanKind::RangeScan && config.kind != NodeScanKind::CompositeScan &&
                         config.kind != NodeScanKind::IdLookup && config.lookupExpression == nullptr;
    const auto candidatesBegin = ids.begin();
    const auto candidatesEnd = ids.end();

    // Runs of adjacent segments cut into pieces, so that every thread has
    // work even when the whole kind lies in one run.
    const std::vector<storage::CoalescedGroup> pieces =
        storage::splitCoalescedGroups(storage::buildCoalescedGroups(collected, segments), kPieceSegments);
    std::vector<std::vector<Node>> nodes(collected.size());
    std::vector<std::vector<int64_t>> propertyIds(collected.size());
    const std::shared_ptr<storage::SegmentTracker>& tracker = dataManager->getSegmentTracker();
    const bool noKeys = config.loadKeys && config.loadKeys->empty();

    Clock::time_point phaseStart = tracing ? Clock::now() : Clock::time_point{};
    parallelForInCallerView(*threadPool, 0, pieces.size(), [&](unsigned long g) {
        const storage::CoalescedGroup& piece = pieces[g];
        const uint64_t length = piece.segmentCount * L::SEGMENT_SIZE;
        char* run = pieceBuffer(length);
        const int64_t got = dataManager->preadBytes(run, length, static_cast<int64_t>(piece.startOffset));
        if (got != static_cast<int64_t>(length)) {
            throw std::runtime_error("The node scan read " + std::to_string(got) + " of " + std::to_string(length) +
                                     " bytes at file offset " + std::to_string(piece.startOffset) +
                                     ": the database file is shorter than its segment index says.");
        }
        for (uint64_t k = 0; k < piece.segmentCount; ++k) {
            char* image = run + k * L::SEGMENT_SIZE;
            const uint64_t offset = piece.startOffset + k * L::SEGMENT_SIZE;
            dataManager->verifySegmentImage(image, offset);

            const int64_t startId = utils::loadLE<int64_t>(image + 24);
            const uint32_t used = std::min(utils::loadLE<uint32_t>(image + 36), L::SLOTS_PER_SEGMENT);
            const uint64_t m = piece.requestIndices[k];
            auto take = [&](int64_t id) {
                const uint64_t slot = static_cast<uint64_t>(id - startId);
                Node node = Node::deserializeFromBuffer(image + L::SEGMENT_HEADER_SIZE + slot * L::SLOT_SIZE);
                if (node.getId() != 0 && node.getId() != id) {
                    tracker->throwSegmentCorruption(offset, "the slot of node id " + std::to_string(id) +
                                                                " holds the record of id " +
                                                                std::to_string(node.getId()) + ".");
                }
                if (node.getId() == 0 || !node.isActive() || !hasAllLabels(node, labelTokenIds)) return;
                if (!noKeys && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY &&
                    node.getPropertyEntityId() != 0) {
                    propertyIds[m].push_back(node.getPropertyEntityId());
                }
                nodes[m].push_back(std::move(node));
            };
            if (used == 0) continue;
            const int64_t low = std::max(firstId, startId);
            const int64_t high = std::min(lastId, startId + static_cast<int64_t>(used) - 1);
            if (everyId) {
                nodes[m].reserve(static_cast<size_t>(std::max<int64_t>(high - low + 1, 0)));
                for (int64_t id = low; id <= high; ++id) take(id);
            } else {
                auto it = std::lower_bound(candidatesBegin, candidatesEnd, low);
                for (; it != candidatesEnd && *it <= high; ++it) take(*it);
            }
        }
    });
    if (tracing) {
        debug::PerfTrace::addDuration("scan.parallel.phase1", nanosSince(phaseStart));
        phaseStart = Clock::now();
    }
    // The pool's tasks do not consult the guard: it is tested between phases.
    if (queryContext != nullptr) queryContext->checkGuard(guardWork(ids.size()));

    // One map per property id, in segment and node order: phase 3 finds a
    // node's record by position.
    std::vector<size_t> firstRecord(collected.size() + 1, 0);
    for (size_t m = 0; m < collected.size(); ++m) firstRecord[m + 1] = firstRecord[m] + propertyIds[m].size();
    std::vector<int64_t> allPropertyIds;
    allPropertyIds.reserve(firstRecord.back());
    for (const std::vector<int64_t>& ids : propertyIds) allPropertyIds.insert(allPropertyIds.end(), ids.begin(), ids.end());
    std::vector<PropertyMap> records = dataManager->bulkLoadPropertyMaps(
        allPropertyIds, threadPool, config.loadKeys ? &*config.loadKeys : nullptr);
    if (tracing) {
        debug::PerfTrace::addDuration("scan.parallel.phase2", nanosSince(phaseStart));
        phaseStart = Clock::now();
    }
    if (queryContext != nullptr) queryContext->checkGuard(guardWork(ids.size()));

    // Each segment fills its own run of the batch, in segment order.
    std::vector<size_t> firstRow(collected.size() + 1, 0);
    for (size_t m = 0; m < collected.size(); ++m) firstRow[m + 1] = firstRow[m] + nodes[m].size();
    if (firstRow.back() == 0) return std::vector<Record>();
    std::vector<Record> batch(firstRow.back());
    parallelForInCallerView(*threadPool, 0, collected.size(), [&](unsigned long m) {
        size_t next = firstRecord[m];
        size_t row = firstRow[m];
        for (Node& node : nodes[m]) {
            PropertyMap* record = nullptr;
            if (!noKeys && node.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY &&
                node.getPropertyEntityId() != 0) {
                record = &records[next++];
            }
            node.setProperties(assembleProperties(*dataManager, node, record, config.loadKeys));
            batch[row++].setNode(config.variable, std::move(node));
        }
        std::vector<Node>().swap(nodes[m]);
    });
    if (tracing) debug::PerfTrace::addDuration("scan.parallel.phase3", nanosSince(phaseStart));
    return batch;
}

}  // namespace graph::query::execution::operators
