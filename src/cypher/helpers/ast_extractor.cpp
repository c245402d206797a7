/*
 * Turns parse-tree contexts and token texts into plain names, strings, numbers and property maps.
 * Name lookups go through nameOf, which gathers a subtree's text and then strips the back quotes.
 * Numbers go through parseNumberAs, which picks the base from the prefix and carries along the
 * text that error messages quote. A negated number takes the same path first and gets a second
 * look only after a range error. No state is kept between calls.
 */
#include "cypher/helpers/ast_extractor.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace graph::parser::cypher::helpers {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[pos..pos+3], or -1.
long readHex4(const std::string& text, size_t pos) {
    // Text that ends within the four digits is a failure, not a shorter number. The -1 cannot
    // clash with a result, which lies between 0 and 65535.
    if (pos + 4 > text.size()) return -1;
    long value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Encodes one code point in one to four bytes. For 0xE9 the two-byte case gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9. Surrogates and values above 0x10FFFF are not tested for here, so the
// caller must keep them out.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isEscapeU(const std::string& text, size_t pos) {
    return pos + 1 < text.size() && text[pos] == '\\' && (text[pos + 1] == 'u' || text[pos + 1] == 'U');
}

[[noreturn]] void integerOutOfRange(const std::string& literal) {
    throw std::out_of_range("The integer literal " + literal +
                            " is out of range: integers are 64-bit, from -9223372036854775808 to "
                            "9223372036854775807.");
}

// literal is the text as written, for the message.
int64_t parseInteger(const std::string& digits, int base, const std::string& literal) {
    // stoll accepts a sign and a 0x prefix itself; the lexer never hands
    // either, but a caller might, so refuse them explicitly.
    if (digits.empty() || hexDigit(digits[0]) < 0) throw std::invalid_argument("stoll");
    size_t used = 0;
    int64_t value = 0;
    try {
        value = std::stoll(digits, &used, base);
    } catch (const std::out_of_range&) {
        integerOutOfRange(literal);
    }
    // stoll stops at the first character that is no digit of the base: 19 in base 8 reads the 1
    // and leaves the 9, so a short count means a malformed number.
    if (used != digits.size()) throw std::invalid_argument("stoll");
    return value;
}

double parseDouble(const std::string& text, const std::string& literal) {
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // mislead the test below.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) throw std::invalid_argument("stod");
    // An underflow reads as the nearest double (0 or a subnormal); only an
    // overflow loses the number.
    if (errno == ERANGE && std::isinf(value)) {
        throw std::out_of_range("The number literal " + literal +
                                " is out of range: a float's magnitude is at most about 1.8e308.");
    }
    return value;
}

}  // namespace

