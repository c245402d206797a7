/*
 * Turns "{}"-style strings and their arguments into text at run time and writes them as log lines.
 * format wraps each argument as a FormatArg; vformat walks the string, parses the spec of each
 * field and calls that argument's print function, which lands in formatValue. There the type
 * decides the conversion, and emitPadded applies width and alignment. The level functions of Log
 * all end in its private write, debug only when its flag is on. A format_error raised on the way
 * is not caught here, so it reaches whoever logged the line.
 */
#pragma once

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace graph::log {

// Thrown when a format string does not fit its arguments.
class format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// The part of a replacement field after ':' that this formatter understands:
// [[fill]align][sign][#][0][width][.precision][type]
struct FormatSpec {
    char fill = ' ';
    char align = 0;  // '<', '>', '^' or 0 for the type's default
    // '-' is accepted in a spec but stored as 0, since a minus on negative values is the default
    // anyway.
    char sign = 0;   // '+', ' ' or 0
    bool alternate = false;
    bool zeroPad = false;
    int width = 0;
    // -1 means no precision was given, which keeps an explicit ".0" distinguishable.
    int precision = -1;
    char type = 0;
};

// Reads the parts left to right with one cursor, i; each part is optional, so an empty spec yields
// the defaults. Characters left over after the type make the spec invalid. "08.3f" gives zeroPad,
// width 8, precision 3 and type 'f'.
inline FormatSpec parseSpec(std::string_view s) {
    FormatSpec spec;
    size_t i = 0;
    auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^'; };
    // The second character is tested first so that an alignment character can itself be the fill:
    // "<>5" means fill '<', align right, width 5.
    if (s.size() >= 2 && isAlign(s[1])) {
        spec.fill = s[0];
        spec.align = s[1];
        i = 2;
    } else if (!s.empty() && isAlign(s[0])) {
        spec.align = s[0];
        i = 1;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
        spec.sign = s[i] == '-' ? 0 : s[i];
        ++i;
    }
    if (i < s.size() && s[i] == '#') {
        spec.alternate = true;
        ++i;
    }
    // A leading zero is a flag and not a digit of the width, so it must be consumed before the
    // width is read.
    if (i < s.size() && s[i] == '0') {
        spec.zeroPad = true;
        ++i;
    }
    auto readNumber = [&](int& out) {
        bool any = false;
        int v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Checked before the multiplication, so v can reach at most 100000 * 10 + 9 and never
            // overflows an int.
            if (v > 100000) throw format_error("Format width or precision is too large.");
            v = v * 10 + (s[i] - '0');
            ++i;
            any = true;
        }
        if (any) out = v;
        return any;
    };
    readNumber(spec.width);
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!readNumber(spec.precision)) throw format_error("Missing precision in format field.");
    }
    if (i < s.size()) {
        // Any character passes as the type here; whether it suits the value is decided in
        // formatValue and formatInteger.
        spec.type = s[i];
        ++i;
    }
    if (i != s.size()) throw format_error("Invalid format field.");
    return spec;
}

// Pads an already formatted value to the requested width.
inline void emitPadded(std::string& out, const std::string& text, const FormatSpec& spec, bool numeric) {
    const size_t width = static_cast<size_t>(spec.width);
    // The width is a minimum: longer text is written whole, never cut.
    if (text.size() >= width) {
        out += text;
        return;
    }
    const size_t pad = width - text.size();
    // An explicit alignment switches zero padding off and the fill character is used instead. With
    // zero padding, "0xff" at width 8 has a lead of 2 and a pad of 4, giving "0x0000ff".
    if (numeric && spec.zeroPad && spec.align == 0) {
        // Zeros go after any sign or base prefix.
        size_t lead = 0;
        if (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) lead = 1;
        if (text.size() >= lead + 2 && text[lead] == '0' &&
            (text[lead + 1] == 'x' || text[lead + 1] == 'X' || text[lead + 1] == 'b' || text[lead + 1] == 'B')) {
            lead += 2;
        }
        out.append(text, 0, lead);
        out.append(pad, '0');
        out.append(text, lead, std::string::npos);
        return;
    }
    // Without an explicit alignment, numbers go to the right and everything else to the left.
    char align = spec.align != 0 ? spec.align : (numeric ? '>' : '<');
    if (align == '<') {
        out += text;
        out.append(pad, spec.fill);
    } else if (align == '>') {
        out.append(pad, spec.fill);
        out += text;
    } else {
        // When the padding is odd, the extra character goes on the right: "ab" at width 5 gets one
        // before and two after.
        out.append(pad / 2, spec.fill);
        out += text;
        out.append(pad - pad / 2, spec.fill);
    }
}

