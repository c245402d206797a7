/*
 * Carries node writes to the vector indexes they feed. It keeps opened indexes in a cache by name
 * and finds the targets of a write in a multimap from "label:property" to index name, which is
 * loaded on demand and marked stale by index creation and rollback. Validation throws, so that a
 * write can be refused, while the update and removal paths contain the failure of one index and go
 * on with the next. The mutex is recursive because these methods call one another while holding
 * it.
 */
#include "vector/vector_index_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/node.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "util/logger.hpp"
#include "vector/diskann_index.hpp"
#include "vector/vector_index_registry.hpp"
#include "vector/vector_metric.hpp"

namespace graph::query::indexes {

namespace {

// The value must be a list. Doubles and large integers are rounded to float precision, and an
// element of another type throws, which both callers catch and log.
std::vector<float> toVector(const PropertyValue& value) {
    const auto& list = value.get<PropertyValue::List>();
    std::vector<float> out;
    out.reserve(list.size());
    for (const PropertyValue& element : list) {
        switch (element.getType()) {
            case PropertyType::INTEGER: out.push_back(static_cast<float>(element.get<int64_t>())); break;
            case PropertyType::DOUBLE: out.push_back(static_cast<float>(element.get<double>())); break;
            default: throw std::runtime_error("Vector index requires numeric values only");
        }
    }
    return out;
}

} // namespace

VectorIndexManager::VectorIndexManager(std::shared_ptr<storage::DataManager> dataManager_,
                                       std::shared_ptr<storage::state::SystemStateManager> stateManager_,
                                       Definitions definitions_)
    : dataManager(std::move(dataManager_)),
      stateManager(std::move(stateManager_)),
      definitions(std::move(definitions_)) {}

VectorIndexManager::~VectorIndexManager() = default;

// Call with the mutex held. An index already cached under the name is replaced, but callers that
// still hold the old pointer keep that object alive.
std::shared_ptr<vector::DiskANNIndex> VectorIndexManager::buildIndex(
    const std::string& name, std::shared_ptr<vector::VectorIndexRegistry> registry, uint32_t dim,
    vector::MetricKind metric) {
    vector::DiskANNConfig config;
    config.dim = dim;
    config.metric = vector::VectorMetric::name(metric);
    auto index = std::make_shared<vector::DiskANNIndex>(std::move(registry), config);
    // Gives the current pool to an index opened after setThreadPool ran; those cached earlier
    // received it there.
    if (threadPool != nullptr) index->setThreadPool(threadPool);
    indexes[name] = index;
    return index;
}

void VectorIndexManager::createIndex(const std::string& name, int32_t dimension, const std::string& metric) {
    std::lock_guard lock(mutex);
    if (dimension < 1) {
        throw std::runtime_error("A vector index needs a dimension of at least 1, not " + std::to_string(dimension) + ".");
    }
    // Parsed before the store is touched, so an unknown metric leaves an existing index of that
    // name as it was.
    const vector::MetricKind kind = vector::VectorMetric::parse(metric);
    auto registry = std::make_shared<vector::VectorIndexRegistry>(dataManager, stateManager, name);
    vector::VectorIndexConfig fresh;
    fresh.dim = static_cast<uint32_t>(dimension);
    fresh.metric = vector::VectorMetric::code(kind);
    // This replaces the whole configuration, so the map root, entry point and codebook key of a
    // former index of this name give way to defaults.
    registry->updateConfig(fresh);
    buildIndex(name, std::move(registry), fresh.dim, kind);
    // The definitions may have changed along with the index, so the next node write reads them
    // again.
    mapLoaded = false;
}

std::shared_ptr<vector::DiskANNIndex> VectorIndexManager::getIndex(const std::string& name) {
    std::lock_guard lock(mutex);
    if (const auto it = indexes.find(name); it != indexes.end()) return it->second;
    auto registry = std::make_shared<vector::VectorIndexRegistry>(dataManager, stateManager, name);
    const vector::VectorIndexConfig stored = registry->getConfig();
    // Creation refuses dimensions below 1, so a stored dimension of 0 can stand for an index that
    // does not exist.
    if (stored.dim == 0) throw std::runtime_error("Vector index not found: " + name);
    return buildIndex(name, std::move(registry), stored.dim, vector::VectorMetric::fromCode(stored.metric));
}

bool VectorIndexManager::hasIndex(const std::string& name) {
    std::lock_guard lock(mutex);
    if (indexes.count(name) != 0) return true;
    // A temporary registry answers the question, so asking does not open the index or put it in
    // the cache.
    return vector::VectorIndexRegistry(dataManager, stateManager, name).getConfig().dim != 0;
}

void VectorIndexManager::loadIndexMap() {
    std::lock_guard lock(mutex);
    indexMap.clear();
    // Without a definitions callback the map stays empty and still counts as loaded, so node
    // writes reach no index.
    if (definitions) indexMap = definitions();
    mapLoaded = true;
}

// Call with the mutex held. If Check loads the map, the next Log call prints it once; if a Quiet
// call comes first, it clears the flag and a later Log prints nothing until the map is loaded
// again.
void VectorIndexManager::ensureMap(MapLoad mode) {
    if (!mapLoaded) {
        loadIndexMap();
        mapUnannounced = true;
    }
    if (mode == MapLoad::Check || !mapUnannounced) return;
    mapUnannounced = false;
    if (mode == MapLoad::Quiet || indexMap.empty()) return;
    log::Log::info("Loaded Index Map. Count: {}", indexMap.size());
    for (const auto& [key, name] : indexMap) log::Log::info("Map: {} -> {}", key, name);
}

// Elements are examined before the length, so a list that is too short and also holds a null is
// reported for the null.
std::string VectorIndexManager::unfitVector(const PropertyValue::List& list, uint32_t dim, vector::MetricKind metric) {
    for (size_t i = 0; i < list.size(); ++i) {
        const PropertyValue& element = list[i];
        const std::string at = " at component " + std::to_string(i);
        // The largest 64-bit integer is about 9.2e18, far below the float limit of about 3.4e38,
        // so an integer cannot be out of range.
        if (element.getType() == PropertyType::INTEGER) continue;
        if (element.getType() != PropertyType::DOUBLE) {
            if (element.getType() == PropertyType::NULL_TYPE) return "holds null" + at + ", not a number";
            return "holds a " + element.typeName() + at + ", not a number";
        }
        const double x = element.get<double>();
        if (std::isnan(x)) return "holds NaN" + at;
        if (std::isinf(x)) return "holds an infinite number" + at;
        // A double such as 1e39 is finite but has no finite float counterpart.
        if (std::fabs(x) > std::numeric_limits<float>::max()) {
            std::ostringstream text;
            text << "holds " << x << at << ", beyond the range of a 32-bit float";
            return text.str();
        }
    }
    if (list.size() != dim) {
        return "has " + std::to_string(list.size()) + " components, but the index holds vectors of " +
               std::to_string(dim);
    }
    if (metric == vector::MetricKind::Cosine) {
        // The loop above has returned for other types, so what is not an integer here is a double.
        // The test is made after narrowing to float, as the index would see it: 1e-50 becomes 0
        // and counts as zero.
        const bool zero = std::all_of(list.begin(), list.end(), [](const PropertyValue& element) {
            return element.getType() == PropertyType::INTEGER ? element.get<int64_t>() == 0
                                                              : static_cast<float>(element.get<double>()) == 0.0f;
        });
        if (zero) return "is a zero vector, and a Cosine index cannot normalise it";
    }
    return {};
}

void VectorIndexManager::checkVectors(const std::string& label, const PropertyMap& properties) {
    std::lock_guard lock(mutex);
    ensureMap(MapLoad::Check);
    if (label.empty() || properties.empty()) return;
    const std::string prefix = label + ":";
    for (const auto& [key, name] : indexMap) {
        // The colon belongs to the prefix, so label "Person" matches key "Person:embedding" but
        // not "Persona:embedding".
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string property = key.substr(prefix.size());
        const auto it = properties.find(property);
        // Properties that are absent or no list pass here; updateIndex deals with them after the
        // write.
        if (it == properties.end() || it->second.getType() != PropertyType::LIST) continue;
        const auto& list = it->second.get<PropertyValue::List>();
        // An index that cannot be opened throws from here and so refuses the write as well.
        const vector::DiskANNConfig config = getIndex(name)->getConfig();
        // Tested ahead of unfitVector, so a wrong length is reported with both counts even if an
        // element is bad too.
        if (list.size() != config.dim) {
            throw std::runtime_error("The vector index '" + name + "' holds vectors of " + std::to_string(config.dim) +
                                     " components, but property '" + property + "' of a :" + label + " node has " +
                                     std::to_string(list.size()) + ".");
        }
        const std::string reason = unfitVector(list, config.dim, vector::VectorMetric::parse(config.metric));
        if (!reason.empty()) {
            throw std::runtime_error("The vector index '" + name + "' cannot take property '" + property + "' of a :" +
                                     label + " node, which " + reason + ".");
        }
    }
}

void VectorIndexManager::updateIndex(const Node& node, const std::string& label, const PropertyMap& properties) {
    std::lock_guard lock(mutex);
    ensureMap(MapLoad::Log);
    if (label.empty()) return;
    const std::string prefix = label + ":";
    // The walk goes over the map and not over the node's properties, because an indexed property
    // that the node has lost must be noticed too.
    for (const auto& [key, name] : indexMap) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string property = key.substr(prefix.size());
        const auto it = properties.find(property);
        const bool isList = it != properties.end() && it->second.getType() == PropertyType::LIST;
        if (it != properties.end() && !isList) {
            log::Log::warn("Type mismatch for {}: Expected LIST, got {}", property,
                           static_cast<int>(it->second.getType()));
        }
        // The try block lies inside the loop, so one failing index does not keep the vector from
        // the others.
        try {
            const auto index = getIndex(name);
            if (isList) {
                // A nonzero raw pointer shows that the index holds a vector for this node; without
                // one there is nothing to remove.
                index->insert(node.getId(), toVector(it->second));
            } else if (index->getRegistry()->getBlobPtrs(node.getId()).raw != 0) {
                // The node no longer holds a vector there: it must not be found.
                index->remove(node.getId());
            }
        } catch (const std::exception& e) {
            log::Log::error("Insert failed: {}", e.what());
        }
    }
}

