/*
 * Finds entity ids by property value through one tree per property key and value type. A write
 * picks the tree from the value's type and stores the root the insertion returns in a live root
 * map. publishCommitted copies those roots into a view, and lookups on a thread with a current
 * snapshot read that view instead. saveState writes the maps to the state store and initialize
 * reads them back. Lookups hold the mutex shared and changes hold it exclusively; savedMutex is
 * taken after it. A rebuild fills trees with addToDetached, then ends in installKeyTrees or
 * discardDetached.
 */
#include "index/property_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/index_write_scope.hpp"
#include "storage/btree/index_key_codec.hpp"
#include "storage/btree/index_tree_manager.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/graph/state/system_state_manager.hpp"

namespace graph::query::indexes {

using storage::state::UpdateMode;

namespace {

bool indexableType(PropertyType t) {
    return t == PropertyType::BOOLEAN || t == PropertyType::INTEGER || t == PropertyType::DOUBLE ||
           t == PropertyType::STRING;
}

// A root of 0 stands for "no tree yet" throughout, so a missing key and an entry that was never
// filled look the same to callers.
int64_t rootIn(const PropertyIndex::RootMap& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

// The integer limits as long double, so that a rounded double is compared with them before the
// cast: casting a value outside the int64_t range is undefined.
constexpr long double kInt64Max = static_cast<long double>(std::numeric_limits<int64_t>::max());
constexpr long double kInt64Min = static_cast<long double>(std::numeric_limits<int64_t>::min());

// A bound of a range turned into a bound of one tree's type. Empty: the
// bound cannot be met in that tree (the range is empty there).
struct Bound {
    // False for NaN, for a type the tree cannot compare with, and for a bound beyond the far end
    // of the tree's type; rangeOfType then returns no ids.
    bool usable = true;
    // Set only by stringBound for a missing upper end; value is then not read.
    bool open = false;
    PropertyValue value;
};

// Rounds a double inwards, so that no integer outside the range is taken in: 2.5 becomes 3 as a
// lower bound and 2 as an upper one. A null bound becomes the end of the int64_t range on its
// side.
Bound intBound(const PropertyValue& b, bool lower) {
    Bound out;
    switch (b.getType()) {
    case PropertyType::NULL_TYPE:
        out.value = PropertyValue(lower ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
        return out;
    case PropertyType::INTEGER:
        out.value = b;
        return out;
    case PropertyType::DOUBLE: {
        const double d = b.get<double>();
        if (std::isnan(d)) return Bound{false, false, {}};
        const long double r = lower ? std::ceil(static_cast<long double>(d)) : std::floor(static_cast<long double>(d));
        if (lower) {
            // No integer reaches a lower bound such as 1e19, so the range is empty; -1e19 lies
            // below every integer and is clamped to the minimum instead. The upper branch mirrors
            // this.
            if (r > kInt64Max) return Bound{false, false, {}};
            out.value = PropertyValue(r < kInt64Min ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(r));
        } else {
            if (r < kInt64Min) return Bound{false, false, {}};
            out.value = PropertyValue(r > kInt64Max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(r));
        }
        return out;
    }
    default:
        return Bound{false, false, {}};
    }
}

// Null becomes an infinity, so stored infinities fall inside a half-open range.
Bound doubleBound(const PropertyValue& b, bool lower) {
    Bound out;
    switch (b.getType()) {
    case PropertyType::NULL_TYPE:
        out.value = PropertyValue(lower ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
        return out;
    case PropertyType::DOUBLE:
        if (std::isnan(b.get<double>())) return Bound{false, false, {}};
        out.value = b;
        return out;
    case PropertyType::INTEGER: {
        // The nearest double on the inner side of the integer, so that no
        // double outside the integer bound is taken in.
        const int64_t i = b.get<int64_t>();
        // Above 2^53 not every integer has a double. As a lower bound 9007199254740993 converts to
        // 9007199254740992, which is too low, so it moves up to 9007199254740994. As an upper
        // bound 9007199254740995 converts to 9007199254740996 and moves down to 9007199254740994.
        // Seeing the difference takes a long double wider than double.
        double d = static_cast<double>(i);
        const long double exact = static_cast<long double>(i);
        if (lower && static_cast<long double>(d) < exact) d = std::nextafter(d, std::numeric_limits<double>::infinity());
        if (!lower && static_cast<long double>(d) > exact) d = std::nextafter(d, -std::numeric_limits<double>::infinity());
        out.value = PropertyValue(d);
        return out;
    }
    default:
        return Bound{false, false, {}};
    }
}

Bound stringBound(const PropertyValue& b, bool lower) {
    Bound out;
    switch (b.getType()) {
    case PropertyType::NULL_TYPE:
        if (lower) {
            out.value = PropertyValue(std::string());
        } else {
            // There is no greatest string to use as an upper end, so the flag makes rangeOfType
            // search from the lower bound onwards with findFrom.
            out.open = true;
        }
        return out;
    case PropertyType::STRING:
        out.value = b;
        return out;
    default:
        return Bound{false, false, {}};
    }
}

bool isNumeric(PropertyType t) { return t == PropertyType::INTEGER || t == PropertyType::DOUBLE; }

} // namespace

// The trees are built from the member dataManager, which is declared before them and so already
// set; the parameter has been moved from by then. The composite tree is not made here but when a
// definition or a stored root needs it.
PropertyIndex::PropertyIndex(std::shared_ptr<storage::DataManager> dataManager_,
                             std::shared_ptr<storage::state::SystemStateManager> stateManager_, uint32_t treeTag,
                             std::string statePrefix_)
    : dataManager(std::move(dataManager_)), stateManager(std::move(stateManager_)),
      stringTree(std::make_shared<IndexTreeManager>(dataManager, treeTag, PropertyType::STRING)),
      intTree(std::make_shared<IndexTreeManager>(dataManager, treeTag, PropertyType::INTEGER)),
      doubleTree(std::make_shared<IndexTreeManager>(dataManager, treeTag, PropertyType::DOUBLE)),
      boolTree(std::make_shared<IndexTreeManager>(dataManager, treeTag, PropertyType::BOOLEAN)),
      statePrefix(std::move(statePrefix_)) {
    initialize();
    // Must follow initialize: the view copies the roots just loaded, and published earlier it
    // would hold none of them.
    publishCommitted();
}

// NaN is refused because it equals nothing and has no place in an ordered tree. The entry methods
// ask this first, so the type switches behind them meet only the four indexed types.
bool PropertyIndex::canIndex(const PropertyValue& value) {
    if (!indexableType(value.getType())) return false;
    return !(value.getType() == PropertyType::DOUBLE && std::isnan(value.get<double>()));
}

// --- State ------------------------------------------------------------------

void PropertyIndex::initialize() {
    // Replaces the live maps but leaves the committed view as it is; snapshot lookups change only
    // with the next publishCommitted.
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    deserializeRootMap();
    deserializeKeyTypeMap();
    deserializeCompositeState();
    indexedKeys.clear();
    indexedKeys.reserve(keyTypes.size());
    for (const auto& [key, type] : keyTypes) indexedKeys.push_back(key);
    // keyTypes has no fixed order, so the list is sorted to come out the same after each load.
    // Keys registered later are appended at the end.
    std::sort(indexedKeys.begin(), indexedKeys.end());
    std::lock_guard savedLock(savedMutex);
    // The maps have just been read from the store, so a saveState with no change in between has
    // nothing to write.
    saved = currentMaps();
}

// Copies all seven maps; the caller holds the mutex so that they belong to one moment.
PropertyIndex::Saved PropertyIndex::currentMaps() const {
    return Saved{stringRoots, intRoots, doubleRoots, boolRoots, compositeRoots, keyTypes, compositeDefs};
}

// Without a saved copy the answer is false, which forces a write. The maps compare by content, so
// the order in which keys were added makes no difference.
bool PropertyIndex::matchesSaved() const {
    return saved && saved->stringRoots == stringRoots && saved->intRoots == intRoots &&
           saved->doubleRoots == doubleRoots && saved->boolRoots == boolRoots &&
           saved->compositeRoots == compositeRoots && saved->keyTypes == keyTypes &&
           saved->compositeDefs == compositeDefs;
}

// Called before the records are touched, so that a write that fails halfway cannot leave a copy
// claiming that the store is up to date. Takes savedMutex itself, so the caller must not hold it.
void PropertyIndex::forgetSaved() const {
    std::lock_guard savedLock(savedMutex);
    saved.reset();
}

void PropertyIndex::deserializeRootMap() {
    stringRoots = stateManager->getMap<int64_t>(statePrefix + ".string_roots");
    intRoots = stateManager->getMap<int64_t>(statePrefix + ".int_roots");
    doubleRoots = stateManager->getMap<int64_t>(statePrefix + ".double_roots");
    boolRoots = stateManager->getMap<int64_t>(statePrefix + ".bool_roots");
}

// Types are stored as integers; only the low byte is taken back as the type code.
void PropertyIndex::deserializeKeyTypeMap() {
    keyTypes.clear();
    for (const auto& [key, code] : stateManager->getMap<int64_t>(statePrefix + ".key_types")) {
        keyTypes[key] = static_cast<PropertyType>(static_cast<uint8_t>(code & 0xFF));
    }
}

void PropertyIndex::deserializeCompositeState() {
    compositeRoots = stateManager->getMap<int64_t>(statePrefix + ".composite_roots");
    compositeDefs.clear();
    for (const auto& [name, text] : stateManager->getMap<std::string>(statePrefix + ".composite_defs")) {
        std::vector<std::string> keys;
        size_t start = 0;
        // Splits the stored list at its commas: "a,b" gives "a" from position 0, then start moves
        // to 2 and "b" runs to the end of the text. An empty text gives no keys.
        while (start < text.size()) {
            const size_t comma = text.find(',', start);
            const size_t end = comma == std::string::npos ? text.size() : comma;
            keys.push_back(text.substr(start, end - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        compositeDefs[name] = std::move(keys);
    }
    // Stored roots are of no use without a tree manager, and the composite methods return early
    // while it is null.
    if (!compositeRoots.empty()) ensureCompositeTree();
}

// Every map is written whole; an empty one removes its record, so that the
// store never names the trees of dropped keys.
void PropertyIndex::serializeRootMap() const {
    forgetSaved();
    stateManager->setMap<int64_t>(statePrefix + ".string_roots", stringRoots, UpdateMode::REPLACE, false);
    stateManager->setMap<int64_t>(statePrefix + ".int_roots", intRoots, UpdateMode::REPLACE, false);
    stateManager->setMap<int64_t>(statePrefix + ".double_roots", doubleRoots, UpdateMode::REPLACE, false);
    stateManager->setMap<int64_t>(statePrefix + ".bool_roots", boolRoots, UpdateMode::REPLACE, false);
}

void PropertyIndex::serializeKeyTypeMap() const {
    forgetSaved();
    std::unordered_map<std::string, int64_t> codes;
    for (const auto& [key, type] : keyTypes) codes[key] = static_cast<int64_t>(type);
    stateManager->setMap<int64_t>(statePrefix + ".key_types", codes, UpdateMode::REPLACE, false);
}

void PropertyIndex::serializeCompositeState() const {
    forgetSaved();
    stateManager->setMap<int64_t>(statePrefix + ".composite_roots", compositeRoots, UpdateMode::REPLACE, false);
    std::unordered_map<std::string, std::string> defs;
    // The name already is the comma-joined key list, so it serves as the stored text too;
    // deserializeCompositeState splits it again.
    for (const auto& [name, keys] : compositeDefs) defs[name] = name;
    stateManager->setMap<std::string>(statePrefix + ".composite_defs", defs, UpdateMode::REPLACE, false);
}

// The shared lock keeps writers out from the comparison to the final copy, so the copy in saved is
// exactly what was written.
void PropertyIndex::saveState() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    {
        // The inner scope releases savedMutex before the serialize calls, each of which locks it
        // again in forgetSaved; held across them, this thread would block itself.
        std::lock_guard savedLock(savedMutex);
        if (matchesSaved()) return;
    }
    serializeRootMap();
    serializeKeyTypeMap();
    serializeCompositeState();
    // Set last, because each serialize call resets it. If one of them throws, saved stays empty
    // and the next saveState writes everything again.
    std::lock_guard savedLock(savedMutex);
    saved = currentMaps();
}

void PropertyIndex::publishCommitted() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    // A new view is built and the pointer swapped, so a published view is never altered. Until
    // this runs, snapshot lookups do not see roots created or replaced since the last call.
    committed = std::make_shared<View>(View{stringRoots, intRoots, doubleRoots, boolRoots, compositeRoots});
}

// --- Keys ---------------------------------------------------------------------

void PropertyIndex::createIndex(const std::string& key) {
    // Only registers the key: its type stays UNKNOWN and no tree exists until the first value
    // arrives. Registering a key twice changes nothing.
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (keyTypes.count(key) != 0) return;
    keyTypes[key] = PropertyType::UNKNOWN;
    indexedKeys.push_back(key);
}

bool PropertyIndex::hasIndexedKey(const std::string& key) const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return keyTypes.count(key) != 0;
}

bool PropertyIndex::isEmpty() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return keyTypes.empty();
}

std::vector<std::string> PropertyIndex::getIndexedKeys() const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    return indexedKeys;
}

PropertyType PropertyIndex::getIndexedKeyType(const std::string& key) const {
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    const auto it = keyTypes.find(key);
    return it == keyTypes.end() ? PropertyType::UNKNOWN : it->second;
}

// Returns a reference, so the null case needs a static object to refer to. No lock is taken: the
// four pointers are set in the constructor and not reassigned.
const std::shared_ptr<IndexTreeManager>& PropertyIndex::getTreeManagerForType(PropertyType type) const {
    static const std::shared_ptr<IndexTreeManager> none;
    switch (type) {
    case PropertyType::BOOLEAN: return boolTree;
    case PropertyType::INTEGER: return intTree;
    case PropertyType::DOUBLE: return doubleTree;
    case PropertyType::STRING: return stringTree;
    default: return none;
    }
}

PropertyIndex::RootMap& PropertyIndex::getRootMapForType(PropertyType type) {
    // The cast is valid because this overload runs on a non-const object; it spares a second copy
    // of the switch.
    return const_cast<RootMap&>(static_cast<const PropertyIndex*>(this)->getRootMapForType(type));
}

const PropertyIndex::RootMap& PropertyIndex::getRootMapForType(PropertyType type) const {
    switch (type) {
    case PropertyType::BOOLEAN: return boolRoots;
    case PropertyType::INTEGER: return intRoots;
    case PropertyType::DOUBLE: return doubleRoots;
    case PropertyType::STRING: return stringRoots;
    // Unlike getTreeManagerForType, which returns null, a type without a tree throws here, as
    // there is no map to refer to.
    default: throw std::invalid_argument("Invalid property type for root map");
    }
}

// The caller holds the mutex, which keeps both the live maps and the committed pointer still. With
// a snapshot, a key whose first tree was made after the last publish yields 0 and so finds
// nothing.
int64_t PropertyIndex::lookupRoot(PropertyType type, const std::string& key) const {
    if (storage::DataManager::currentSnapshot_ != nullptr && committed) {
        switch (type) {
        case PropertyType::BOOLEAN: return rootIn(committed->boolRoots, key);
        case PropertyType::INTEGER: return rootIn(committed->intRoots, key);
        case PropertyType::DOUBLE: return rootIn(committed->doubleRoots, key);
        case PropertyType::STRING: return rootIn(committed->stringRoots, key);
        default: return 0;
        }
    }
    return rootIn(getRootMapForType(type), key);
}

// --- Entries --------------------------------------------------------------------

void PropertyIndex::addProperty(int64_t id, const std::string& key, const PropertyValue& value) {
    if (!canIndex(value)) return;
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const PropertyType t = value.getType();
    auto it = keyTypes.find(key);
    if (it == keyTypes.end()) {
        keyTypes[key] = t;
    } else if (it->second == PropertyType::UNKNOWN) {
        it->second = t;
    }
    RootMap& roots = getRootMapForType(t);
    const auto& tree = getTreeManagerForType(t);
    // A reference into the map, so the assignments below store the root directly. A new key starts
    // at 0 and gets a tree first; insert may return a different root, and losing that would leave
    // lookups on the old one.
    int64_t& root = roots[key];
    if (root == 0) root = tree->initialize();
    root = tree->insert(root, value, id);
}

void PropertyIndex::addPropertiesBatch(const std::vector<Triple>& triples) {
    if (triples.empty()) return;
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    // Grouping by type and key lets each tree be filled in one call. For (1, "age", 5) and (2,
    // "age", "x") the recorded type becomes INTEGER from the first value, yet the second still
    // goes to the string tree.
    std::map<int, std::map<std::string, IndexTreeManager::Pairs>> groups;
    for (const auto& [id, key, value] : triples) {
        if (!canIndex(value)) continue;
        const auto it = keyTypes.find(key);
        // Values of unregistered keys are skipped, so a caller may pass all of an entity's
        // properties.
        if (it == keyTypes.end()) continue;
        if (it->second == PropertyType::UNKNOWN) it->second = value.getType();
        groups[static_cast<int>(value.getType())][key].emplace_back(value, id);
    }
    for (auto& [code, byKey] : groups) {
        const auto type = static_cast<PropertyType>(code);
        RootMap& roots = getRootMapForType(type);
        const auto& tree = getTreeManagerForType(type);
        for (auto& [key, pairs] : byKey) {
            int64_t& root = roots[key];
            if (root == 0) root = tree->initialize();
            // One pair (a single entity's event) takes the cheaper path.
            root = pairs.size() == 1 ? tree->insert(root, pairs[0].first, pairs[0].second)
                                     : tree->insertBatch(root, pairs);
        }
    }
}

// The value must be the one the id was indexed under, since its type picks the tree and the value
// finds the entry. The root stays in the map even if the tree has become empty.
void PropertyIndex::removeProperty(int64_t id, const std::string& key, const PropertyValue& value) {
    if (!canIndex(value)) return;
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (keyTypes.count(key) == 0) return;
    RootMap& roots = getRootMapForType(value.getType());
    const auto it = roots.find(key);
    if (it == roots.end()) return;
    getTreeManagerForType(value.getType())->remove(it->second, value, id);
}

std::vector<int64_t> PropertyIndex::findExactMatch(const std::string& key, const PropertyValue& value) const {
    std::vector<int64_t> ids;
    findExactMatch(key, value, ids);
    return ids;
}

void PropertyIndex::findExactMatch(const std::string& key, const PropertyValue& value,
                                   std::vector<int64_t>& ids) const {
    // Emptied before the first return, so a reused vector never carries ids from an earlier
    // lookup.
    ids.clear();
    if (!canIndex(value)) return;
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    if (keyTypes.count(key) == 0) return;
    // Only the tree of the value's own type is read: integer 5 does not find an entity holding
    // double 5.0, while findRange reads both numeric trees.
    const int64_t root = lookupRoot(value.getType(), key);
    if (root == 0) return;
    getTreeManagerForType(value.getType())->find(root, value, ids);
}

namespace {

// Counts looked up during this thread's current validation round: the
// constraint checks and the capacity check of one write ask for the same
// values, and nothing can change a tree before the round ends.
struct RoundCount {
    // Compared by address only, to keep apart the counts of different indexes on one thread.
    const PropertyIndex* index;
    std::string key;
    PropertyValue value;
    uint64_t count;
};
thread_local uint64_t countsRound = 0;
thread_local std::vector<RoundCount> roundCounts;

RoundCount* findRoundCount(const PropertyIndex* index, const std::string& key, const PropertyValue& value) {
    const uint64_t round = storage::EntityObserverManager::validationRound();
    // Round 0 means that no validation is running; trees may then change between calls, so nothing
    // is reused.
    if (round == 0) return nullptr;
    if (round != countsRound) {
        countsRound = round;
        roundCounts.clear();
    }
    for (RoundCount& c : roundCounts) {
        // The types are compared as well as the values, because equal numbers of different types
        // are counted in different trees. The pointer holds only until roundCounts next changes.
        if (c.index == index && c.key == key && c.value.getType() == value.getType() && c.value == value) return &c;
    }
    return nullptr;
}

}  // namespace

uint64_t PropertyIndex::countIds(const std::string& key, const PropertyValue& value) const {
    if (!canIndex(value)) return 0;
    if (const RoundCount* known = findRoundCount(this, key, value)) return known->count;
    uint64_t count = 0;
    {
        std::shared_lock lock(mutex);
        IndexWriteScope scope;
        // Reads the live root rather than going through lookupRoot, so the count includes
        // unpublished changes even if the thread has a snapshot.
        const int64_t root = rootIn(getRootMapForType(value.getType()), key);
        if (root != 0) count = getTreeManagerForType(value.getType())->countValues(root, value);
    }
    // findRoundCount has already dropped the counts of an earlier round, so this one joins the
    // right list. The limit of 64 keeps the linear search short; further values are counted from
    // the tree each time.
    if (storage::EntityObserverManager::validationRound() != 0 && roundCounts.size() < 64) {
        roundCounts.push_back(RoundCount{this, key, value, count});
    }
    return count;
}

// Expects the caller to hold the mutex. Each tree gets bounds of its own type, so one pair of
// bounds can be usable in one numeric tree and empty in the other.
std::vector<int64_t> PropertyIndex::rangeOfType(PropertyType type, const std::string& key, const PropertyValue& lower,
                                                const PropertyValue& upper) const {
    const int64_t root = lookupRoot(type, key);
    if (root == 0) return {};
    Bound lo, hi;
    if (type == PropertyType::INTEGER) {
        lo = intBound(lower, true);
        hi = intBound(upper, false);
    } else if (type == PropertyType::DOUBLE) {
        lo = doubleBound(lower, true);
        hi = doubleBound(upper, false);
    } else {
        lo = stringBound(lower, true);
        hi = stringBound(upper, false);
    }
    if (!lo.usable || !hi.usable) return {};
    const auto& tree = getTreeManagerForType(type);
    if (hi.open) return tree->findFrom(root, lo.value);
    // Rounding can turn a valid range around: 2.5 to 2.7 becomes 3 to 2 for integers, and no
    // integer lies between. The comparator says whether hi sorts before lo.
    if (tree->getComparator()(hi.value, lo.value)) return {};
    return tree->findRange(root, lo.value, hi.value);
}

std::vector<int64_t> PropertyIndex::findRange(const std::string& key, const PropertyValue& lower,
                                              const PropertyValue& upper) const {
    const PropertyType lt = lower.getType();
    const PropertyType ut = upper.getType();
    const bool lowerNull = lt == PropertyType::NULL_TYPE;
    const bool upperNull = ut == PropertyType::NULL_TYPE;
    // With both ends open nothing tells which type is meant, so no tree is chosen.
    if (lowerNull && upperNull) return {};
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    if (keyTypes.count(key) == 0) return {};
    if ((lowerNull || isNumeric(lt)) && (upperNull || isNumeric(ut))) {
        // For 1 to 2.5 the integer tree is searched from 1 to 2 and the double tree from 1.0 to
        // 2.5. The integer hits come first, so the ids are not in overall value order.
        std::vector<int64_t> out = rangeOfType(PropertyType::INTEGER, key, lower, upper);
        const std::vector<int64_t> doubles = rangeOfType(PropertyType::DOUBLE, key, lower, upper);
        out.insert(out.end(), doubles.begin(), doubles.end());
        return out;
    }
    if ((lowerNull || lt == PropertyType::STRING) && (upperNull || ut == PropertyType::STRING)) {
        return rangeOfType(PropertyType::STRING, key, lower, upper);
    }
    return {};
}

// --- Clearing ---------------------------------------------------------------------

void PropertyIndex::clearKeyTrees(const std::string& key) {
    for (const PropertyType t : {PropertyType::STRING, PropertyType::INTEGER, PropertyType::DOUBLE,
                                 PropertyType::BOOLEAN}) {
        RootMap& roots = getRootMapForType(t);
        const auto it = roots.find(key);
        if (it == roots.end()) continue;
        getTreeManagerForType(t)->clear(it->second);
        roots.erase(it);
    }
}

void PropertyIndex::clearIndexData(const std::string& key) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    const auto it = keyTypes.find(key);
    if (it == keyTypes.end()) return;
    clearKeyTrees(key);
    // The key stays registered, so later values are indexed again and the first of them sets the
    // type anew.
    it->second = PropertyType::UNKNOWN;
}

void PropertyIndex::clearKey(const std::string& key) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    if (keyTypes.count(key) == 0) return;
    clearKeyTrees(key);
    keyTypes.erase(key);
    indexedKeys.erase(std::remove(indexedKeys.begin(), indexedKeys.end(), key), indexedKeys.end());
}

