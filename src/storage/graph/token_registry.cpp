#include "storage/graph/token_registry.hpp"

#include <algorithm>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/blob.hpp"
#include "core/index.hpp"
#include "core/property_value.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "util/logger.hpp"

namespace graph::storage {

namespace {

// Name chains are owned by nobody: entity id 0, entity kind 0.
constexpr int64_t kNameOwnerId = 0;
constexpr uint32_t kNameOwnerType = 0;

// Tokens are shared by every transaction and never part of one: the
// registry reads the latest pages and chains, pending ones included, even on
// a thread whose read-only transaction looks at an older committed snapshot.
// Without this a tree insert could start from a stale leaf and overwrite a
// newer pending one.
class LatestView {
public:
    LatestView() : saved_(DataManager::currentSnapshot_) { DataManager::currentSnapshot_ = nullptr; }
    ~LatestView() { DataManager::currentSnapshot_ = saved_; }
    LatestView(const LatestView&) = delete;
    LatestView& operator=(const LatestView&) = delete;

private:
    const CommittedSnapshot* saved_;
};

bool isNameChainHead(const Blob& blob) {
    return blob.getId() > 0 && blob.isActive() && blob.getEntityId() == kNameOwnerId &&
           blob.getEntityType() == kNameOwnerType && blob.getChainPosition() == 0 && blob.getPrevBlobId() == 0;
}

}  // namespace

TokenRegistry::TokenRegistry(const std::shared_ptr<DataManager>& dataManager,
                             std::shared_ptr<state::SystemStateManager> systemStateManager, uint64_t cacheCapacity)
    : dataManager_(dataManager ? *dataManager
                               : throw std::invalid_argument("The token registry needs a data manager.")),
      systemStateManager_(std::move(systemStateManager)),
      nameCache_(cacheCapacity),
      tokenCache_(cacheCapacity) {
    if (!systemStateManager_) throw std::invalid_argument("The token registry needs a system-state store.");
    if (!dataManager_.getBlobManager()) {
        throw std::logic_error("The token registry needs an initialized data manager.");
    }
    nameTree_ = std::make_shared<query::indexes::IndexTreeManager>(dataManager, TREE_TAG, PropertyType::STRING);
    initialize();
}

TokenRegistry::~TokenRegistry() = default;

bool TokenRegistry::isNameTreeRoot(int64_t pageId) const {
    if (pageId <= 0) return false;
    const Index page = dataManager_.getIndex(pageId);
    return page.getId() == pageId && page.isActive() && page.getTreeTag() == TREE_TAG && page.getParentId() == 0 &&
           (page.getLevel() == 0) == (page.getNodeType() == Index::NodeType::LEAF);
}

std::atomic<uint64_t> TokenRegistry::generation_{0};

void TokenRegistry::initialize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Moved on the way out, whichever way initialize leaves.
    struct Moved {
        ~Moved() { generation_.fetch_add(1, std::memory_order_acq_rel); }
    } moved;
    LatestView latest;
    const int64_t stored = systemStateManager_->get<int64_t>(ROOT_KEY, ROOT_FIELD, 0);
    if (isNameTreeRoot(stored)) {
        rootId_ = stored;
        return;
    }
    // No usable root. A new database has no record and no names; anything
    // else is damage, and a fresh empty tree would hand second tokens to
    // names that already have one, so the tree is rebuilt from the chains.
    if (stored != 0 || !systemStateManager_->getAll(ROOT_KEY).empty()) {
        log::Log::warn("The token registry's root record names no usable index page ({}); rebuilding the name index "
                       "from the stored names.",
                       stored);
    }
    rootId_ = rebuildFromChains();
    saveState();
}

int64_t TokenRegistry::rebuildFromChains() {
    int64_t root = nameTree_->initialize();

    // The id ranges the stored blob segments use, then whatever lies above
    // them (chains still pending after a rollback). Walking 1..maxId in
    // windows instead would take forever on a file whose max id is damaged.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t covered = 0;
    for (const SegmentHeader& header :
         dataManager_.getSegmentTracker()->getSegmentsByType(static_cast<uint32_t>(EntityType::Blob))) {
        if (header.usedSlots == 0 || header.startId < 1) continue;
        const int64_t last = header.startId + static_cast<int64_t>(header.usedSlots) - 1;
        if (last < header.startId) continue;  // overflowed on a damaged header
        ranges.emplace_back(header.startId, last);
        covered = std::max(covered, last);
    }
    const auto& allocator = dataManager_.getIdAllocator(EntityType::Blob);
    const int64_t maxId = allocator ? allocator->getCurrentMaxId() : 0;
    if (maxId > covered) ranges.emplace_back(covered + 1, maxId);

    std::vector<int64_t> heads;
    for (const auto& [first, last] : ranges) {
        // Far wide ranges read only what is pending there, so the limit
        // bounds nothing that could be large.
        for (const Blob& blob :
             dataManager_.getEntitiesInRange<Blob>(first, last, static_cast<uint64_t>(last - first) + 1)) {
            if (isNameChainHead(blob)) heads.push_back(blob.getId());
        }
    }
    // Oldest first: should two chains hold one name, the first one keeps it.
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());

    BlobManager& blobs = *dataManager_.getBlobManager();
    for (const int64_t head : heads) {
        std::string name;
        try {
            name = blobs.readBlobChain(head);
        } catch (const std::exception& e) {
            log::Log::warn("Skipping unreadable name chain at blob {}: {}", head, e.what());
            continue;
        }
        if (name.empty()) continue;
        const PropertyValue key(name);
        if (!nameTree_->find(root, key).empty()) continue;
        root = nameTree_->insert(root, key, head);
    }
    return root;
}