// Builds sign, optional base prefix and digits, but no padding, which is left to emitPadded. The
// order matters, because emitPadded looks for the sign first and the prefix right behind it when
// it inserts zeros.
template <typename T>
std::string formatInteger(T value, const FormatSpec& spec) {
    using U = std::make_unsigned_t<T>;
    const bool negative = std::is_signed_v<T> && value < 0;
    // Negating in the unsigned type keeps the smallest value correct: for an int8_t of -128, 0 -
    // 128 wraps to 128, which the signed type could not hold.
    U mag = negative ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    std::string prefix;
    switch (spec.type) {
        case 0: case 'd': break;
        case 'x': base = 16; prefix = "0x"; break;
        case 'X': base = 16; digits = "0123456789ABCDEF"; prefix = "0X"; break;
        case 'o': base = 8; prefix = "0"; break;
        case 'b': base = 2; prefix = "0b"; break;
        case 'B': base = 2; prefix = "0B"; break;
        default: throw format_error("Invalid format type for an integer.");
    }
    std::string body;
    // The loop body runs at least once, so zero yields "0" and not an empty string. Digits come
    // out lowest first, hence the insertion at the front.
    do {
        body.insert(body.begin(), digits[mag % base]);
        mag /= base;
    } while (mag != 0);
    std::string text;
    if (negative) text += '-';
    else if (spec.sign) text += spec.sign;
    // Octal zero already reads "0", so the prefix is dropped there to avoid "00".
    if (spec.alternate && !(base == 8 && body == "0")) text += prefix;
    text += body;
    return text;
}

// Chooses the conversion at compile time, and the order of the tests matters: bool and char are
// integral types too, so they must be caught before the general integer branch. int8_t and uint8_t
// are not char and therefore print as numbers.
template <typename T>
void formatValue(std::string& out, const T& value, const FormatSpec& spec) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        if (spec.type != 0 && spec.type != 's') {
            emitPadded(out, formatInteger<int>(value ? 1 : 0, spec), spec, true);
        } else {
            emitPadded(out, value ? "true" : "false", spec, false);
        }
    } else if constexpr (std::is_same_v<D, char>) {
        // A char prints as a character unless another type is asked for: 'A' with "{:d}" gives 65.
        if (spec.type != 0 && spec.type != 'c') {
            emitPadded(out, formatInteger<int>(value, spec), spec, true);
        } else {
            emitPadded(out, std::string(1, value), spec, false);
        }
    } else if constexpr (std::is_integral_v<D>) {
        if (spec.type == 'c') {
            emitPadded(out, std::string(1, static_cast<char>(value)), spec, false);
        } else {
            emitPadded(out, formatInteger<D>(value, spec), spec, true);
        }
    } else if constexpr (std::is_enum_v<D>) {
        using Under = std::underlying_type_t<D>;
        // An enum prints as its underlying number; the recursive call applies the same rules to
        // that type.
        formatValue(out, static_cast<Under>(value), spec);
    } else if constexpr (std::is_floating_point_v<D>) {
        char buf[512];
        std::to_chars_result res;
        const bool upper = spec.type == 'F' || spec.type == 'E' || spec.type == 'G';
        switch (spec.type) {
            case 0:
                // With neither type nor precision, to_chars gives the shortest text that reads
                // back as the same value, so 0.1 prints as "0.1". The lettered types fall back to
                // a precision of 6.
                res = spec.precision >= 0
                          ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, spec.precision)
                          : std::to_chars(buf, buf + sizeof buf, value);
                break;
            case 'f': case 'F':
                res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                                    spec.precision >= 0 ? spec.precision : 6);
                break;
            case 'e': case 'E':
                res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                                    spec.precision >= 0 ? spec.precision : 6);
                break;
            case 'g': case 'G':
                res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general,
                                    spec.precision >= 0 ? spec.precision : 6);
                break;
            default: throw format_error("Invalid format type for a floating-point value.");
        }
        // to_chars reports an error when the text does not fit buf, for instance with a very large
        // precision; buf must not be read in that case.
        if (res.ec != std::errc{}) throw format_error("Floating-point value does not fit its format.");
        std::string text(buf, res.ptr);
        if (upper) {
            // to_chars writes lower case only, so the upper-case types convert the finished text,
            // which also covers the exponent letter, "inf" and "nan".
            for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        if (spec.sign != 0 && !text.empty() && text[0] != '-') text.insert(text.begin(), spec.sign);
        emitPadded(out, text, spec, true);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        std::string_view sv(value);
        // For strings the precision is a maximum length in bytes: "{:.3}" turns "commit" into
        // "com".
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < sv.size()) sv = sv.substr(0, spec.precision);
        emitPadded(out, std::string(sv), spec, false);
    } else if constexpr (std::is_pointer_v<D>) {
        std::ostringstream os;
        os << static_cast<const void*>(value);
        emitPadded(out, os.str(), spec, false);
    } else {
        // Types not handled above need an operator<< for std::ostream; of the spec, only width,
        // fill and alignment have an effect on them.
        std::ostringstream os;
        os << value;
        emitPadded(out, os.str(), spec, false);
    }
}