void PropertyIndex::dropKey(const std::string& key) {
    // clearKey locks exclusively and releases before the shared lock below is taken. The records
    // are then written from maps that no longer hold the key, so a reload does not bring it back.
    clearKey(key);
    std::shared_lock lock(mutex);
    IndexWriteScope scope;
    serializeRootMap();
    serializeKeyTypeMap();
}

void PropertyIndex::clear() {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    for (const PropertyType t : {PropertyType::STRING, PropertyType::INTEGER, PropertyType::DOUBLE,
                                 PropertyType::BOOLEAN}) {
        RootMap& roots = getRootMapForType(t);
        for (const auto& [key, root] : roots) getTreeManagerForType(t)->clear(root);
        roots.clear();
    }
    keyTypes.clear();
    indexedKeys.clear();
}

void PropertyIndex::drop() {
    clear();
    // The copy would describe records that are about to be removed, and a later saveState could
    // wrongly find nothing to write.
    forgetSaved();
    for (const char* suffix : {".string_roots", ".int_roots", ".double_roots", ".bool_roots", ".key_types"}) {
        stateManager->remove(statePrefix + suffix);
    }
}

// --- Rebuilds -------------------------------------------------------------------------

void PropertyIndex::addToDetached(DetachedRoots& roots, const std::vector<std::pair<int64_t, PropertyValue>>& pairs) {
    std::map<int, IndexTreeManager::Pairs> groups;
    for (const auto& [id, value] : pairs) {
        if (canIndex(value)) groups[static_cast<int>(value.getType())].emplace_back(value, id);
    }
    if (groups.empty()) return;
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    for (auto& [code, group] : groups) {
        const auto& tree = getTreeManagerForType(static_cast<PropertyType>(code));
        int64_t& root = roots[code];
        if (root == 0) root = tree->initialize();
        root = tree->insertBatch(root, group);
    }
}

