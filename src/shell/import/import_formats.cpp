/*
 * Turns import text into typed pieces: a CSV header cell into a column description, a CSV cell
 * into a property value, and a JSON line into the id, endpoint, type and label fields of a record.
 * On the CSV side parseColumnSpec upper-cases a column's type, and both isKnownImportType and
 * convertImportValue compare against that upper-case form. Conversion treats an unknown type as a
 * string, so only isKnownImportType tells the two apart. On the JSON side each call builds its own
 * JsonLineParser, checks the line to its end and then picks members by key. Failures come back as
 * an empty result, with a message where the caller can pass a place for one.
 */
#include "shell/import/import_formats.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace graph::cli {

namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "X(group)" -> "group": the text after the opening parenthesis, without a
// closing one at the end.
std::string groupOf(std::string_view text, size_t open) {
    std::string_view group = text.substr(open + 1);
    if (!group.empty() && group.back() == ')') group.remove_suffix(1);
    return std::string(group);
}

// The special form `word` or `word(group)`.
bool isSpecial(std::string_view cell, std::string_view word) {
    // After the word only an opening parenthesis is accepted: ":ID" and ":ID(Person)" match ":ID",
    // while ":IDX" does not and is read as an ordinary name:type cell.
    return cell == word || (startsWith(cell, word) && cell.size() > word.size() && cell[word.size()] == '(');
}

// Blanks around a number or a boolean are not part of it.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The text as one value of a scalar type; nullopt, with what is wrong with
// it in problem, when it is not of that type as a whole.
std::optional<PropertyValue> convertScalar(const std::string& text, const std::string& type, std::string& problem) {
    // The type must already be in upper case; "int" would fall through to the string case at the
    // end.
    if (type == "INT" || type == "INTEGER" || type == "LONG") {
        std::string_view digits = trimmed(text);
        // from_chars takes a minus sign but no plus sign, so one leading plus is dropped here. The
        // plus stays in front of a minus so that "+-5" is still rejected rather than read as -5.
        if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
        int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Tested before the general check, because an out-of-range number also sets error and
        // would otherwise be reported as not being an integer.
        if (error == std::errc::result_out_of_range) {
            problem = quoted(text) + " is out of the range of a 64-bit integer";
            return std::nullopt;
        }
        // The end comparison rejects trailing text: "12a" parses as 12 but stops one character
        // early. A cell of blanks only is empty after trimming and fails here too.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            problem = quoted(text) + " is not an integer";
            return std::nullopt;
        }
        return PropertyValue(value);
    }
    if (type == "FLOAT" || type == "DOUBLE") {
        // strtod needs a terminated string, which a view into the cell does not give, hence the
        // copy.
        const std::string number(trimmed(text));
        // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE
        // from earlier code could otherwise turn a written "inf" into an overflow.
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || end != number.c_str() + number.size()) {
            problem = quoted(text) + " is not a number";
            return std::nullopt;
        }
        // Underflow reads as the nearest double; only overflow loses the value.
        if (errno == ERANGE && std::isinf(value)) {
            problem = quoted(text) + " is out of the range of a double";
            return std::nullopt;
        }
        return PropertyValue(value);
    }
    if (type == "BOOLEAN") {
        std::string lower;
        for (char c : trimmed(text)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower == "true" || lower == "1") return PropertyValue(true);
        if (lower == "false" || lower == "0") return PropertyValue(false);
        problem = quoted(text) + " is not a boolean (true, false, 1 or 0)";
        return std::nullopt;
    }
    // STRING, an empty type and any unrecognised type end here. The text is kept untrimmed, since
    // blanks belong to a string.
    return PropertyValue(text);
}

// A strict JSON reader for one line: the top-level object's members are
// captured as far as the importer needs them, nested values checked and
// skipped.
class JsonLineParser {
public:
    // Only a view of the line is held, so the line must outlive the parser. The position and the
    // error are not reset by parse, so one parser reads one line.
    explicit JsonLineParser(std::string_view text) : text_(text) {}

    // One top-level value. Kind Other covers fractions, exponents, booleans, null and nested
    // objects: their syntax is checked but no text is kept.
    struct Member {
        enum class Kind { String, Integer, Array, Other } kind = Kind::Other;
        std::string text;                  // String and Integer
        std::vector<std::string> strings;  // the string elements of an Array
    };