// One type-erased argument: a pointer to it and the function that prints it.
struct FormatArg {
    const void* value;
    void (*print)(std::string&, const void*, const FormatSpec&);
};

// Keeps only the address of the value, so the argument must outlive the FormatArg. The lambda
// captures nothing and thus converts to a plain function pointer; it remembers T and casts the
// address back to it.
template <typename T>
FormatArg makeArg(const T& value) {
    return FormatArg{static_cast<const void*>(&value), [](std::string& out, const void* p, const FormatSpec& spec) {
                         formatValue(out, *static_cast<const T*>(p), spec);
                     }};
}

// Replaces "{}", "{N}" and "{:spec}" / "{N:spec}" fields; "{{" and "}}" are
// literal braces. Mismatches throw format_error, as the line is parsed at run
// time.
inline std::string vformat(std::string_view fmt, const FormatArg* args, size_t count) {
    std::string out;
    out.reserve(fmt.size() + 16 * count);
    size_t next = 0;
    bool manual = false;
    bool automatic = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c == '}') {
            if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw format_error("Unmatched '}' in format string.");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // The field ends at the first '}', so a spec can contain neither a nested field nor '}' as
        // its fill.
        const size_t close = fmt.find('}', i + 1);
        if (close == std::string_view::npos) throw format_error("Unmatched '{' in format string.");
        std::string_view field = fmt.substr(i + 1, close - i - 1);
        const size_t colon = field.find(':');
        std::string_view indexPart = field.substr(0, colon);
        std::string_view specPart = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
        size_t index;
        if (indexPart.empty()) {
            if (manual) throw format_error("Cannot mix automatic and manual argument indexing.");
            automatic = true;
            index = next++;
        } else {
            if (automatic) throw format_error("Cannot mix automatic and manual argument indexing.");
            manual = true;
            index = 0;
            for (char d : indexPart) {
                // The bound is tested before each multiplication, which keeps a long run of digits
                // from overflowing index.
                if (d < '0' || d > '9' || index > 1000000) throw format_error("Invalid argument index in format string.");
                index = index * 10 + static_cast<size_t>(d - '0');
            }
        }
        if (index >= count) throw format_error("Argument index out of range in format string.");
        args[index].print(out, args[index].value, parseSpec(specPart));
        i = close;
    }
    return out;
}

}  // namespace detail

// Formats a "{}"-style string at run time.
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    // An array of length zero is not allowed, hence the separate call. The string is still parsed,
    // so "{{" becomes "{" and a stray "{}" throws.
    if constexpr (sizeof...(Args) == 0) {
        return detail::vformat(fmt, nullptr, 0);
    } else {
        const detail::FormatArg list[] = {detail::makeArg(args)...};
        return detail::vformat(fmt, list, sizeof...(Args));
    }
}

// The engine's one process-wide logger: whole lines under one mutex, flushed
// at once.
class Log {
public:
    // Serialises every log line of the process, prefix to flush.
    static inline std::mutex mutex_;
    // Debug lines are written only while this is on; the configuration
    // manager turns it from "log.level".
    static inline std::atomic<bool> debugEnabled_{false};

    template <typename... Args>
    static void info(std::string_view fmt, Args&&... args) {
        write(std::cout, "[INFO] ", "", fmt, args...);
    }

    template <typename... Args>
    static void warn(std::string_view fmt, Args&&... args) {
        write(std::cout, "\x1b[1;35m[WARN] ", "\x1b[0m", fmt, args...);
    }

    template <typename... Args>
    static void error(std::string_view fmt, Args&&... args) {
        write(std::cerr, "\x1b[1;31m[ERROR] ", "\x1b[0m", fmt, args...);
    }

    template <typename... Args>
    static void debug(std::string_view fmt, Args&&... args) {
        // Tested before any formatting, so a suppressed line costs one atomic load plus whatever
        // the caller spent on evaluating its arguments.
        if (!debugEnabled_.load(std::memory_order_relaxed)) return;
        write(std::cout, "\x1b[1;33m[DEBUG] ", "\x1b[0m", fmt, args...);
    }

private:
    template <typename... Args>
    static void write(std::ostream& os, const char* prefix, const char* suffix, std::string_view fmt,
                      const Args&... args) {
        // Formatting happens under this non-recursive mutex, so an argument's operator<< must not
        // log anything itself: it would wait for a lock its own thread holds.
        std::lock_guard<std::mutex> lock(mutex_);
        os << prefix;
        const std::string text = graph::log::format(fmt, args...);
        os << text << suffix << std::endl;
    }
};

}  // namespace graph::log
