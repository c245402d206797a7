/*
 * Checks graph entities against uniqueness, non-null, type and composite-key rules and throws
 * std::runtime_error, with the constraint's name in the text, when one is broken. The uniqueness
 * rules hand their key values and the entity's own id to ConstraintScope, which answers from the
 * property indexes when they can serve every key and otherwise reads the stored entities. Both
 * routes return the id of a conflicting entity, or 0 for none. Separately, valueIdentity encodes a
 * value as bytes, so that key values can be matched as plain strings, without a lookup in the
 * store.
 */
#include "index/constraint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "index/entity_type_index_manager.hpp"
#include "index/index_manager.hpp"
#include "index/property_index.hpp"
#include "storage/file/id_allocator.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::storage::constraints {

namespace {

// Records read at once by a scan of the stored entities.
constexpr int64_t kScanBatch = 4096;

// The least significant byte goes first whatever the machine's byte order: 0x0102 becomes 02 01
// and six zero bytes. The fixed width lets fields follow each other without a separator.
void appendFixed(std::string& out, uint64_t bits) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
}

// The length in front keeps neighbouring texts apart: without it "ab","c" and "a","bc" would both
// encode as "abc".
void appendText(std::string& out, const std::string& text) {
    appendFixed(out, text.size());
    out += text;
}

// Token 0 selects nodes without a label: an empty label list matches, and so does one holding only
// zeros, while a single non-zero id rules the node out.
bool nodeCarries(const Node& node, int64_t token) {
    if (token != 0) return node.hasLabelId(token);
    for (int64_t id : node.getLabelIds()) {
        if (id != 0) return false;
    }
    return true;
}

// Keys and values are parallel, so values needs at least as many entries as keys. A key the entity
// lacks is a mismatch, even when the wanted value is null.
bool equalAt(const PropertyMap& properties, const std::vector<std::string>& keys,
             const std::vector<PropertyValue>& values) {
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto it = properties.find(keys[i]);
        if (it == properties.end() || !(it->second == values[i])) return false;
    }
    return true;
}

// Folds a missing property and a stored null into one nullptr result. The pointer leads into the
// caller's map and is good only while that entry lives.
const PropertyValue* present(const PropertyMap& properties, const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() || it->second.isNull() ? nullptr : &it->second;
}

std::string violation(const std::string& name) { return "Constraint violation: '" + name + "' - "; }

// Id 0 means that the duplicate has no stored id to report, so the text speaks of the batch
// instead.
std::string otherText(int64_t otherId) {
    return otherId != 0 ? " (existing entity id: " + std::to_string(otherId) + ")"
                        : " (another entity of the same batch holds it)";
}

}  // namespace

// Appends a type tag and then the payload, recursing into lists and maps. The tag keeps integer 1
// and double 1.0 apart although their payloads are both eight bytes. A type without a case adds
// its tag alone. On false, out already holds part of the encoding, so the caller must not use it
// as a key.
bool valueIdentity(const PropertyValue& value, std::string& out) {
    out.push_back(static_cast<char>(value.getType()));
    switch (value.getType()) {
        case PropertyType::BOOLEAN: out.push_back(value.get<bool>() ? 1 : 0); return true;
        case PropertyType::INTEGER: appendFixed(out, static_cast<uint64_t>(value.get<int64_t>())); return true;
        case PropertyType::DOUBLE: {
            double d = value.get<double>();
            // Two NaNs can share the same bits, so encoding them would make values look equal that
            // do not compare equal. One NaN deep inside a list or map fails the whole value.
            if (std::isnan(d)) return false;
            if (d == 0) d = 0.0;  // -0.0 equals 0.0
            uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            appendFixed(out, bits);
            return true;
        }
        case PropertyType::STRING: appendText(out, value.get<std::string>()); return true;
        case PropertyType::LIST: {
            const auto& list = value.get<PropertyValue::List>();
            // The count marks where a nested list ends: without it [[1],2] and [[1,2]] would give
            // the same bytes.
            appendFixed(out, list.size());
            for (const PropertyValue& item : list) {
                if (!valueIdentity(item, out)) return false;
            }
            return true;
        }
        case PropertyType::MAP: {
            // The map iterates in key order, so equal maps give equal bytes.
            const auto& map = value.get<PropertyValue::Map>();
            appendFixed(out, map.size());
            for (const auto& [key, item] : map) {
                appendText(out, key);
                if (!valueIdentity(item, out)) return false;
            }
            return true;
        }
        case PropertyType::DATE:
            appendFixed(out, static_cast<uint64_t>(static_cast<int64_t>(value.get<TemporalDate>().getDays())));
            return true;
        case PropertyType::DATETIME:
            appendFixed(out, static_cast<uint64_t>(value.get<TemporalDateTime>().getMillis()));
            return true;
        case PropertyType::DURATION: {
            const auto& d = value.get<TemporalDuration>();
            // The three parts are encoded separately and not converted into each other, so one
            // month and thirty days stay different values.
            appendFixed(out, static_cast<uint64_t>(d.getMonths()));
            appendFixed(out, static_cast<uint64_t>(d.getDays()));
            appendFixed(out, static_cast<uint64_t>(d.getNanos()));
            return true;
        }
        default: return true;
    }
}