void PropertyIndex::installKeyTrees(const std::string& key, const DetachedRoots& roots) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    // The old trees go first, under the same exclusive lock that installs the new ones, so no
    // lookup finds the key half replaced.
    clearKeyTrees(key);
    PropertyType first = PropertyType::UNKNOWN;
    for (const auto& [code, root] : roots) {
        if (root == 0) continue;
        const auto type = static_cast<PropertyType>(code);
        getRootMapForType(type)[key] = root;
        // DetachedRoots has no fixed order, so the lowest type code is chosen to make the recorded
        // type independent of it. With no trees at all the type stays UNKNOWN.
        if (first == PropertyType::UNKNOWN || static_cast<int>(type) < static_cast<int>(first)) first = type;
    }
    auto it = keyTypes.find(key);
    if (it == keyTypes.end()) {
        keyTypes[key] = first;
        indexedKeys.push_back(key);
    } else {
        it->second = first;
    }
}

// For a rebuild that is given up. The caller's map still names the deleted trees afterwards and
// must not be installed.
void PropertyIndex::discardDetached(const DetachedRoots& roots) {
    std::unique_lock lock(mutex);
    IndexWriteScope scope;
    for (const auto& [code, root] : roots) {
        if (root != 0) getTreeManagerForType(static_cast<PropertyType>(code))->clear(root);
    }
}

} // namespace graph::query::indexes