    // Members are appended in line order with repeated keys kept, leaving the choice between
    // duplicates to the caller. On failure the members read before the error remain in the vector,
    // so the result must be checked before using them.
    bool parse(std::vector<std::pair<std::string, Member>>& members) {
        skipSpace();
        if (!consume('{')) return fail("expected '{'");
        skipSpace();
        if (!consume('}')) {
            while (true) {
                skipSpace();
                std::string key;
                if (!parseString(&key)) return false;
                skipSpace();
                if (!consume(':')) return fail("expected ':'");
                skipSpace();
                Member member;
                if (!parseMember(member)) return false;
                members.emplace_back(std::move(key), std::move(member));
                skipSpace();
                // After a comma the loop demands another key, so a trailing comma as in {"a":1,}
                // fails with "expected a string".
                if (consume(',')) continue;
                if (consume('}')) break;
                return fail("expected ',' or '}'");
            }
        }
        skipSpace();
        if (pos_ != text_.size()) return fail("unexpected text after the object");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Bounds the recursion of skipValue, so a line of many opening brackets ends in an error
    // instead of exhausting the stack.
    static constexpr int kMaxDepth = 128;

    bool fail(const std::string& what) {
        // The first message wins. Columns count bytes from 1, so a multi-byte character advances
        // the column by more than one.
        if (error_.empty()) error_ = what + " at column " + std::to_string(pos_ + 1);
        return false;
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    // The end reads as a zero character, which is no digit, quote or bracket, so callers can test
    // the next character without checking for the end first.
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    bool consume(char c) {
        if (peek() != c || atEnd()) return false;
        ++pos_;
        return true;
    }
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) ++pos_;
    }

    bool parseMember(Member& member) {
        if (peek() == '"') {
            member.kind = Member::Kind::String;
            return parseString(&member.text);
        }
        if (peek() == '[') {
            member.kind = Member::Kind::Array;
            ++pos_;
            skipSpace();
            if (consume(']')) return true;
            while (true) {
                skipSpace();
                // Only string elements are captured; others are checked and dropped, so ["A", 3,
                // "B"] yields A and B. They start at depth 2 because the array itself is the value
                // at depth 1.
                if (peek() == '"') {
                    std::string element;
                    if (!parseString(&element)) return false;
                    member.strings.push_back(std::move(element));
                } else if (!skipValue(2)) {
                    return false;
                }
                skipSpace();
                if (consume(',')) continue;
                if (consume(']')) return true;
                return fail("expected ',' or ']'");
            }
        }
        if (peek() == '-' || std::isdigit(static_cast<unsigned char>(peek()))) {
            bool integral = false;
            const size_t start = pos_;
            if (!parseNumber(&integral)) return false;
            if (integral) {
                member.kind = Member::Kind::Integer;
                // The digits are kept as written and not converted, so an integer id of any length
                // survives unchanged, beyond 64 bits as well.
                member.text = std::string(text_.substr(start, pos_ - start));
            }
            return true;
        }
        return skipValue(1);
    }

    // Checks one value of any kind and moves past it without storing it. The depth is tested on
    // entry, for scalars as well as containers, so a value at level 129 fails.
    bool skipValue(int depth) {
        if (depth > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        const char c = peek();
        if (c == '"') return parseString(nullptr);
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return parseNumber(nullptr);
        if (c == '{' || c == '[') {
            // Objects and arrays share the loop below; they differ only in the closing character
            // and in the key and colon read before each object value.
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skipSpace();
            if (consume(close)) return true;
            while (true) {
                skipSpace();
                if (c == '{') {
                    if (!parseString(nullptr)) return false;
                    skipSpace();
                    if (!consume(':')) return fail("expected ':'");
                    skipSpace();
                }
                if (!skipValue(depth + 1)) return false;
                skipSpace();
                if (consume(',')) continue;
                if (consume(close)) return true;
                return fail(std::string("expected ',' or '") + close + "'");
            }
        }
        // Only the word itself is consumed. In "truex" the x is left over, and the caller then
        // fails because it expects a comma or a closing bracket.
        for (std::string_view word : {"true", "false", "null"}) {
            if (startsWith(text_.substr(pos_), word)) {
                pos_ += word.size();
                return true;
            }
        }
        return fail("expected a value");
    }

    bool parseNumber(bool* integral) {
        const size_t start = pos_;
        consume('-');
        // A leading zero must stand alone: for "012" the number ends after the 0, and the caller
        // rejects the 1 as an unexpected character.
        if (consume('0')) {
        } else if (std::isdigit(static_cast<unsigned char>(peek()))) {
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        } else {
            return fail("expected a digit");
        }
        // Any fraction or exponent makes the number non-integral, even when its value is whole:
        // 1.0 and 1e3 are both of kind Other as members.
        bool whole = true;
        if (consume('.')) {
            whole = false;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("expected a digit");
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("expected a digit");
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        }
        if (integral) *integral = whole && pos_ > start;
        return true;
    }

    // Encodes one code point in one to four bytes: the lead byte carries the length and the high
    // bits, each following byte six more bits. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, giving 0xC0 |
    // 3, and the low six bits 0x29 give 0x80 | 0x29.
    static void appendUtf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool parseHex4(uint32_t& code) {
        // Checked once up front, so the loop can index the text without testing for the end at
        // each digit.
        if (pos_ + 4 > text_.size()) return fail("expected four hex digits");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<uint32_t>(c - 'A' + 10);
            else return fail("expected four hex digits");
        }
        return true;
    }