// --- ConstraintScope -------------------------------------------------------------

ConstraintScope::ConstraintScope(std::shared_ptr<query::indexes::IndexManager> indexManager_,
                                 std::shared_ptr<DataManager> dataManager_, bool edges_, std::string label_,
                                 int64_t token_)
    : indexManager(std::move(indexManager_)),
      dataManager(std::move(dataManager_)),
      edges(edges_),
      label(std::move(label_)),
      token(token_) {}

// Reads the current record instead of trusting the id: the record must bear that id, be active and
// belong to the scope. An edge has one type to compare, while a node may carry several labels.
bool ConstraintScope::covers(int64_t id) const {
    if (edges) {
        const Edge edge = dataManager->getEdge(id);
        return edge.getId() == id && edge.isActive() && edge.getTypeId() == token;
    }
    const Node node = dataManager->getNode(id);
    return node.getId() == id && node.isActive() && nodeCarries(node, token);
}

// Returns a live entity of this scope, other than exceptId, that holds all the key values, or 0.
// Values pair with keys by position. The indexed route intersects one id list per key and then
// checks the survivors against their stored records.
int64_t ConstraintScope::findOther(const std::vector<std::string>& keys, const std::vector<PropertyValue>& values,
                                   int64_t exceptId) const {
    std::string unused;
    for (const PropertyValue& value : values) {
        if (!valueIdentity(value, unused)) return 0;  // NaN equals nothing
    }
    const std::string kind = edges ? "edge" : "node";
    for (size_t i = 0; i < keys.size(); ++i) {
        // One key the index cannot serve sends the whole check to the scan, because an
        // intersection that left it out would also accept entities that differ in that key.
        if (!query::indexes::IndexManager::canAnswerPropertyLookup(values[i]) ||
            !indexManager->hasPropertyIndex(kind, keys[i])) {
            return scan(keys, values, exceptId);
        }
    }
    // Rarest value first, read from the entries' counts: a key value no
    // entity holds ends the check before any id list is read, and the
    // intersection never starts from a value thousands of entities share.
    const auto index =
        (edges ? indexManager->getEdgeIndexManager() : indexManager->getNodeIndexManager())->getPropertyIndex();
    // Each pair is (count, key position), so sorting puts the smallest count first: counts 500 and
    // 2 for keys 0 and 1 become (2,1), (500,0), and key 1 is read first.
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t count = index->countIds(keys[i], values[i]);
        if (count == 0) return 0;
        order.emplace_back(count, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<int64_t> candidates;
    for (size_t n = 0; n < order.size(); ++n) {
        const size_t i = order[n].second;
        std::vector<int64_t> ids = edges ? indexManager->findEdgeIdsByProperty(keys[i], values[i])
                                         : indexManager->findNodeIdsByProperty(keys[i], values[i]);
        // std::set_intersection requires both inputs sorted. Its output is sorted too, so
        // candidates needs no further sort in later rounds.
        std::sort(ids.begin(), ids.end());
        if (n == 0) {
            candidates = std::move(ids);
        } else {
            std::vector<int64_t> both;
            std::set_intersection(candidates.begin(), candidates.end(), ids.begin(), ids.end(),
                                  std::back_inserter(both));
            candidates = std::move(both);
        }
        // Candidates can only shrink: {3,7,9} met with {2,7,12} leaves {7}. Once the set is empty,
        // the remaining and longer lists need not be read.
        if (candidates.empty()) return 0;
    }
    // The index spans every label and may still list what a rollback or a
    // delete took away: only live entities of this label count.
    for (int64_t id : candidates) {
        // An entity already stored is listed under its own value, so without the exceptId test it
        // would conflict with itself. Testing that first also saves loading its record.
        if (id != exceptId && covers(id)) return id;
    }
    return 0;
}

// Compares stored properties directly. With a real label and a label index it visits only the ids
// listed there; otherwise, and for token 0, it walks the whole id range.
int64_t ConstraintScope::scan(const std::vector<std::string>& keys, const std::vector<PropertyValue>& values,
                              int64_t exceptId) const {
    const std::string kind = edges ? "edge" : "node";
    if (token != 0 && indexManager->hasLabelIndex(kind)) {
        std::vector<int64_t> ids = edges ? indexManager->findEdgeIdsByType(label) : indexManager->findNodeIdsByLabel(label);
        // Ascending order makes the lowest matching id the one that is reported.
        std::sort(ids.begin(), ids.end());
        for (int64_t id : ids) {
            if (id == exceptId || !covers(id)) continue;
            const PropertyMap props = edges ? dataManager->getEdgeProperties(id) : dataManager->getNodeProperties(id);
            if (equalAt(props, keys, values)) return id;
        }
        return 0;
    }
    // Ids are walked from 1 up to this maximum, read once before the loop; a maximum of 0 means no
    // batch is read.
    const int64_t max = dataManager->getIdAllocator(edges ? EntityType::Edge : EntityType::Node)->getCurrentMaxId();
    for (int64_t start = 1; start <= max; start += kScanBatch) {
        // Both ends are inclusive: a maximum of 5000 gives the batches 1 to 4096 and 4097 to 5000.
        const int64_t end = std::min(max, start + kScanBatch - 1);
        if (edges) {
            for (const Edge& edge : dataManager->getEdgesInRange(start, end, kScanBatch)) {
                // The record is already in hand, so its state and type are tested here rather than
                // through covers(), which would load it a second time. Properties are fetched only
                // for edges that pass.
                if (edge.getId() == exceptId || !edge.isActive() || edge.getTypeId() != token) continue;
                if (equalAt(dataManager->getEdgeProperties(edge.getId()), keys, values)) return edge.getId();
            }
        } else {
            for (const Node& node : dataManager->getNodesInRange(start, end, kScanBatch)) {
                if (node.getId() == exceptId || !node.isActive() || !nodeCarries(node, token)) continue;
                if (equalAt(dataManager->getNodeProperties(node.getId()), keys, values)) return node.getId();
            }
        }
    }
    return 0;
}

// --- UniqueConstraint ----------------------------------------------------------------

UniqueConstraint::UniqueConstraint(std::string name_, std::string label_, std::string property_,
                                   std::string entityType_, std::shared_ptr<query::indexes::IndexManager> indexManager_,
                                   ConstraintScope scope_)
    : name(std::move(name_)),
      label(std::move(label_)),
      property(std::move(property_)),
      entityType(std::move(entityType_)),
      indexManager(std::move(indexManager_)),
      scope(std::move(scope_)) {}

// An entity without the property, or with null in it, passes: any number of entities may lack the
// value.
void UniqueConstraint::validateInsert(int64_t entityId, const PropertyMap& properties) {
    if (const PropertyValue* value = present(properties, property)) checkUniqueness(entityId, *value);
}

// Only a new or altered value is looked up. Going from 5 to 5 or from 5 to null returns early;
// going from null to 5, or from 5 to 6, is checked.
void UniqueConstraint::validateUpdate(int64_t entityId, const PropertyMap& oldProperties,
                                      const PropertyMap& newProperties) {
    const PropertyValue* value = present(newProperties, property);
    if (!value) return;
    const auto old = oldProperties.find(property);
    if (old != oldProperties.end() && old->second == *value) return;
    checkUniqueness(entityId, *value);
}

void UniqueConstraint::checkUniqueness(int64_t entityId, const PropertyValue& value) const {
    // Passing entityId as the exception keeps the entity's own stored value from counting as a
    // duplicate.
    const int64_t other = scope.findOther({property}, {value}, entityId);
    if (other != 0) throw std::runtime_error(duplicateMessage(other, {{property, value}}));
}

// False means the entity has no value that could collide: the property is absent, null or contains
// NaN. The bytes are appended to out, which is not cleared here.
bool UniqueConstraint::identity(const PropertyMap& properties, std::string& out) const {
    const PropertyValue* value = present(properties, property);
    return value && valueIdentity(*value, out);
}

// The map must contain the property, since at() throws std::out_of_range otherwise;
// checkUniqueness builds a one-entry map for this purpose.
std::string UniqueConstraint::duplicateMessage(int64_t otherId, const PropertyMap& properties) const {
    return violation(name) + "duplicate value '" + properties.at(property).toString() + "' for property '" + property +
           "'" + otherText(otherId);
}

// --- NotNullConstraint ---------------------------------------------------------------

NotNullConstraint::NotNullConstraint(std::string name_, std::string label_, std::string property_)
    : name(std::move(name_)), label(std::move(label_)), property(std::move(property_)) {}

// Needs nothing but the entity's own properties, so no index or stored record is read. A missing
// property and an explicit null fail alike.
void NotNullConstraint::validateOwn(const PropertyMap& properties) const {
    if (!present(properties, property)) {
        throw std::runtime_error(violation(name) + "property '" + property + "' must not be null");
    }
}

// --- TypeConstraint ------------------------------------------------------------------

TypeConstraint::TypeConstraint(std::string name_, std::string label_, std::string property_, PropertyType requiredType_)
    : name(std::move(name_)), label(std::move(label_)), property(std::move(property_)), requiredType(requiredType_) {}

// Null and missing values pass, so this rule alone does not make a property mandatory. The type
// must match exactly: integer 3 is refused where DOUBLE is required, and the message then asks for
// FLOAT.
void TypeConstraint::checkType(const PropertyMap& properties) const {
    const PropertyValue* value = present(properties, property);
    if (!value || value->getType() == requiredType) return;
    throw std::runtime_error(violation(name) + "property '" + property + "' must be " +
                             propertyTypeToString(requiredType) + ", got " + value->typeName());
}

// DOUBLE is written as FLOAT, which propertyTypeFromString reads back as DOUBLE, so the six named
// types survive a round trip. Changing a word here needs the same change there.
std::string TypeConstraint::propertyTypeToString(PropertyType type) {
    switch (type) {
        case PropertyType::BOOLEAN: return "BOOLEAN";
        case PropertyType::INTEGER: return "INTEGER";
        case PropertyType::DOUBLE: return "FLOAT";
        case PropertyType::STRING: return "STRING";
        case PropertyType::LIST: return "LIST";
        case PropertyType::MAP: return "MAP";
        default: return "UNKNOWN";
    }
}

// Accepts any letter case. A word it does not know, "DATE" included, gives UNKNOWN instead of an
// exception, so callers have to test for that result.
PropertyType TypeConstraint::propertyTypeFromString(const std::string& word) {
    std::string upper = word;
    // std::toupper is undefined for negative values other than EOF, which a plain char above 127
    // can become; hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "BOOLEAN") return PropertyType::BOOLEAN;
    if (upper == "INTEGER") return PropertyType::INTEGER;
    if (upper == "FLOAT" || upper == "DOUBLE") return PropertyType::DOUBLE;
    if (upper == "STRING") return PropertyType::STRING;
    if (upper == "LIST") return PropertyType::LIST;
    if (upper == "MAP") return PropertyType::MAP;
    return PropertyType::UNKNOWN;
}

// --- NodeKeyConstraint -----------------------------------------------------------------

NodeKeyConstraint::NodeKeyConstraint(std::string name_, std::string label_, std::vector<std::string> properties_,
                                     std::shared_ptr<query::indexes::IndexManager> indexManager_,
                                     ConstraintScope scope_)
    : name(std::move(name_)),
      label(std::move(label_)),
      properties(std::move(properties_)),
      indexManager(std::move(indexManager_)),
      scope(std::move(scope_)) {}

// The null check comes first, so the uniqueness lookup sees a complete key and an incomplete one
// is refused without reading the store.
void NodeKeyConstraint::validateInsert(int64_t entityId, const PropertyMap& props) {
    checkNotNull(props);
    checkCompositeUniqueness(entityId, props);
}

// Nulls are checked even if the key did not change; the uniqueness lookup runs only when one of
// its values did.
void NodeKeyConstraint::validateUpdate(int64_t entityId, const PropertyMap& oldProperties,
                                       const PropertyMap& newProperties) {
    checkNotNull(newProperties);
    validateUpdateValues(entityId, oldProperties, newProperties);
}

void NodeKeyConstraint::validateUpdateValues(int64_t entityId, const PropertyMap& oldProperties,
                                             const PropertyMap& newProperties) {
    // Compared by value: 1, '1' and 1.0 are three different keys. A key not
    // complete yet has nothing to compare.
    bool changed = false;
    for (const std::string& key : properties) {
        const auto now = newProperties.find(key);
        // Leaves even if an earlier key has already set changed, because a partial key is not
        // compared with others.
        if (now == newProperties.end()) return;
        const auto old = oldProperties.find(key);
        if (old == oldProperties.end() || !(old->second == now->second)) changed = true;
    }
    if (changed) checkCompositeUniqueness(entityId, newProperties);
}

// Stops at the first absent or null property in the constraint's own order, so the message names
// just that one.
void NodeKeyConstraint::checkNotNull(const PropertyMap& props) const {
    for (const std::string& key : properties) {
        if (!present(props, key)) {
            throw std::runtime_error(violation(name) + "NODE KEY property '" + key + "' must not be null");
        }
    }
}

// Values are collected in the order of properties, because findOther matches keys[i] with
// values[i].
void NodeKeyConstraint::checkCompositeUniqueness(int64_t entityId, const PropertyMap& props) const {
    std::vector<PropertyValue> values;
    for (const std::string& key : properties) {
        const auto it = props.find(key);
        if (it == props.end()) return;
        values.push_back(it->second);
    }
    const int64_t other = scope.findOther(properties, values, entityId);
    if (other != 0) throw std::runtime_error(duplicateMessage(other, props));
}

// Joins the encodings in the constraint's property order. Each carries its own lengths, so the
// pairs ("a","bc") and ("ab","c") stay distinct. After false, out may hold the first keys' bytes
// and must be discarded.
bool NodeKeyConstraint::identity(const PropertyMap& props, std::string& out) const {
    for (const std::string& key : properties) {
        const PropertyValue* value = present(props, key);
        if (!value || !valueIdentity(*value, out)) return false;
    }
    return true;
}

// Builds both lists in the same order, giving for example "(a, b) = ('x', 'y')". A property
// missing from the map prints as '' here, where UniqueConstraint's message would throw.
std::string NodeKeyConstraint::duplicateMessage(int64_t otherId, const PropertyMap& props) const {
    std::string keys;
    std::string values;
    for (size_t i = 0; i < properties.size(); ++i) {
        if (i != 0) {
            keys += ", ";
            values += ", ";
        }
        keys += properties[i];
        const auto it = props.find(properties[i]);
        values += "'" + (it == props.end() ? std::string() : it->second.toString()) + "'";
    }
    return violation(name) + "duplicate NODE KEY (" + keys + ") = (" + values + ")" + otherText(otherId);
}

}  // namespace graph::storage::constraints