void TokenRegistry::saveState() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    systemStateManager_->set<int64_t>(ROOT_KEY, ROOT_FIELD, rootId_, false);
}

void TokenRegistry::reload() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nameCache_.clear();
    tokenCache_.clear();
    {
        std::unique_lock resolvedLock(resolvedMutex_);
        resolved_.clear();
    }
    initialize();
}

int64_t TokenRegistry::getRootId() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return rootId_;
}

int64_t TokenRegistry::findInTree(const std::string& name) const {
    const std::vector<int64_t> tokens = nameTree_->find(rootId_, PropertyValue(name));
    return tokens.empty() ? 0 : tokens.front();
}

int64_t TokenRegistry::getOrCreateTokenId(const std::string& name) {
    if (name.empty()) return 0;
    {
        std::shared_lock resolvedLock(resolvedMutex_);
        if (const auto it = resolved_.find(name); it != resolved_.end()) return it->second;
    }
    // Held throughout, so a name is created once however many threads ask.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const auto cached = nameCache_.get(name); cached && *cached != 0) return *cached;

    LatestView latest;
    if (const int64_t found = findInTree(name); found != 0) {
        addToCache(name, found);
        return found;
    }

    BlobManager& blobs = *dataManager_.getBlobManager();
    const std::vector<Blob> chain = blobs.createBlobChain(kNameOwnerId, kNameOwnerType, name);
    if (chain.empty() || chain.front().getId() <= 0) {
        throw std::logic_error("Storing a name chain gave no head blob.");
    }
    const int64_t token = chain.front().getId();

    int64_t root = 0;
    try {
        root = nameTree_->insert(rootId_, PropertyValue(name), token);
    } catch (...) {
        // A chain the tree does not know would come back as a second token
        // for the name if the tree were ever rebuilt.
        try {
            blobs.deleteBlobChain(token);
        } catch (const std::exception& e) {
            log::Log::warn("Cannot remove the name chain at blob {} after a failed insert: {}", token, e.what());
        }
        throw;
    }
    if (root != rootId_) {
        rootId_ = root;
        saveState();
    }
    addToCache(name, token);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return token;
}

int64_t TokenRegistry::resolveTokenId(const std::string& name) {
    if (name.empty()) return 0;
    {
        std::shared_lock resolvedLock(resolvedMutex_);
        if (const auto it = resolved_.find(name); it != resolved_.end()) return it->second;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const auto cached = nameCache_.get(name); cached && *cached != 0) return *cached;
    LatestView latest;
    const int64_t found = findInTree(name);
    if (found != 0) addToCache(name, found);
    return found;
}

std::string TokenRegistry::resolveTokenName(int64_t tokenId) {
    if (tokenId <= 0) return {};
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (auto cached = tokenCache_.get(tokenId); cached && !cached->empty()) return std::move(*cached);
    }
    // Outside the mutex: the chain of an existing token is never rewritten.
    std::string name;
    try {
        LatestView latest;
        // Only a name chain's head is a token; any other blob (a property
        // chain, a chain's middle) names nothing.
        if (!isNameChainHead(dataManager_.getBlob(tokenId))) return {};
        name = dataManager_.getBlobManager()->readBlobChain(tokenId);
    } catch (const std::exception&) {
        return {};
    }
    if (!name.empty()) addToCache(name, tokenId);
    return name;
}

void TokenRegistry::addToCache(const std::string& name, int64_t tokenId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nameCache_.put(name, tokenId);
    tokenCache_.put(tokenId, name);
    std::unique_lock resolvedLock(resolvedMutex_);
    if (resolved_.size() < kResolvedNames || resolved_.count(name) != 0) resolved_.insert_or_assign(name, tokenId);
}

}  // namespace graph::storage
