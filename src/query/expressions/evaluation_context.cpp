/*
 * Answers what a name, a parameter or variable.key means for one row, and converts values to
 * booleans, numbers and text. Lookups ask the local scope first and the record second, so a loop
 * variable shadows a row binding of the same name. The pointer-returning finders do the searching,
 * and the resolvers copy what they find or build a reference. The local scope changes through
 * const methods, which lets ScopedVariable save, replace and restore a binding on a const context.
 * The conversions are static and use no state of the context.
 */
#include "query/expressions/evaluation_context.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "query/execution/record.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression_exceptions.hpp"

namespace graph::query::expressions {

using execution::Record;

// The data manager and the parameters stay null here, so resolveParameter comes back empty for
// whatever name it is asked.
EvaluationContext::EvaluationContext(const execution::Record& record) : record_(record) {}

EvaluationContext::EvaluationContext(const execution::Record& record, storage::DataManager* dataManager)
    : record_(record), dataManager_(dataManager) {}

// Keeps the address of the caller's map and not a copy, so the argument must not be a temporary.
EvaluationContext::EvaluationContext(const execution::Record& record, const ParameterMap& parameters)
    : record_(record), parameters_(&parameters) {}

EvaluationContext::EvaluationContext(const execution::Record& record, storage::DataManager* dataManager,
                                     const ParameterMap& parameters)
    : record_(record), dataManager_(dataManager), parameters_(&parameters) {}

std::optional<PropertyValue> EvaluationContext::resolveVariable(const std::string& name) const {
    if (const PropertyValue* local = findVariable(name)) return *local;
    // Node, then edge, then plain value: findRowProperty asks in the same order, so v and v.key
    // agree on which binding of the row the name means.
    if (Record::SharedNode node = record_.shareNode(name)) return PropertyValue(EntityReference(std::move(node)));
    if (Record::SharedEdge edge = record_.shareEdge(name)) return PropertyValue(EntityReference(std::move(edge)));
    if (const PropertyValue* value = record_.findValue(name)) return *value;
    return std::nullopt;
}

// A parameter supplied as null comes back as an optional that holds a null value, while an absent
// one comes back empty. Callers must test the optional and not the value to tell them apart.
std::optional<PropertyValue> EvaluationContext::resolveParameter(const std::string& name) const {
    if (!parameters_) return std::nullopt;
    auto it = parameters_->find(name);
    if (it == parameters_->end()) return std::nullopt;
    return it->second;
}

namespace {

// Null stands both for a value that is not a map and for a map without the key. The pointer aims
// into the map inside value and is good only as long as that map is unchanged.
const PropertyValue* entryOf(const PropertyValue& value, const std::string& key) {
    if (!value.holds<PropertyValue::Map>()) return nullptr;
    const auto& map = value.get<PropertyValue::Map>();
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

const PropertyValue* propertyOf(const PropertyMap& properties, const std::string& key) {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

}  // namespace

// Tries the lookup without loading first. Only on a miss does it look for an entity held as a
// value, whose properties have to be fetched.
std::optional<PropertyValue> EvaluationContext::resolveProperty(const std::string& variable,
                                                                const std::string& key) const {
    if (const PropertyValue* value = findProperty(variable, key)) return *value;
    // A node or relationship held as a value (a loop variable over a list
    // of them) is read as it is now.
    const PropertyValue* held = findVariable(variable);
    // A plain row value is considered only when no loop variable, node or edge has the name. If n
    // is a row node without the key, the answer is empty even when a value named n exists too.
    if (!held && !record_.findNode(variable) && !record_.findEdge(variable)) held = record_.findValue(variable);
    if (held && held->isEntity()) {
        const PropertyMap properties = currentProperties(held->get<EntityReference>(), dataManager_);
        // The properties live in a local map, so the hit is copied into the result before the map
        // is destroyed. This is why findProperty, which returns a pointer, cannot serve this case.
        if (const PropertyValue* value = propertyOf(properties, key)) return *value;
    }
    return std::nullopt;
}

const PropertyValue* EvaluationContext::findProperty(const std::string& variable, const std::string& key) const {
    // A loop variable hides the row's binding of the same name, for v.key
    // as for a bare v.
    if (const PropertyValue* local = findVariable(variable)) return entryOf(*local, key);
    return findRowProperty(record_, variable, key);
}

// Needs nothing but the record, so peekProperty can use it without building a context. The first
// kind of binding found settles the answer: a node lacking the key gives null, and no edge or
// value is tried after it.
const PropertyValue* EvaluationContext::findRowProperty(const execution::Record& record, const std::string& variable,
                                                        const std::string& key) {
    if (const Node* node = record.findNode(variable)) return propertyOf(node->getProperties(), key);
    if (const Edge* edge = record.findEdge(variable)) return propertyOf(edge->getProperties(), key);
    if (const PropertyValue* value = record.findValue(variable)) return entryOf(*value, key);
    return nullptr;
}

// An earlier value under the name is overwritten, so a loop can call this once per step. Whoever
// needs the old value must copy it first, as ScopedVariable does.
void EvaluationContext::setVariable(const std::string& name, const PropertyValue& value) const {
    localScope_.insert_or_assign(name, value);
}

// Erasing a name that has no binding does nothing, so a ScopedVariable that was never set can
// still end this way.
void EvaluationContext::clearVariable(const std::string& name) const { localScope_.erase(name); }

const PropertyValue* EvaluationContext::findVariable(const std::string& name) const {
    // Without loop variables no key lookup is paid for before the row is asked.
    if (localScope_.empty()) return nullptr;
    auto it = localScope_.find(name);
    return it == localScope_.end() ? nullptr : &it->second;
}

// --- Conversions -------------------------------------------------------------

bool EvaluationContext::isNull(const PropertyValue& value) { return value.isNull(); }

bool EvaluationContext::toBoolean(const PropertyValue& value) {
    switch (value.index()) {
        case 0: return false;
        case 1: return value.get<bool>();
        case 2: return value.get<int64_t>() != 0;
        case 3: return value.get<double>() != 0.0;  // NaN is true
        case 4: {
            const auto& s = value.get<std::string>();
            // Only the exact lowercase words count as truth values. "False" and "0" are merely
            // non-empty strings and give true.
            if (s == "false") return false;
            if (s == "true") return true;
            return !s.empty();
        }
        case 5: return !value.get<PropertyValue::List>().empty();
        case 6: return !value.get<PropertyValue::Map>().empty();
        default: return true;  // temporal values and node or relationship references
    }
}

namespace {

// Reads an optional minus sign and at least one digit, then stops at the first character that is
// not a digit. So "12.9" gives 12, while "", "-", "+5" and " 5" throw.
int64_t parseInteger(const std::string& text) {
    auto fail = [&text]() {
        return TypeMismatchException("Cannot convert string '" + text + "' to integer", PropertyType::INTEGER,
                                     PropertyType::STRING);
    };
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') throw fail();
    // Accumulate as a negative number so the smallest integer fits.
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Division truncates toward zero, so the bound is the lowest value for which value * 10 -
        // digit still fits. With value at -922337203685477580, digit 8 passes and lands exactly on
        // the smallest integer; digit 9 moves the bound to -922337203685477579 and throws.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) throw fail();
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The smallest integer has no positive counterpart, and negating it would overflow.
    // "9223372036854775808" therefore throws here, while the same digits after a minus sign were
    // returned above.
    if (value == std::numeric_limits<int64_t>::min()) throw fail();
    return -value;
}

}  // namespace

int64_t EvaluationContext::toInteger(const PropertyValue& value) {
    switch (value.index()) {
        case 0: return 0;
        case 1: return value.get<bool>() ? 1 : 0;
        case 2: return value.get<int64_t>();
        case 3: {
            const double d = value.get<double>();
            // NaN compares false with both limits below, so without this test it would reach the
            // cast, whose result is then undefined.
            if (std::isnan(d)) return 0;
            // 2^63 is exact as a double; everything below it truncates into range.
            if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
            // The comparison is strict because -2^63 itself is representable, and the cast turns
            // it into the smallest integer exactly.
            if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        case 4: return parseInteger(value.get<std::string>());
        case 5: throw TypeMismatchException("Cannot convert LIST to INTEGER", PropertyType::INTEGER, PropertyType::LIST);
        case 6: throw TypeMismatchException("Cannot convert MAP to INTEGER", PropertyType::INTEGER, PropertyType::MAP);
        // Node and relationship references have their own case so that the message can name the
        // kind; the default is left to temporal values.
        case 10:
            throw TypeMismatchException("Cannot convert " + value.typeName() + " to INTEGER", PropertyType::INTEGER,
                                        PropertyType::UNKNOWN);
        default:
            throw TypeMismatchException("Cannot convert temporal type to INTEGER", PropertyType::INTEGER,
                                        PropertyType::UNKNOWN);
    }
}

double EvaluationContext::toDouble(const PropertyValue& value) {
    switch (value.index()) {
        case 0: return 0.0;
        case 1: return value.get<bool>() ? 1.0 : 0.0;
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case 2: return static_cast<double>(value.get<int64_t>());
        case 3: return value.get<double>();
        case 4: {
            const auto& text = value.get<std::string>();
            if (text.empty()) return 0.0;
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            // The whole text must have been used: "3.5kg" stops at the k and throws. What strtod
            // itself accepts passes, such as leading spaces, exponents and "inf", and a number too
            // large for a double becomes infinity without an error.
            if (end != text.c_str() + text.size()) {
                throw TypeMismatchException("Cannot convert string '" + text + "' to double", PropertyType::DOUBLE,
                                            PropertyType::STRING);
            }
            return d;
        }
        case 5: throw TypeMismatchException("Cannot convert LIST to DOUBLE", PropertyType::DOUBLE, PropertyType::LIST);
        case 6: throw TypeMismatchException("Cannot convert MAP to DOUBLE", PropertyType::DOUBLE, PropertyType::MAP);
        case 10:
            throw TypeMismatchException("Cannot convert " + value.typeName() + " to DOUBLE", PropertyType::DOUBLE,
                                        PropertyType::UNKNOWN);
        default:
            throw TypeMismatchException("Cannot convert temporal type to DOUBLE", PropertyType::DOUBLE,
                                        PropertyType::UNKNOWN);
    }
}

std::string EvaluationContext::toString(const PropertyValue& value) { return value.toString(); }

// --- ScopedVariable ----------------------------------------------------------

ScopedVariable::ScopedVariable(const EvaluationContext& context, std::string name)
    : context_(context), name_(std::move(name)) {
    // Takes a copy, since set overwrites the stored value in place. Nothing is bound yet: until
    // set is called, the name keeps its outer meaning.
    if (const PropertyValue* outer = context_.findVariable(name_)) saved_ = *outer;
}

ScopedVariable::~ScopedVariable() {
    // An outer variable that held null still fills saved_, so it is put back as null and not
    // erased. Nested scopes on one name end in reverse order, each restoring what its constructor
    // saw.
    if (saved_) {
        context_.setVariable(name_, *saved_);
    } else {
        context_.clearVariable(name_);
    }
}

}  // namespace graph::query::expressions
