#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/serializer.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/property_map_encoding.hpp"

namespace graph::storage {

namespace {

// The owner kind that property records and chains carry.
template <class T>
constexpr uint32_t ownerTypeOf() {
    static_assert(std::is_same_v<T, Node> || std::is_same_v<T, Edge>, "properties belong to nodes and edges");
    return static_cast<uint32_t>(EntityTypeOf<T>::value);
}

template <class T>
bool isLive(const T& entity) {
    return entity.getId() != 0 && entity.isActive();
}

// Property storage writes what the entity record will name: a read-only
// thread must be refused before anything is written, not when the entity
// record is finally recorded.
void checkWritable() {
    if (DataManager::readOnlyMode_) {
        throw std::runtime_error("Cannot perform write operation in read-only transaction");
    }
}

BlobManager& blobsOf(const DataManager& dataManager) {
    const std::shared_ptr<BlobManager>& blobs = dataManager.getBlobManager();
    if (!blobs) throw std::logic_error("The data manager is not initialized: call initialize first.");
    return *blobs;
}

}  // namespace

uint32_t PropertyManager::calculateSerializedSize(const PropertyMap& properties) {
    uint64_t size = 4;
    for (const auto& [key, value] : properties) size += 4 + key.size() + utils::getSerializedSize(value);
    // Saturated rather than wrapped: a map beyond 4 GiB must never look small
    // enough for a record.
    return size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(size);
}

void PropertyManager::serializeProperties(std::ostream& os, const PropertyMap& properties) {
    ::graph::storage::serializeProperties(os, properties);
}

PropertyMap PropertyManager::deserializeProperties(std::istream& is) {
    return ::graph::storage::deserializeProperties(is);
}

PropertyMap PropertyManager::getPropertiesFromBlob(int64_t headBlobId) const {
    std::istringstream in(blobsOf(*getDataManagerPtr()).readBlobChain(headBlobId));
    return deserializeProperties(in);
}

// A store in two halves, so that callers can record the entity between
// them: first the new storage is written and named in the entity, then the
// storage it named before is released. Until the release, a failure leaves
// the old storage whole.
template <class T>
struct StagedStore {
    int64_t oldId = 0;
    PropertyStorageType oldType = PropertyStorageType::NONE;
    PropertyMap properties;
};

template <class T>
StagedStore<T> PropertyManager::stageProperties(T& entity) {
    StagedStore<T> staged{entity.getPropertyEntityId(), entity.getPropertyStorageType(), entity.getProperties()};
    if (staged.properties.empty()) {
        entity.setPropertyEntityId(0, PropertyStorageType::NONE);
    } else if (calculateSerializedSize(staged.properties) > kMaxPropertyRecordMapSize) {
        storePropertiesInBlob(entity, staged.properties);
    } else {
        storePropertiesInPropertyEntity(entity, staged.properties);
    }
    return staged;
}

template <class T>
void PropertyManager::unstageProperties(T& entity, const StagedStore<T>& staged) {
    try {
        cleanupExternalProperties(entity);
    } catch (...) {
        // The error that made the store fail is the one worth reporting.
    }
    entity.setPropertyEntityId(staged.oldId, staged.oldType);
    entity.setProperties(staged.properties);
}

template <class T>
void PropertyManager::releaseStaged(const T& entity, const StagedStore<T>& staged) {
    if (staged.oldType == PropertyStorageType::NONE || staged.oldId == 0) return;
    T old = entity;
    old.setPropertyEntityId(staged.oldId, staged.oldType);
    cleanupExternalProperties(old);
}

template <class T>
void PropertyManager::storeProperties(T& entity) {
    const StagedStore<T> staged = stageProperties(entity);
    try {
        releaseStaged(entity, staged);
    } catch (...) {
        unstageProperties(entity, staged);
        throw;
    }
}

template <class T>
void PropertyManager::storePropertiesInPropertyEntity(T& entity, const PropertyMap& properties) {
    Property record(0, entity.getId(), ownerTypeOf<T>());
    record.setProperties(properties);
    getDataManagerPtr()->addPropertyEntity(record);
    entity.setPropertyEntityId(record.getId(), PropertyStorageType::PROPERTY_ENTITY);
    entity.setProperties({});
}

template <class T>
void PropertyManager::storePropertiesInBlob(T& entity, const PropertyMap& properties) {
    std::ostringstream out;
    serializeProperties(out, properties);
    const std::vector<Blob> chain = blobsOf(*getDataManagerPtr()).createBlobChain(entity.getId(), ownerTypeOf<T>(),
                                                                                  out.str());
    if (chain.empty()) throw std::logic_error("A blob chain was created without any blob.");
    entity.setPropertyEntityId(chain.front().getId(), PropertyStorageType::BLOB);
    entity.setProperties({});
}

template <class T>
void PropertyManager::cleanupExternalProperties(const T& entity) {
    const int64_t id = entity.getPropertyEntityId();
    if (id == 0) return;
    DataManager& dataManager = *getDataManagerPtr();
    switch (entity.getPropertyStorageType()) {
        case PropertyStorageType::BLOB:
            blobsOf(dataManager).deleteBlobChain(id);
            return;
        case PropertyStorageType::PROPERTY_ENTITY: {
            Property record = dataManager.getProperty(id);
            if (record.getId() != 0) dataManager.deleteProperty(record);
            return;
        }
        default:
            return;
    }
}

template <class T>
bool PropertyManager::hasExternalProperty(const T& entity, const std::string& key) {
    const int64_t id = entity.getPropertyEntityId();
    if (id == 0) return false;
    switch (entity.getPropertyStorageType()) {
        case PropertyStorageType::PROPERTY_ENTITY:
            return getDataManagerPtr()->getProperty(id).hasPropertyValue(key);
        case PropertyStorageType::BLOB:
            try {
                return getPropertiesFromBlob(id).contains(key);
            } catch (const std::exception&) {
                return false;
            }
        default:
            return false;
    }
}

template <class T>
uint64_t PropertyManager::calculateEntityTotalPropertySize(int64_t id) {
    const T entity = getDataManagerPtr()->template getEntity<T>(id);
    if (!isLive(entity)) return 0;
    uint64_t total = 0;
    auto add = [&total](const PropertyMap& properties) {
        for (const auto& [key, value] : properties) total += key.size() + property_utils::getPropertyValueSize(value);
    };
    add(entity.getProperties());
    const int64_t storedId = entity.getPropertyEntityId();
    if (storedId == 0) return total;
    if (entity.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
        const Property record = getDataManagerPtr()->getProperty(storedId);
        if (isLive(record)) add(record.getProperties());
    } else if (entity.getPropertyStorageType() == PropertyStorageType::BLOB) {
        try {
            add(getPropertiesFromBlob(storedId));
        } catch (const std::exception&) {
            // A statistic: an unreadable chain counts nothing.
        }
    }
    return total;
}

template <class T>
PropertyMap PropertyManager::getEntityProperties(int64_t id) {
    return getEntityPropertiesOf<T>(getDataManagerPtr()->template getEntity<T>(id));
}

template <class T>
PropertyMap PropertyManager::getEntityPropertiesOf(const T& entity) {
    DataManager& dataManager = *getDataManagerPtr();
    if (!isLive(entity)) return {};
    PropertyMap result = entity.getProperties();
    const int64_t storedId = entity.getPropertyEntityId();
    if (storedId == 0) return result;
    switch (entity.getPropertyStorageType()) {
        case PropertyStorageType::PROPERTY_ENTITY: {
            Property record = dataManager.getProperty(storedId);
            dataManager.addToCache(record);
            // A record read from the file is the caller's own copy: its map moves.
            if (result.empty()) {
                result = record.takeProperties();
                break;
            }
            for (auto& [key, value] : record.takeProperties()) result.insert_or_assign(key, std::move(value));
            break;
        }
        case PropertyStorageType::BLOB:
            for (auto& [key, value] : getPropertiesFromBlob(storedId)) result[key] = std::move(value);
            break;
        default:
            break;
    }
    return result;
}

template <class T>
void PropertyManager::addEntityProperties(int64_t id, const PropertyMap& properties) {
    checkWritable();
    DataManager& dataManager = *getDataManagerPtr();
    T entity = dataManager.template getEntity<T>(id);
    if (!isLive(entity)) {
        throw std::runtime_error("Cannot add properties to non-existent or inactive: " + std::to_string(id));
    }
    // Stored keys the caller left out stay: the map stored is the one the
    // validators were shown, the complete map with the given entries over it.
    PropertyMap complete = getEntityProperties<T>(id);
    for (const auto& [key, value] : properties) complete[key] = value;
    entity.setProperties(std::move(complete));
    // The entity is recorded naming its new storage before the old one goes:
    // a failure up to then leaves the old map in place and named.
    const StagedStore<T> staged = stageProperties(entity);
    try {
        dataManager.updateEntity(entity);
    } catch (...) {
        unstageProperties(entity, staged);
        throw;
    }
    releaseStaged(entity, staged);
}

template <class T>
void PropertyManager::removeEntityProperty(int64_t id, const std::string& key) {
    checkWritable();
    DataManager& dataManager = *getDataManagerPtr();
    T entity = dataManager.template getEntity<T>(id);
    if (!isLive(entity)) return;

    // A record may carry a copy of stored properties (a caller's bound
    // entity written back): the key goes from both maps, or the stored
    // value would still show.
    bool changed = false;
    if (entity.hasProperty(key)) {
        entity.removeProperty(key);
        changed = true;
    }

    // What is released goes only after the entity is recorded without it.
    std::function<void()> release;
    const int64_t storedId = entity.getPropertyEntityId();
    if (storedId != 0 && entity.getPropertyStorageType() == PropertyStorageType::PROPERTY_ENTITY) {
        Property record = dataManager.getProperty(storedId);
        if (record.getId() != 0 && record.hasPropertyValue(key)) {
            PropertyMap rest = record.getProperties();
            rest.erase(key);
            if (!rest.empty()) {
                record.setProperties(std::move(rest));
                dataManager.updatePropertyEntity(record);
            } else {
                entity.setPropertyEntityId(0, PropertyStorageType::NONE);
                release = [&dataManager, record]() mutable { dataManager.deleteProperty(record); };
            }
            changed = true;
        }
    } else if (storedId != 0 && entity.getPropertyStorageType() == PropertyStorageType::BLOB) {
        PropertyMap rest = getPropertiesFromBlob(storedId);
        if (rest.erase(key) != 0) {
            BlobManager& blobs = blobsOf(dataManager);
            if (!rest.empty()) {
                // The rest stays in a chain whatever its size.
                std::ostringstream out;
                serializeProperties(out, rest);
                const std::vector<Blob> chain = blobs.createBlobChain(entity.getId(), ownerTypeOf<T>(), out.str());
                if (chain.empty()) throw std::logic_error("A blob chain was created without any blob.");
                entity.setPropertyEntityId(chain.front().getId(), PropertyStorageType::BLOB);
            } else {
                entity.setPropertyEntityId(0, PropertyStorageType::NONE);
            }
            release = [&blobs, storedId] { blobs.deleteBlobChain(storedId); };
            changed = true;
        }
    }
    if (!changed) return;
    try {
        dataManager.updateEntity(entity);
    } catch (...) {
        // A new chain that the entity never came to name is dropped again.
        if (entity.getPropertyStorageType() == PropertyStorageType::BLOB && entity.getPropertyEntityId() != storedId) {
            try {
                blobsOf(dataManager).deleteBlobChain(entity.getPropertyEntityId());
            } catch (...) {
                // The first error is the one worth reporting.
            }
        }
        throw;
    }
    if (release) release();
}

#define QAV_PROPERTY_MANAGER_INSTANTIATE(T)                                                     \
    template void PropertyManager::storeProperties<T>(T&);                                      \
    template void PropertyManager::storePropertiesInPropertyEntity<T>(T&, const PropertyMap&);  \
    template void PropertyManager::storePropertiesInBlob<T>(T&, const PropertyMap&);            \
    template void PropertyManager::cleanupExternalProperties<T>(const T&);                      \
    template bool PropertyManager::hasExternalProperty<T>(const T&, const std::string&);        \
    template uint64_t PropertyManager::calculateEntityTotalPropertySize<T>(int64_t);            \
    template PropertyMap PropertyManager::getEntityProperties<T>(int64_t);                      \
    template PropertyMap PropertyManager::getEntityPropertiesOf<T>(const T&);                   \
    template void PropertyManager::addEntityProperties<T>(int64_t, const PropertyMap&);         \
    template void PropertyManager::removeEntityProperty<T>(int64_t, const std::string&);

QAV_PROPERTY_MANAGER_INSTANTIATE(Node)
QAV_PROPERTY_MANAGER_INSTANTIATE(Edge)

#undef QAV_PROPERTY_MANAGER_INSTANTIATE

}  // namespace graph::storage
