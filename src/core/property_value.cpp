/*
 * Gives property values their text form, type names, equality and ordering, choosing the case by
 * the index of the alternative held. Text, equality and the entity search descend into both lists
 * and maps, while ordering descends into lists only. Equality and ordering are therefore separate
 * paths that can disagree, and a new alternative has to be added to the index list, the tables and
 * the switches together.
 */
#include "core/property_value.hpp"

#include <cstdio>
#include <cstring>

namespace graph {

namespace {

// Indexes of the alternatives, as the ordering and the codec number them.
enum : size_t {
    // The numbers must match the order of the variant's alternatives. They also index kTypes and
    // kNames and rank values of different types in compareValues, so null sorts before everything
    // else and a string before a list.
    kNull = 0,
    kBool,
    kInt,
    kDouble,
    kString,
    kList,
    kMap,
    kDate,
    kDateTime,
    kDuration,
    kEntity,
};

// Months count as 30 days for ordering only. Wrapping arithmetic keeps huge
// fields defined; it is what a plain 64-bit computation gives.
int64_t durationOrderKey(const TemporalDuration& d) {
    // 2 months and 5 days give 65, the same key as 65 days. Negative fields survive the unsigned
    // detour: -1 month and 10 days wrap around and come back as -20.
    return static_cast<int64_t>(static_cast<uint64_t>(d.getMonths()) * 30u + static_cast<uint64_t>(d.getDays()));
}

int compareBytes(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    // memcmp compares as unsigned char, so bytes >= 0x80 sort after ASCII.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
    // The shared prefix is equal here, so the shorter string sorts first: "ab" before "abc". An
    // empty string sorts before any other.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

void appendDouble(double d, std::string& out) {
    char buf[32];
    // %g keeps six significant digits, so 0.1234567 becomes 0.123457 and 3.0 becomes 3, which
    // reads like an integer. The text is for display and cannot restore every double. The longest
    // results, such as -1.23457e-308, fit the buffer easily.
    std::snprintf(buf, sizeof buf, "%g", d);
    out += buf;
}

// Nested values append to the caller's string, so a deep list or map builds no temporary string
// per level.
void appendText(const PropertyValue& v, std::string& out) {
    switch (v.index()) {
        case kNull: out += "null"; break;
        case kBool: out += v.get<bool>() ? "true" : "false"; break;
        case kInt: out += std::to_string(v.get<int64_t>()); break;
        case kDouble: appendDouble(v.get<double>(), out); break;
        // Strings are not quoted or escaped, even inside a list: one string "a, b" and the two
        // strings "a" and "b" both print as [a, b].
        case kString: out += v.get<std::string>(); break;
        case kList: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get<PropertyValue::List>()) {
                if (!first) out += ", ";
                first = false;
                appendText(e, out);
            }
            out += ']';
            break;
        }
        case kMap: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.get<PropertyValue::Map>()) {
                if (!first) out += ", ";
                first = false;
                out += k;
                out += ": ";
                appendText(e, out);
            }
            out += '}';
            break;
        }
        case kDate: out += v.get<TemporalDate>().toISO(); break;
        case kDateTime: out += v.get<TemporalDateTime>().toISO(); break;
        case kDuration: out += v.get<TemporalDuration>().toISO(); break;
        case kEntity: {
            const auto& ref = v.get<EntityReference>();
            // Round brackets mark a node and square ones a relationship: id 7 prints as (#7) or
            // [#7].
            out += ref.isNode() ? "(#" : "[#";
            out += std::to_string(ref.getId());
            out += ref.isNode() ? ')' : ']';
            break;
        }
    }
}

} // namespace

PropertyType PropertyValue::getType() const {
    // One entry per alternative, in index order. Entity references come last and report UNKNOWN;
    // typeName is the one that tells nodes from relationships.
    static constexpr PropertyType kTypes[] = {
        PropertyType::NULL_TYPE, PropertyType::BOOLEAN, PropertyType::INTEGER, PropertyType::DOUBLE,
        PropertyType::STRING,    PropertyType::LIST,    PropertyType::MAP,     PropertyType::DATE,
        PropertyType::DATETIME,  PropertyType::DURATION, PropertyType::UNKNOWN,
    };
    return kTypes[value_.index()];
}

std::string PropertyValue::toString() const {
    std::string out;
    appendText(*this, out);
    return out;
}