std::string AstExtractor::unquoteName(const std::string& text) {
    // The size test keeps a lone back quote from counting as both ends.
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`') return text.substr(1, text.size() - 2);
    return text;
}

namespace {

// Recurses over the children in order and appends to one shared string, so a token's text is not
// copied again at each rule level above it.
void appendText(antlr4::tree::ParseTree* tree, std::string& out) {
    // A token, or a rule with nothing in it (whose text is empty).
    if (tree->children.empty()) {
        out += tree->getText();
        return;
    }
    for (antlr4::tree::ParseTree* child : tree->children) {
        if (child != nullptr) appendText(child, out);
    }
}

}  // namespace

std::string AstExtractor::textOf(antlr4::tree::ParseTree* tree) {
    std::string text;
    if (tree != nullptr) appendText(tree, text);
    return text;
}

std::string AstExtractor::nameOf(antlr4::ParserRuleContext* context) {
    if (!context) return {};
    return unquoteName(textOf(context));
}

std::string AstExtractor::extractVariable(CypherParser::VariableContext* context) { return nameOf(context); }

std::string AstExtractor::extractLabel(CypherParser::NodeLabelsContext* context) {
    if (!context || context->nodeLabel().empty()) return {};
    return extractLabelFromNodeLabel(context->nodeLabel(0));
}

std::string AstExtractor::extractLabelFromNodeLabel(CypherParser::NodeLabelContext* context) {
    if (!context) return {};
    return nameOf(context->labelName());
}

std::string AstExtractor::extractRelType(CypherParser::RelationshipTypesContext* context) {
    if (!context || context->relTypeName().empty()) return {};
    return nameOf(context->relTypeName(0));
}

std::string AstExtractor::extractPropertyKeyFromExpr(CypherParser::PropertyExpressionContext* context) {
    if (!context) return {};
    auto keys = context->propertyKeyName();
    if (!keys.empty()) return nameOf(keys.back());
    if (context->atom()) return textOf(context->atom());
    return {};
}

std::vector<std::string> AstExtractor::extractLabels(CypherParser::NodeLabelsContext* context) {
    std::vector<std::string> labels;
    if (!context) return labels;
    for (auto* label : context->nodeLabel()) labels.push_back(extractLabelFromNodeLabel(label));
    return labels;
}

// Each namespace part brings its own dot: parts a and b with the name c give a.b.c, and a null
// namespace leaves just the name.
std::string AstExtractor::extractQualifiedName(CypherParser::NamespaceContext* space,
                                               CypherParser::SymbolicNameContext* name) {
    std::string text;
    if (space) {
        for (auto* part : space->symbolicName()) text += nameOf(part) + ".";
    }
    return text + nameOf(name);
}

std::string AstExtractor::unescapeStringLiteral(const std::string& tokenText) {
    if (tokenText.size() < 2) return {};
    const std::string text = tokenText.substr(1, tokenText.size() - 2);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has nothing to escape and is copied as it stands.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        // The lexer accepts escape letters in either case.
        char next = text[i + 1];
        // Each continue resumes the for loop, and its ++i skips the escape letter on top of the
        // loop's own step. Only letters without a case get past the switch.
        switch (next) {
            case '"': out += '"'; ++i; continue;
            case '\'': out += '\''; ++i; continue;
            case '\\': out += '\\'; ++i; continue;
            case 'b': case 'B': out += '\b'; ++i; continue;
            case 'f': case 'F': out += '\f'; ++i; continue;
            case 'n': case 'N': out += '\n'; ++i; continue;
            case 'r': case 'R': out += '\r'; ++i; continue;
            case 't': case 'T': out += '\t'; ++i; continue;
            default: break;
        }
        // An unknown letter, or a u without four hex digits, gives -1: the backslash is kept, and
        // the letter after it is read as ordinary text on the next turn.
        long unit = (next == 'u' || next == 'U') ? readHex4(text, i + 2) : -1;
        if (unit < 0) {
            out += c;
            continue;
        }
        const std::string escape = text.substr(i, 6);
        // Moves to the last of the escape's six characters; the loop's own step passes it.
        i += 5;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // With i on the first escape's last digit, the second must begin at i + 1 and have its
            // digits at i + 3.
            long low = isEscapeU(text, i + 1) ? readHex4(text, i + 3) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
                throw std::runtime_error("The string literal holds the escape " + escape +
                                         ", a high surrogate without its low surrogate.");
            }
            i += 6;
            // Each surrogate carries ten bits. D83D followed by DE00 gives 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw std::runtime_error("The string literal holds the escape " + escape +
                                     ", a low surrogate without its high surrogate.");
        }
        appendUtf8(out, static_cast<uint32_t>(unit));
    }
    return out;
}

PropertyValue AstExtractor::parseNumber(const std::string& text) { return parseNumberAs(text, text); }

PropertyValue AstExtractor::parseNumberAs(const std::string& text, const std::string& literal) {
    // The prefixes are tested before the search for a dot or an e, because e is also a hex digit:
    // 0x1e must read as 30, not as a double.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return PropertyValue(parseInteger(text.substr(2), 16, literal));
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
        return PropertyValue(parseInteger(text.substr(2), 8, literal));
    }
    if (text.find_first_of(".eE") != std::string::npos) return PropertyValue(parseDouble(text, literal));
    return PropertyValue(parseInteger(text, 10, literal));
}

PropertyValue AstExtractor::parseNegatedNumber(const std::string& text) {
    try {
        const PropertyValue value = parseNumberAs(text, "-" + text);
        if (value.holds<double>()) return PropertyValue(-value.get<double>());
        // Unsigned subtraction wraps rather than overflows: 5 becomes 2^64 - 5, which reads back
        // as -5.
        return PropertyValue(static_cast<int64_t>(0 - static_cast<uint64_t>(value.get<int64_t>())));
    } catch (const std::out_of_range&) {
        // The magnitude 2^63 is too large as a positive integer yet valid once negated. The digits
        // are read again as unsigned to find exactly that case, in each base, so
        // -0x8000000000000000 works too.
        std::string digits = text;
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            digits = text.substr(2);
            base = 16;
        } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
            digits = text.substr(2);
            base = 8;
        }
        constexpr uint64_t smallestMagnitude = uint64_t{1} << 63;
        try {
            size_t used = 0;
            if (std::stoull(digits, &used, base) == smallestMagnitude && used == digits.size()) {
                return PropertyValue(std::numeric_limits<int64_t>::min());
            }
        } catch (const std::exception&) {
            // Not the smallest integer's magnitude: the first failure stands.
        }
        // The inner handler has ended, so this rethrows the first range error, whose message names
        // the literal with its minus.
        throw;
    }
}

PropertyValue AstExtractor::parseValue(CypherParser::LiteralContext* context) {
    if (!context) return PropertyValue();
    if (auto* string = context->StringLiteral()) return PropertyValue(unescapeStringLiteral(string->getText()));
    if (auto* number = context->numberLiteral()) return parseNumber(textOf(number));
    if (auto* boolean = context->booleanLiteral()) return PropertyValue(boolean->K_TRUE() != nullptr);
    // Reached by null and by map literals; ExpressionBuilder::parseValue deals with maps before it
    // calls this.
    return PropertyValue();
}

// Keys and values are paired by index, and the loop stops at the shorter list, so an unpaired
// entry is dropped. The caller's valueOf turns each expression into a value; a repeated key keeps
// its last one.
PropertyMap AstExtractor::extractProperties(
    CypherParser::PropertiesContext* context,
    const std::function<PropertyValue(CypherParser::ExpressionContext*)>& valueOf) {
    PropertyMap properties;
    if (!context || !context->mapLiteral()) return properties;
    auto keys = context->mapLiteral()->propertyKeyName();
    auto values = context->mapLiteral()->expression();
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        properties.insert_or_assign(nameOf(keys[i]), valueOf(values[i]));
    }
    return properties;
}

}  // namespace graph::parser::cypher::helpers
