// The string family: text is bytes; whitespace and case are those of the
// C library's isspace, toupper and tolower under the default locale.
#include <algorithm>
#include <cctype>
#include <memory>

#include "query/expressions/evaluation_context.hpp"
#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using builtin::missing;
using Context = EvaluationContext;

// isspace is defined only for EOF and values an unsigned char can hold; without the cast, a byte
// above 127 could arrive as a negative number.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Lets the string functions take other values too: a string is used as it stands, the rest goes
// through Context::toString.
std::string text(const PropertyValue& value) {
    if (value.holds<std::string>()) return value.get<std::string>();
    return Context::toString(value);
}

// Does not ask missing() as the others do, so a null argument goes on to Context::toString and
// comes back as a string value.
PropertyValue toStringFn(const Args& args, const Context&) {
    if (args.empty()) return PropertyValue();
    return PropertyValue(Context::toString(args[0]));
}

PropertyValue upperFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    std::string s = text(args[0]);
    // Changed byte by byte in place, so the length in bytes stays the same.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return PropertyValue(std::move(s));
}

PropertyValue lowerFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    std::string s = text(args[0]);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return PropertyValue(std::move(s));
}

// Positions are zero-based byte offsets. A negative start counts from the end: for "hello" and -3,
// start becomes 2 and the result is "llo".
PropertyValue substringFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]);
    const auto length = static_cast<int64_t>(s.size());
    int64_t start = Context::toInteger(args[1]);
    // A start before the beginning is held at 0, so -9 on a text of 5 bytes takes it from the
    // front.
    if (start < 0) start = std::max<int64_t>(0, start + length);
    // Keeps substr from throwing on a start beyond the end. It also comes before the null check on
    // the count, so such a start gives an empty string even with a null count.
    if (start >= length) return PropertyValue(std::string());
    if (args.size() < 3) return PropertyValue(s.substr(static_cast<std::size_t>(start)));
    // The check at the top covers two arguments only; the optional third is tested here.
    if (args[2].isNull()) return PropertyValue();
    const int64_t rest = length - start;
    int64_t count = Context::toInteger(args[2]);
    // A negative count leaves that many bytes off the end: "hello" from 1 with -1 has a rest of 4,
    // so 3 bytes are taken, "ell".
    if (count < 0) count = std::max<int64_t>(0, count + rest);
    return PropertyValue(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(count, rest))));
}

// Narrows the half-open range from begin to end. For a text of blanks alone the front loop moves
// begin up to end, the back loop has nothing left, and the result is empty.
std::string trimmed(const std::string& s, bool front, bool back) {
    std::size_t begin = 0, end = s.size();
    if (front) {
        while (begin < end && isBlank(s[begin])) ++begin;
    }
    if (back) {
        while (end > begin && isBlank(s[end - 1])) --end;
    }
    return s.substr(begin, end - begin);
}

PropertyValue trimFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    return PropertyValue(trimmed(text(args[0]), true, true));
}

PropertyValue lTrimFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    return PropertyValue(trimmed(text(args[0]), true, false));
}

PropertyValue rTrimFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    return PropertyValue(trimmed(text(args[0]), false, true));
}

// A named path is bound as its node and relationship maps in turn, each
// tagged by "_type", beginning and ending with a node.
bool isPath(const PropertyValue::List& list) {
    // Nodes at both ends make the count odd; this also turns away the empty list.
    if (list.size() % 2 == 0) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].holds<PropertyValue::Map>()) return false;
        const auto& map = list[i].get<PropertyValue::Map>();
        const auto type = map.find("_type");
        if (type == map.end() || !type->second.holds<std::string>() ||
            type->second.get<std::string>() != (i % 2 == 0 ? "node" : "relationship")) {
            return false;
        }
    }
    return true;
}

// The length of a path is its hop count, not the number of its maps.
PropertyValue lengthFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    const PropertyValue& v = args[0];
    if (v.holds<std::string>()) return PropertyValue(static_cast<int64_t>(v.get<std::string>().size()));
    if (v.holds<PropertyValue::List>()) {
        const auto& list = v.get<PropertyValue::List>();
        // Five maps are three nodes and two relationships, and 5 / 2 gives 2 hops. A list holding
        // one node map also reads as a path, so its length is 0, not 1.
        return PropertyValue(static_cast<int64_t>(isPath(list) ? list.size() / 2 : list.size()));
    }
    // Values that are neither string nor list have length 0 rather than null or an error.
    return PropertyValue(int64_t{0});
}

PropertyValue startsWithFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]), p = text(args[1]);
    // An empty prefix matches any text.
    return PropertyValue(s.size() >= p.size() && s.compare(0, p.size(), p) == 0);
}

PropertyValue endsWithFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]), p = text(args[1]);
    // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
    // compare would throw.
    return PropertyValue(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
}