std::string PropertyValue::typeName() const {
    static constexpr const char* kNames[] = {"NULL", "BOOLEAN", "INTEGER", "DOUBLE",   "STRING",
                                             "LIST", "MAP",     "DATE",    "DATETIME", "DURATION"};
    // Handled before the lookup because kNames has ten entries, for indexes 0 to 9, and an
    // entity's index is 10.
    if (value_.index() == kEntity) return get<EntityReference>().isNode() ? "NODE" : "RELATIONSHIP";
    return kNames[value_.index()];
}

bool PropertyValue::containsEntity() const {
    switch (value_.index()) {
        case kEntity: return true;
        case kList:
            // Searches depth first and stops at the first entity found; an empty list or map holds
            // none.
            for (const auto& e : get<List>())
                if (e.containsEntity()) return true;
            return false;
        case kMap:
            for (const auto& [k, e] : get<Map>())
                if (e.containsEntity()) return true;
            return false;
        default: return false;
    }
}

bool PropertyValue::operator==(const PropertyValue& other) const {
    // Types are not converted, so integer 1 and double 1.0 are unequal. The check also lets each
    // case below read both sides as the same type.
    if (value_.index() != other.value_.index()) return false;
    switch (value_.index()) {
        case kNull: return true;
        case kBool: return get<bool>() == other.get<bool>();
        case kInt: return get<int64_t>() == other.get<int64_t>();
        // Follows floating-point rules: NaN differs even from itself, so a list holding NaN is
        // unequal to its own copy, while 0.0 equals -0.0.
        case kDouble: return get<double>() == other.get<double>();
        case kString: return get<std::string>() == other.get<std::string>();
        case kList: return get<List>() == other.get<List>();
        // Maps keep their entries sorted, so this ignores insertion order.
        case kMap: return get<Map>() == other.get<Map>();
        case kDate: return get<TemporalDate>() == other.get<TemporalDate>();
        case kDateTime: return get<TemporalDateTime>() == other.get<TemporalDateTime>();
        case kDuration: return get<TemporalDuration>() == other.get<TemporalDuration>();
        case kEntity: return get<EntityReference>() == other.get<EntityReference>();
    }
    return false;
}

namespace {

// Needs nothing but operator<, which lets one helper serve numbers, list sizes and entity
// references. For booleans, false comes before true.
template <class T>
int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// -1 when a < b, 1 when b < a, 0 when neither (equivalent, or NaN). One call
// per element keeps nested lists linear; asking a < b and then b < a at every
// level would double the work per level of nesting.
int compareValues(const PropertyValue& a, const PropertyValue& b) {
    // The type decides before the value does: integer 5 sorts before double 1.5.
    if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
    switch (a.index()) {
        case kNull: return 0;
        case kBool: return threeWay(a.get<bool>(), b.get<bool>());
        case kInt: return threeWay(a.get<int64_t>(), b.get<int64_t>());
        case kDouble: return threeWay(a.get<double>(), b.get<double>());
        case kString: return compareBytes(a.get<std::string>(), b.get<std::string>());
        case kList: {
            // Lexicographic; two maps at one position are equivalent and the
            // walk goes on.
            const auto& la = a.get<PropertyValue::List>();
            const auto& lb = b.get<PropertyValue::List>();
            const size_t n = la.size() < lb.size() ? la.size() : lb.size();
            for (size_t i = 0; i < n; ++i) {
                if (const int c = compareValues(la[i], lb[i]); c != 0) return c;
            }
            // Reached when all shared positions tie, so the shorter list comes first: [1, 2]
            // before [1, 2, 0]. [1, 3] sorts after both, settled in the loop at its second
            // element.
            return threeWay(la.size(), lb.size());
        }
        case kMap: return 0;
        case kDate: return threeWay(a.get<TemporalDate>().getDays(), b.get<TemporalDate>().getDays());
        case kDateTime: return threeWay(a.get<TemporalDateTime>().getMillis(), b.get<TemporalDateTime>().getMillis());
        case kDuration: {
            const auto& da = a.get<TemporalDuration>();
            const auto& db = b.get<TemporalDuration>();
            // Nanoseconds count only when the day keys tie and are never carried into days, so the
            // larger day key wins however many nanoseconds the other side has.
            if (const int c = threeWay(durationOrderKey(da), durationOrderKey(db)); c != 0) return c;
            return threeWay(da.getNanos(), db.getNanos());
        }
        case kEntity: return threeWay(a.get<EntityReference>(), b.get<EntityReference>());
    }
    return 0;
}

} // namespace

// Two values of which neither is less need not be equal: maps {a: 1} and {a: 2} tie here, yet
// operator== tells them apart. Code that drops duplicates after sorting must compare with
// operator==.
bool PropertyValue::operator<(const PropertyValue& other) const { return compareValues(*this, other) < 0; }

} // namespace graph