void VectorIndexManager::updateIndexBatch(const std::vector<std::pair<Node, PropertyMap>>& nodes,
                                          const std::string& label) {
    std::lock_guard lock(mutex);
    ensureMap(MapLoad::Quiet);
    if (label.empty() || nodes.empty()) return;
    // Vectors are grouped by index name first, so that each index takes its share in one
    // batchInsert call.
    std::unordered_map<std::string, std::vector<std::pair<long, std::vector<float>>>> work;
    for (const auto& [node, properties] : nodes) {
        for (const auto& [property, value] : properties) {
            // This path only adds: a value that is no list is passed over, and no entry is
            // removed.
            if (value.getType() != PropertyType::LIST) continue;
            const auto [first, last] = indexMap.equal_range(label + ":" + property);
            if (first == last) continue;
            try {
                // Converted once and copied to each index of the key. A failed conversion skips
                // this property alone.
                const std::vector<float> vector = toVector(value);
                for (auto it = first; it != last; ++it) work[it->second].emplace_back(node.getId(), vector);
            } catch (const std::exception& e) {
                log::Log::error("Batch vector conversion failed: {}", e.what());
            }
        }
    }
    for (const auto& [name, items] : work) {
        try {
            getIndex(name)->batchInsert(items);
        } catch (const std::exception& e) {
            log::Log::error("Batch insert failed for index {}: {}", name, e.what());
        }
    }
}

void VectorIndexManager::removeIndex(int64_t nodeId, const std::string& label) {
    std::lock_guard lock(mutex);
    ensureMap(MapLoad::Quiet);
    const std::string prefix = label + ":";
    // The node's properties are not given, so every index of the label is asked to drop the node.
    for (const auto& [key, name] : indexMap) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        try {
            getIndex(name)->remove(nodeId);
        } catch (const std::exception&) {
            // A node event must not fail over one damaged index.
        }
    }
}

void VectorIndexManager::setThreadPool(concurrent::ThreadPool* pool) {
    std::lock_guard lock(mutex);
    // Kept for indexes opened later, while the loop updates those already open. The pool is
    // borrowed and must outlive its use by them.
    threadPool = pool;
    for (auto& [name, index] : indexes) index->setThreadPool(pool);
}

void VectorIndexManager::onRollback() {
    std::lock_guard lock(mutex);
    // Clearing the cache does not reach callers that still hold an index pointer; they keep the
    // old object and should ask for the index again.
    indexes.clear();
    mapLoaded = false;
}

} // namespace graph::query::indexes