PropertyValue containsFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    // An empty search text is found at position 0, so the answer is true.
    return PropertyValue(text(args[0]).find(text(args[1])) != std::string::npos);
}

PropertyValue replaceFn(const Args& args, const Context&) {
    if (missing(args, 3)) return PropertyValue();
    std::string s = text(args[0]);
    const std::string search = text(args[1]), replacement = text(args[2]);
    // An empty search would match at every position without moving pos on, and the loop below
    // would not end.
    if (search.empty()) return PropertyValue(std::move(s));
    // Built left to right in one pass: text a replacement inserts is never
    // searched again, and the cost stays linear.
    std::string out;
    std::size_t pos = 0;
    // Matches do not overlap: replacing "aa" by "b" in "aaa" hits at 0, goes on from 2 and copies
    // the last "a", giving "ba".
    for (std::size_t hit; (hit = s.find(search, pos)) != std::string::npos; pos = hit + search.size()) {
        out.append(s, pos, hit - pos);
        out += replacement;
    }
    out.append(s, pos, std::string::npos);
    return PropertyValue(std::move(out));
}

PropertyValue leftFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]);
    const int64_t n = Context::toInteger(args[1]);
    // A negative count gives null here and in right, whereas substring counts it from the end.
    if (n < 0) return PropertyValue();
    return PropertyValue(s.substr(0, static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(s.size())))));
}

PropertyValue rightFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]);
    const int64_t n = Context::toInteger(args[1]);
    if (n < 0) return PropertyValue();
    // Returns the whole text and keeps the subtraction below from wrapping.
    if (n >= static_cast<int64_t>(s.size())) return PropertyValue(s);
    return PropertyValue(s.substr(s.size() - static_cast<std::size_t>(n)));
}

PropertyValue splitFn(const Args& args, const Context&) {
    if (missing(args, 2)) return PropertyValue();
    const std::string s = text(args[0]), delimiter = text(args[1]);
    PropertyValue::List parts;
    // Without a delimiter each byte becomes its own piece, so an empty text gives an empty list;
    // with a delimiter it gives one empty string.
    if (delimiter.empty()) {
        parts.reserve(s.size());
        for (char c : s) parts.emplace_back(std::string(1, c));
        return PropertyValue(std::move(parts));
    }
    // Counted first so that the list is allocated once.
    std::size_t pieces = 1;
    // Has to step exactly like the loop that cuts the pieces, or the reserved size will not match.
    for (std::size_t hit = s.find(delimiter); hit != std::string::npos;
         hit = s.find(delimiter, hit + delimiter.size())) {
        ++pieces;
    }
    parts.reserve(pieces);
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(delimiter, pos)) != std::string::npos; pos = hit + delimiter.size()) {
        parts.emplace_back(s.substr(pos, hit - pos));
    }
    // What follows the last delimiter is added even when empty: "a,b," split at "," gives "a", "b"
    // and "".
    parts.emplace_back(s.substr(pos));
    return PropertyValue(std::move(parts));
}

PropertyValue reverseFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    if (args[0].holds<PropertyValue::List>()) {
        const auto& list = args[0].get<PropertyValue::List>();
        // Copies the elements in reverse order; nested lists and strings keep their own order.
        return PropertyValue(PropertyValue::List(list.rbegin(), list.rend()));
    }
    std::string s = text(args[0]);
    std::reverse(s.begin(), s.end());
    return PropertyValue(std::move(s));
}

}  // namespace

// The numbers are the least and greatest argument counts. upper and toUpper share one body, as do
// lower and toLower, so a change to either body affects both names.
void registerStringFunctions(FunctionRegistry& registry) {
    add(registry, "toString", 1, 1, toStringFn);
    add(registry, "upper", 1, 1, upperFn);
    add(registry, "lower", 1, 1, lowerFn);
    add(registry, "substring", 2, 3, substringFn);
    add(registry, "trim", 1, 1, trimFn);
    add(registry, "length", 1, 1, lengthFn);
    add(registry, "startsWith", 2, 2, startsWithFn);
    add(registry, "endsWith", 2, 2, endsWithFn);
    add(registry, "contains", 2, 2, containsFn);
    add(registry, "replace", 3, 3, replaceFn);
    add(registry, "left", 2, 2, leftFn);
    add(registry, "right", 2, 2, rightFn);
    add(registry, "lTrim", 1, 1, lTrimFn);
    add(registry, "rTrim", 1, 1, rTrimFn);
    add(registry, "split", 2, 2, splitFn);
    add(registry, "reverse", 1, 1, reverseFn);
    add(registry, "toUpper", 1, 1, upperFn);
    add(registry, "toLower", 1, 1, lowerFn);
}

}  // namespace graph::query::expressions