    // A string starting at the current quote; its unescaped text into out.
    bool parseString(std::string* out) {
        if (!consume('"')) return fail("expected a string");
        std::string scratch;
        // Text is appended, not assigned, so callers pass an empty string. A null out still runs
        // every check and discards the text, which is how skipped values and nested keys are
        // validated.
        std::string& text = out ? *out : scratch;
        while (true) {
            if (atEnd()) return fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of 0x80 and above would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                text.push_back(c);
                continue;
            }
            if (atEnd()) return fail("unterminated string");
            const char escape = text_[pos_++];
            switch (escape) {
                case '"': text.push_back('"'); break;
                case '\\': text.push_back('\\'); break;
                case '/': text.push_back('/'); break;
                case 'b': text.push_back('\b'); break;
                case 'f': text.push_back('\f'); break;
                case 'n': text.push_back('\n'); break;
                case 'r': text.push_back('\r'); break;
                case 't': text.push_back('\t'); break;
                case 'u': {
                    uint32_t code = 0;
                    if (!parseHex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF && startsWith(text_.substr(pos_), "\\u")) {
                        const size_t back = pos_;
                        pos_ += 2;
                        uint32_t low = 0;
                        if (!parseHex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // The second escape was not a low surrogate, so the position goes back
                            // to its backslash and the main loop reads it as a character of its
                            // own.
                            pos_ = back;
                        }
                    }
                    appendUtf8(text, code);
                    break;
                }
                default:
                    // Steps back onto the character after the backslash, so the reported column
                    // points at it.
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::string detectImportFormat(const std::string& fileName) {
    // The comparison is case-sensitive, and every other ending, including none, counts as CSV. A
    // .json file is read as JSON Lines too, one object per line.
    return endsWith(fileName, ".jsonl") || endsWith(fileName, ".json") ? "jsonl" : "csv";
}

// Tries the reserved cells first, then splits at the first colon. "age:int" gives the name age and
// type INT, a cell without a colon is a STRING property, and "a:b:int" gives the name a with the
// type B:INT, which isKnownImportType refuses.
ImportColumnSpec parseColumnSpec(const std::string& cell) {
    ImportColumnSpec spec;
    if (isSpecial(cell, ":ID")) {
        spec.isId = true;
        // The offset is the length of the reserved word and so the index of the parenthesis:
        // ":ID(Person)" has it at 3. The same holds for 9 and 7 below.
        if (cell.size() > 3) spec.idGroup = groupOf(cell, 3);
        return spec;
    }
    if (cell == ":LABEL") {
        spec.isLabel = true;
        return spec;
    }
    if (isSpecial(cell, ":START_ID")) {
        spec.isStartId = true;
        if (cell.size() > 9) spec.idGroup = groupOf(cell, 9);
        return spec;
    }
    if (isSpecial(cell, ":END_ID")) {
        spec.isEndId = true;
        if (cell.size() > 7) spec.idGroup = groupOf(cell, 7);
        return spec;
    }
    if (cell == ":TYPE") {
        spec.isType = true;
        return spec;
    }
    const size_t colon = cell.find(':');
    if (colon == std::string::npos) {
        spec.name = cell;
        spec.type = "STRING";
        return spec;
    }
    spec.name = cell.substr(0, colon);
    const std::string written = cell.substr(colon + 1);
    for (char c : written) spec.type.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // A named id column such as "userId:ID(Person)" keeps its name besides being the id. The type
    // is cleared because ID is a role, not a value type.
    if (spec.type == "ID" || startsWith(spec.type, "ID(")) {
        spec.isId = true;
        spec.type.clear();
        // The group is cut from the cell as written, not from the upper-cased type, so Person does
        // not become PERSON and still matches the same group in other headers.
        if (written.size() > 2) spec.idGroup = groupOf(written, 2);
    }
    return spec;
}

// Expects the upper-case type of parseColumnSpec. An empty type, as in "name:" or an id column, is
// accepted. One "[]" is removed at most, so "INT[]" passes while "INT[][]" and a bare "[]" do not.
bool isKnownImportType(const std::string& type) {
    auto scalar = [](std::string_view name) {
        return name == "STRING" || name == "INT" || name == "INTEGER" || name == "LONG" || name == "FLOAT" ||
               name == "DOUBLE" || name == "BOOLEAN";
    };
    if (type.empty()) return true;
    if (type.size() > 2 && endsWith(type, "[]")) return scalar(std::string_view(type).substr(0, type.size() - 2));
    return scalar(type);
}

std::string knownImportTypes() {
    // Shown to users, and must name the same types as the check in isKnownImportType.
    return "int, integer, long, float, double, boolean and string, and lists of them such as int[]";
}

std::optional<PropertyValue> convertImportValue(const std::string& text, const std::string& type,
                                                const std::string& arrayDelimiter, std::string* problem) {
    // An empty cell is a success holding a default-constructed value, whatever the type, so
    // nullopt is left to mean a failed conversion. Lists and strings follow this as well.
    if (text.empty()) return PropertyValue();
    std::string scratch;
    std::string& why = problem ? *problem : scratch;
    if (type.size() > 2 && endsWith(type, "[]")) {
        const std::string elementType = type.substr(0, type.size() - 2);
        PropertyValue::List list;
        auto add = [&](const std::string& piece) {
            std::optional<PropertyValue> element = convertScalar(piece, elementType, why);
            if (!element) {
                // Wraps the element's message with the whole cell: "1;x" as INT[] gives "the
                // element 'x' is not an integer in '1;x'".
                why = "the element " + why + " in " + quoted(text);
                return false;
            }
            list.push_back(std::move(*element));
            return true;
        };
        // Without a delimiter the whole cell is a single element. Returning here also keeps
        // front() below from being called on an empty string.
        if (arrayDelimiter.empty()) {
            if (!add(text)) return std::nullopt;
            return PropertyValue(std::move(list));
        }
        // Only the first character of the delimiter separates elements.
        const char delimiter = arrayDelimiter.front();
        // A leading delimiter gives an empty first piece; a trailing one adds
        // none.
        size_t start = 0;
        while (start < text.size()) {
            size_t cut = text.find(delimiter, start);
            if (cut == std::string::npos) cut = text.size();
            if (!add(text.substr(start, cut - start))) return std::nullopt;
            // Steps over the delimiter. For "1;2;" start goes 0, 2, 4 and stops at the size,
            // giving two elements; "a;;b" gives three with an empty middle one, which a numeric or
            // boolean type rejects.
            start = cut + 1;
        }
        return PropertyValue(std::move(list));
    }
    return convertScalar(text, type, why);
}

std::optional<JsonLineRecord> parseJsonLine(const std::string& line, std::string* error) {
    JsonLineParser parser(line);
    std::vector<std::pair<std::string, JsonLineParser::Member>> members;
    if (!parser.parse(members)) {
        if (error) *error = parser.error();
        return std::nullopt;
    }
    using Kind = JsonLineParser::Member::Kind;
    JsonLineRecord record;
    // One flag for each recognised key, in the order _id, _start, _end, _type, _labels.
    bool seen[5] = {};
    auto take = [&](size_t slot, std::string& into, const JsonLineParser::Member& member, bool integerToo) {
        if (seen[slot]) return;  // the first member of a repeated key counts
        // Set before the kind is looked at, so a first member of the wrong kind still blocks later
        // ones: with {"_id":null,"_id":"a"} the id is not filled in.
        seen[slot] = true;
        if (member.kind == Kind::String || (integerToo && member.kind == Kind::Integer)) into = member.text;
    };
    for (const auto& [key, member] : members) {
        if (key == "_id") {
            take(0, record.id, member, true);
        } else if (key == "_start") {
            take(1, record.start, member, true);
        } else if (key == "_end") {
            take(2, record.end, member, true);
        } else if (key == "_type") {
            // Ids may be written as numbers, but a type must be a string; a numeric _type is
            // ignored without an error.
            take(3, record.type, member, false);
        } else if (key == "_labels" && !seen[4]) {
            seen[4] = true;
            if (member.kind == Kind::Array) record.labels = member.strings;
        }
    }
    return record;
}

// Returns the text of the first member with this key, integers as their digits. A malformed line,
// a missing key and a value of another kind all give an empty string, so the caller cannot tell
// these cases apart.
std::string extractJsonString(const std::string& line, const std::string& key) {
    JsonLineParser parser(line);
    std::vector<std::pair<std::string, JsonLineParser::Member>> members;
    if (!parser.parse(members)) return {};
    for (const auto& [name, member] : members) {
        if (name != key) continue;
        using Kind = JsonLineParser::Member::Kind;
        return member.kind == Kind::String || member.kind == Kind::Integer ? member.text : std::string();
    }
    return {};
}

}  // namespace graph::cli
