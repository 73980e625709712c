/*
 * Prints values as text in a fixed notation and holds the lexer that reads that notation back. The
 * showPrec overloads append to a string the caller owns, and the precedence they receive decides
 * whether a negative number or a record needs parentheses. The lexer functions take the text and a
 * position, which they move past what they accept; the Lexer members build on them with a position
 * of their own and skip leading blanks. The two halves must change together: the escapes, number
 * forms and zone forms written here are those the lexer understands. A failed read returns absent
 * or false and may leave the position part of the way through.
 */
#include "Qel/Printed.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarnwick {

namespace {

// Indexed by the character code, so the order matters: entry 10 is "n", which prints a line feed
// as \n.
const char* const controlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",  "t",  "n",
                                      "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A quoted string needs no parentheses, so the precedence is not used.
void showPrec(std::string& out, int /*prec*/, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto code = static_cast<unsigned char>(text[i]);
        const bool nextIsDigit = i + 1 < text.size() && isDigit(text[i + 1]);
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code >= 32 && code < 127) {
            out += static_cast<char>(code);
        } else if (code < 32) {
            out += '\\';
            out += controlNames[code];
            // \SO followed by the letter H would read back as \SOH, a different character; the
            // empty escape \& keeps them apart.
            if (code == 14 && i + 1 < text.size() && text[i + 1] == 'H') {
                out += "\\&";
            }
        } else if (code == 127) {
            out += "\\DEL";
        } else {
            // Bytes from 128 up are written one by one in decimal, so the UTF-8 pair C3 A9 becomes
            // \195\169.
            out += '\\';
            out += std::to_string(code);
            // A digit after a decimal escape would be read as part of it: byte 200 followed by "1"
            // is written \200\&1.
            if (nextIsDigit) {
                out += "\\&";
            }
        }
    }
    out += '"';
}

void showPrec(std::string& out, int prec, std::int64_t n) {
    // Minus five prints as -5 up to precedence 6 and as (-5) above it.
    const bool parens = n < 0 && prec > 6;
    if (parens) {
        out += '(';
    }
    out += std::to_string(n);
    if (parens) {
        out += ')';
    }
}

void showPrec(std::string& out, int /*prec*/, bool b) { out += b ? "True" : "False"; }

// The URI's text, written in place, with a password in its user information shown as "...".
void showPrec(std::string& out, int /*prec*/, const Uri& uri) {
    out += uri.scheme;
    if (uri.authority) {
        out += "//";
        const std::string& info = uri.authority->userInfo;
        const std::size_t colon = info.find(':');
        // The user information ends with its "@". "u:p@" has its colon at 1 and size 4, so it
        // shows as "u:...@"; "u:@" has no password and is shown as it is.
        if (colon != std::string::npos && colon + 2 < info.size()) {
            out.append(info, 0, colon);
            out += ":...@";
        } else {
            out += info;
        }
        out += uri.authority->host;
        out += uri.authority->port;
    }
    out += uri.path;
    out += uri.query;
    out += uri.fragment;
}

void showRecord(std::string& out, int prec, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& fields) {
    // As an argument the record is parenthesised as a whole. The field values arrive already
    // printed and are copied unchanged; with no fields the result is the name and " {}".
    if (prec >= argPrec) {
        out += '(';
    }
    out += name;
    out += " {";
    bool first = true;
    for (const auto& [field, value] : fields) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += field;
        out += " = ";
        out += value;
    }
    out += '}';
    if (prec >= argPrec) {
        out += ')';
    }
}

namespace {

// Appends a finite, non-negative double in the shortest digits that read back.
void appendShortestDecimal(std::string& out, double magnitude) {
    // The longest shortest form has 17 digits, a point and an exponent such as e-308, which fits
    // in 32 characters, so the error result is not looked at.
    std::array<char, 32> buffer{};
    const char* const end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = scientific.find('e');
    std::string digits(scientific.substr(0, e));
    // Drops the point after the first digit: "1.25" becomes "125". A single digit has no point to
    // drop.
    if (digits.size() > 1) {
        digits.erase(1, 1);
    }
    const bool negativeExponent = scientific[e + 1] == '-';
    int exponent = 0;
    // Starts behind the sign, because from_chars does not accept a "+".
    std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
    if (negativeExponent) {
        exponent = -exponent;
    }
    // Supplies "0" when no digits are left, so a point is followed by at least one digit.
    const auto rest = [&](std::size_t from) { return from < digits.size() ? digits.substr(from) : std::string("0"); };
    // 0.125 is 1.25e-01 and prints as 0.125, while 0.05 is 5e-02 and takes the exponent form,
    // 5.0e-2.
    if (exponent == -1) {
        out += "0.";
        out += digits;
    } else if (exponent >= 0 && exponent < 7) {
        // The exponent plus one is the number of digits before the point. For 1500 the digits "15"
        // are filled up to "1500" and the result is 1500.0; for 12.5 they split into "12" and "5".
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        std::string integerPart = digits.substr(0, whole);
        integerPart.resize(whole, '0');
        out += integerPart;
        out += '.';
        out += rest(whole);
    } else {
        // From ten million up, and below 0.1, one digit stands before the point: 12000000 prints
        // as 1.2e7.
        out += digits[0];
        out += '.';
        out += rest(1);
        out += 'e';
        out += std::to_string(exponent);
    }
}

// The decimal digits of a value that is not negative, with leading zeros up to width.
void appendPadded(std::string& out, std::int64_t value, int width) {
    // Digits are produced last first and fill the buffer from its end; 24 places hold the 20
    // digits of the largest 64-bit value.
    std::array<char, 24> buffer{};
    auto digit = buffer.end();
    auto rest = static_cast<std::uint64_t>(value);
    // The loop runs at least once, so 0 yields the digit "0".
    do {
        *--digit = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    const auto digits = static_cast<int>(buffer.end() - digit);
    // Only pads and does not cut: 7 at width 2 gives "07", and a five-digit year at width 4 keeps
    // its five digits.
    if (digits < width) {
        out.append(static_cast<std::size_t>(width - digits), '0');
    }
    out.append(digit, buffer.end());
}

// "YYYY-MM-DD HH:MM:SS[.fraction]", the fraction without trailing zeros.
void appendCalendar(std::string& out, const ZonedTime& t) {
    if (t.year < 0) {
        out += '-';
    }
    // The sign has been written already, so year -5 comes out as -0005.
    appendPadded(out, std::abs(static_cast<std::int64_t>(t.year)), 4);
    out += '-';
    appendPadded(out, t.month, 2);
    out += '-';
    appendPadded(out, t.day, 2);
    out += ' ';
    appendPadded(out, t.hour, 2);
    out += ':';
    appendPadded(out, t.minute, 2);
    out += ':';
    appendPadded(out, t.second, 2);
    if (t.nanos != 0) {
        std::string fraction;
        // The leading zeros carry the place value: 5000000 nanoseconds become "005000000" and then
        // ".005". As the value is not 0, a digit remains after the trailing zeros go.
        appendPadded(fraction, t.nanos, 9);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.';
        out += fraction;
    }
}

}  // namespace

void showPrec(std::string& out, int prec, double x) {
    // Tested first because a NaN can carry a sign bit, which must not print as a minus.
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    // The sign bit rather than a comparison with 0, so that negative zero prints as -0.0.
    const bool negative = std::signbit(x);
    const bool parens = negative && prec > 6;
    if (parens) {
        out += '(';
    }
    if (negative) {
        out += '-';
    }
    if (std::isinf(x)) {
        out += "Infinity";
    } else {
        appendShortestDecimal(out, std::fabs(x));
    }
    if (parens) {
        out += ')';
    }
}

void showPrec(std::string& out, int /*prec*/, const UtcTime& t) {
    appendCalendar(out, utcCalendar(t));
    out += " UTC";
}

void showPrec(std::string& out, int /*prec*/, const ZonedTime& t) {
    appendCalendar(out, t);
    out += ' ';
    // The abbreviation is printed in place of the offset, which then does not appear in the text.
    if (!t.zoneAbbreviation.empty()) {
        out += t.zoneAbbreviation;
        return;
    }
    const std::int64_t offset = t.offsetMinutes;
    out += offset < 0 ? '-' : '+';
    // Hours and minutes are taken from the absolute value, as the sign is already written: -210
    // minutes give -0330.
    appendPadded(out, std::abs(offset) / 60, 2);
    appendPadded(out, std::abs(offset) % 60, 2);
}

// ---- the lexer of the strict parse ----

namespace printed_detail {

namespace {

constexpr std::uint32_t maxCodePoint = 0x10FFFF;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentifierStart(char c) { return isLetter(c) || c == '_'; }
bool isIdentifierChar(char c) { return isIdentifierStart(c) || isDigit(c) || c == '\''; }

int digitValue(char c, int base) {
    // Larger than any base used here, so a character that is no digit falls through to -1. So does
    // a digit too large for the base, such as 8 in base 8.
    int value = 36;
    if (isDigit(c)) {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

bool isDigitOf(std::string_view text, std::size_t pos, int base) {
    return pos < text.size() && digitValue(text[pos], base) >= 0;
}

// Moves the position past the digits and returns them as a view into the text, empty when there
// are none.
std::string_view digitRun(std::string_view text, std::size_t& pos, int base) {
    const std::size_t start = pos;
    while (isDigitOf(text, pos, base)) {
        ++pos;
    }
    return text.substr(start, pos - start);
}

// A numeric literal as the notation's lexer sees it: 0x1F, 0o17, 12, 1.5, 2e-3, 1.5E+7.
struct NumberToken {
    int base = 10;
    std::string_view whole;     // the digits before any point, without 0x or 0o
    std::string_view fraction;  // the digits after the point
    std::string_view exponent;  // after the e, with its sign
    std::string_view decimal;   // a base-10 literal as written
    // Judged by how the literal is written, not by its value: 2e3 is no whole number, 0x10 is one.
    [[nodiscard]] bool isWholeNumber() const { return fraction.empty() && exponent.empty(); }
};

std::optional<NumberToken> lexNumber(std::string_view text, std::size_t& pos) {
    if (!isDigitOf(text, pos, 10)) {
        return std::nullopt;
    }
    NumberToken token;
    if (text[pos] == '0' && pos + 1 < text.size()) {
        const char marker = text[pos + 1];
        const int base = marker == 'x' || marker == 'X' ? 16 : marker == 'o' || marker == 'O' ? 8 : 10;
        // A marker without a digit behind it does not count: "0xg" is read as 0, with the position
        // left on the "x".
        if (base != 10 && isDigitOf(text, pos + 2, base)) {
            pos += 2;
            token.base = base;
            token.whole = digitRun(text, pos, base);
            return token;
        }
    }
    const std::size_t start = pos;
    token.whole = digitRun(text, pos, 10);
    // The point belongs to the number only when a digit follows; "12." yields 12 and leaves the
    // point.
    if (pos < text.size() && text[pos] == '.' && isDigitOf(text, pos + 1, 10)) {
        ++pos;
        token.fraction = digitRun(text, pos, 10);
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        const std::size_t sign = pos + 1;
        const std::size_t digits = sign < text.size() && (text[sign] == '+' || text[sign] == '-') ? sign + 1 : sign;
        // An "e" without digits is left unread. For "2e-3" the sign is at index 2, the digits
        // start at 3 and the exponent becomes "-3".
        if (isDigitOf(text, digits, 10)) {
            pos = digits;
            digitRun(text, pos, 10);
            token.exponent = text.substr(sign, pos - sign);
        }
    }
    token.decimal = text.substr(start, pos - start);
    return token;
}

std::optional<std::uint64_t> wholeValue(const NumberToken& token) {
    std::uint64_t value = 0;
    for (const char c : token.whole) {
        // Stops at the first step beyond 64 bits: 18446744073709551615 is still accepted, one more
        // is absent.
        if (__builtin_mul_overflow(value, static_cast<std::uint64_t>(token.base), &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(digitValue(c, token.base)), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Out of the double range: Infinity when the literal is large, 0.0 when it is tiny.
double outOfRange(const NumberToken& token) {
    // Estimates the power of ten from the first digit that is not 0: "123" counts as 3, and
    // "0.001" as -2 for the two zeros after its point.
    const std::size_t firstWhole = token.whole.find_first_not_of('0');
    std::int64_t magnitude = firstWhole != std::string_view::npos
                                 ? static_cast<std::int64_t>(token.whole.size() - firstWhole)
                                 : -static_cast<std::int64_t>(token.fraction.find_first_not_of('0'));
    std::string_view exponentDigits = token.exponent;
    const bool negativeExponent = !exponentDigits.empty() && exponentDigits[0] == '-';
    if (!exponentDigits.empty() && (exponentDigits[0] == '-' || exponentDigits[0] == '+')) {
        exponentDigits.remove_prefix(1);
    }
    // An exponent of more than 12 digits is replaced by a fixed huge one, so that the sum below
    // stays within 64 bits.
    const std::int64_t exponent = exponentDigits.size() > 12 ? 1'000'000'000'000 : [&] {
        std::int64_t value = 0;
        std::from_chars(exponentDigits.data(), exponentDigits.data() + exponentDigits.size(), value);
        return value;
    }();
    // For 1e400 this gives 1 + 400, hence Infinity; for 1e-400 it gives 1 - 400, hence 0.0.
    magnitude += negativeExponent ? -exponent : exponent;
    return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::optional<double> doubleValue(const NumberToken& token) {
    if (token.base != 10) {
        // Hexadecimal and octal literals go through the integer, so one beyond 64 bits is absent
        // instead of rounded.
        const auto whole = wholeValue(token);
        return whole ? std::optional<double>(static_cast<double>(*whole)) : std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(token.decimal.data(), token.decimal.data() + token.decimal.size(), value);
    // from_chars leaves the value unchanged here and does not tell too large from too small.
    if (error == std::errc::result_out_of_range) {
        return outOfRange(token);
    }
    if (error != std::errc{} || end != token.decimal.data() + token.decimal.size()) {
        return std::nullopt;
    }
    return value;
}

// Appends the character of a code: a byte up to 255, UTF-8 above.
bool appendCode(std::string& out, std::uint32_t code) {
    // The counterpart of the string printer, which writes each high byte as its own escape:
    // \195\169 gives back the two bytes C3 A9. Code 8364 is above the limit and becomes the UTF-8
    // bytes E2 82 AC.
    if (code < 256) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code <= maxCodePoint) {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        return false;
    }
    return true;
}

struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

// Longer names first: SOH must win over SO.
constexpr std::array<NamedCode, 34> namedCodes{{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},  {"ACK", 6},
    {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20}, {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26}, {"ESC", 27}, {"DEL", 127}, {"BS", 8},
    {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},  {"SO", 14},  {"SI", 15},
    {"EM", 25},  {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},
}};

std::optional<std::uint32_t> numericEscape(std::string_view text, std::size_t& pos, int base) {
    if (!isDigitOf(text, pos, base)) {
        return std::nullopt;
    }
    std::uint32_t code = 0;
    while (isDigitOf(text, pos, base)) {
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digitValue(text[pos], base));
        // Checked after each digit, so the multiplication cannot overflow 32 bits however long the
        // run is.
        if (code > maxCodePoint) {
            return std::nullopt;
        }
        ++pos;
    }
    return code;
}

// The code of the escape after a backslash (not the empty escape, not a gap).
std::optional<std::uint32_t> escapeCode(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const char c = text[pos];
    constexpr std::array<std::pair<char, char>, 10> singles{{{'a', '\a'},
                                                             {'b', '\b'},
                                                             {'f', '\f'},
                                                             {'n', '\n'},
                                                             {'r', '\r'},
                                                             {'t', '\t'},
                                                             {'v', '\v'},
                                                             {'\\', '\\'},
                                                             {'"', '"'},
                                                             {'\'', '\''}}};
    // One-letter escapes come first; their letters are lower case and the names below are upper
    // case, so neither hides the other.
    for (const auto& [letter, code] : singles) {
        if (letter == c) {
            ++pos;
            return static_cast<unsigned char>(code);
        }
    }
    if (c == '^') {
        if (pos + 1 < text.size() && text[pos + 1] >= '@' && text[pos + 1] <= '_') {
            // The position is already past both characters, so pos - 1 is the letter: \^A gives 1
            // and \^@ gives 0.
            pos += 2;
            return static_cast<std::uint32_t>(text[pos - 1] - '@');
        }
        return std::nullopt;
    }
    if (isDigit(c)) {
        return numericEscape(text, pos, 10);
    }
    if (c == 'x' || c == 'o') {
        ++pos;
        return numericEscape(text, pos, c == 'x' ? 16 : 8);
    }
    for (const auto& [name, code] : namedCodes) {
        // Compares only the beginning of the remaining text, so the first name in the table that
        // fits wins. Near the end substr returns fewer characters and the comparison fails.
        if (text.substr(pos, name.size()) == name) {
            pos += name.size();
            return code;
        }
    }
    return std::nullopt;
}

std::optional<std::string> stringLiteral(std::string_view text, std::size_t& pos) {
    // Skips the opening quote, which the caller has seen.
    ++pos;
    std::string out;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') {
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // The empty escape adds nothing but ends the escape before it: \200\&1 is byte 200 and
        // then "1".
        if (pos < text.size() && text[pos] == '&') {
            ++pos;
            continue;
        }
        // A gap, which is white space between two backslashes, adds nothing and lets a literal run
        // over several lines. White space not closed by a backslash fails.
        if (pos < text.size() && isSpace(text[pos])) {
            while (pos < text.size() && isSpace(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] == '\\') {
                ++pos;
                continue;
            }
            return std::nullopt;
        }
        const auto code = escapeCode(text, pos);
        if (!code || !appendCode(out, *code)) {
            return std::nullopt;
        }
    }
    // The text ended before the closing quote.
    return std::nullopt;
}

bool charLiteralInto(std::string_view text, std::size_t& pos, std::string& out) {
    ++pos;
    // Two quotes with nothing between them are no character.
    if (pos >= text.size() || text[pos] == '\'') {
        return false;
    }
    if (text[pos] == '\\') {
        ++pos;
        const auto code = escapeCode(text, pos);
        // On failure out may already have grown in other steps of the list; the caller drops the
        // whole string then.
        if (!code || !appendCode(out, *code)) {
            return false;
        }
    } else {
        out += text[pos++];
    }
    if (pos >= text.size() || text[pos] != '\'') {
        return false;
    }
    ++pos;
    return true;
}

std::optional<int> fixedDigits(std::string_view text, std::size_t& pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i, ++pos) {
        // Exactly count digits are required, so a month written "7" is refused where "07" passes.
        if (!isDigitOf(text, pos, 10)) {
            return std::nullopt;
        }
        value = value * 10 + (text[pos] - '0');
    }
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// True only when at least one blank was passed, which makes the blank between date, time and zone
// mandatory.
bool spaces(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && isSpace(text[pos])) {
        ++pos;
    }
    return pos > start;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" of a real date; digits of the fraction past
// nanoseconds are dropped.
std::optional<ZonedTime> calendar(std::string_view text, std::size_t& pos) {
    ZonedTime t;
    const bool negativeYear = expect(text, pos, '-');
    const std::string_view yearDigits = digitRun(text, pos, 10);
    if (yearDigits.size() < 4 || yearDigits.size() > 5) {
        return std::nullopt;
    }
    std::from_chars(yearDigits.data(), yearDigits.data() + yearDigits.size(), t.year);
    if (negativeYear) {
        t.year = -t.year;
    }
    // Each step runs only when the one before succeeded, so a present second proves that month,
    // day, hour and minute are present too.
    const auto month = expect(text, pos, '-') ? fixedDigits(text, pos, 2) : std::nullopt;
    const auto day = month && expect(text, pos, '-') ? fixedDigits(text, pos, 2) : std::nullopt;
    const auto hour = day && spaces(text, pos) ? fixedDigits(text, pos, 2) : std::nullopt;
    const auto minute = hour && expect(text, pos, ':') ? fixedDigits(text, pos, 2) : std::nullopt;
    const auto second = minute && expect(text, pos, ':') ? fixedDigits(text, pos, 2) : std::nullopt;
    if (!second) {
        return std::nullopt;
    }
    if (expect(text, pos, '.')) {
        const std::string_view fraction = digitRun(text, pos, 10);
        if (fraction.empty()) {
            return std::nullopt;
        }
        // Cut or filled to nine digits, so the text is a count of nanoseconds: ".5" becomes
        // "500000000".
        std::string nanos(fraction.substr(0, 9));
        nanos.resize(9, '0');
        std::from_chars(nanos.data(), nanos.data() + nanos.size(), t.nanos);
    }
    // ok() refuses dates that do not exist, such as 30 February.
    const std::chrono::year_month_day date{std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // The year is tested separately because chrono's year covers only this range, while five
    // digits can exceed it. Second 60 is let through for leap seconds.
    if (t.year < -32767 || t.year > 32767 || !date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    t.month = *month;
    t.day = *day;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    return t;
}

// The printed form names a zone without its offset; these names are understood.
int offsetOfZoneName(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, int>, 11> known{{{"UTC", 0},
                                                                      {"UT", 0},
                                                                      {"GMT", 0},
                                                                      {"EST", -300},
                                                                      {"EDT", -240},
                                                                      {"CST", -360},
                                                                      {"CDT", -300},
                                                                      {"MST", -420},
                                                                      {"MDT", -360},
                                                                      {"PST", -480},
                                                                      {"PDT", -420}}};
    for (const auto& [zone, offset] : known) {
        if (zone == name) {
            return offset;
        }
    }
    // A name outside the table reads as offset 0; zonedTime still keeps the name itself.
    return 0;
}

}  // namespace

void Lexer::skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
        ++pos_;
    }
}

// Blanks are skipped even when the character does not match, so a caller can go on to test
// another.
bool Lexer::punct(char c) {
    skipSpace();
    return expect(text_, pos_, c);
}

// Compares the whole identifier, so "Truest" does not match "True". Without a match the position
// moves only past the blanks.
bool Lexer::word(std::string_view name) {
    skipSpace();
    std::size_t end = pos_;
    if (end < text_.size() && isIdentifierStart(text_[end])) {
        while (end < text_.size() && isIdentifierChar(text_[end])) {
            ++end;
        }
    }
    if (end == pos_ || text_.substr(pos_, end - pos_) != name) {
        return false;
    }
    pos_ = end;
    return true;
}

bool Lexer::characterInto(std::string& out) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '\'') {
        return charLiteralInto(text_, pos_, out);
    }
    // A character may stand in parentheses, and each pair recurses once, as in (('a')). enter
    // comes before the recursion and leave follows on success and failure alike.
    const bool nested = enter();
    const bool ok = nested && punct('(') && characterInto(out) && punct(')');
    leave();
    return ok;
}

// Accepts a quoted string or a list of characters: "ab" and ['a', 'b'] give the same text, and []
// gives the empty one.
std::optional<std::string> Lexer::text() {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '"') {
        return stringLiteral(text_, pos_);
    }
    if (!punct('[')) {
        return std::nullopt;
    }
    std::string out;
    if (punct(']')) {
        return out;
    }
    // After a comma another character is required, so a trailing comma fails.
    do {
        if (!characterInto(out)) {
            return std::nullopt;
        }
    } while (punct(','));
    if (!punct(']')) {
        return std::nullopt;
    }
    return out;
}

// Has three outcomes: false for no sign, true for a sign that has been consumed, and absent for a
// sign not allowed at this precedence.
std::optional<bool> Lexer::minusSign(int prec) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '-') {
        return false;
    }
    // Matches the printer, which puts a negative number in parentheses above precedence 6.
    if (prec > 6) {
        return std::nullopt;
    }
    ++pos_;
    skipSpace();
    return true;
}

std::optional<std::int64_t> Lexer::integer(int prec) {
    const auto sign = minusSign(prec);
    if (!sign) {
        return std::nullopt;
    }
    const bool negative = *sign;
    const auto token = lexNumber(text_, pos_);
    // "1.0" and "1e3" are refused as integers, even though their values are whole.
    if (!token || !token->isWholeNumber()) {
        return std::nullopt;
    }
    const auto magnitude = wholeValue(*token);
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 9223372036854775808 is accepted only behind a minus.
    if (!magnitude || *magnitude > maxValue + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    if (negative) {
        // Negated while still unsigned, because the smallest 64-bit integer has no positive
        // counterpart to negate.
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> Lexer::floating(int prec) {
    const auto sign = minusSign(prec);
    if (!sign) {
        return std::nullopt;
    }
    const bool negative = *sign;
    std::optional<double> value;
    // The words are tried before the digits; word() leaves the position at the number when neither
    // fits.
    if (word("NaN")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (word("Infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (const auto token = lexNumber(text_, pos_)) {
        value = doubleValue(*token);
    }
    // The sign is applied last, which also turns 0.0 into negative zero, as the printer writes it.
    if (value && negative) {
        *value = -*value;
    }
    return value;
}

std::optional<bool> Lexer::truth() {
    if (word("True")) {
        return true;
    }
    if (word("False")) {
        return false;
    }
    return std::nullopt;
}

std::optional<UtcTime> Lexer::utcTime() {
    skipSpace();
    const auto t = calendar(text_, pos_);
    UtcTime utc;
    // The order matters: the conversion runs only once the date, the blank and the word UTC have
    // been read, and utc is returned only if it succeeds.
    if (!t || !spaces(text_, pos_) || !word("UTC") || !fromUtcCalendar(*t, utc)) {
        return std::nullopt;
    }
    return utc;
}

std::optional<ZonedTime> Lexer::zonedTime() {
    skipSpace();
    auto t = calendar(text_, pos_);
    if (!t || !spaces(text_, pos_) || pos_ >= text_.size()) {
        return std::nullopt;
    }
    const char first = text_[pos_];
    if (first == '+' || first == '-') {
        const int sign = first == '-' ? -1 : 1;
        std::size_t end = pos_ + 1;
        const std::string_view digits = digitRun(text_, end, 10);
        // "-0330" gives -(3 * 60 + 30) = -210 minutes. Minutes of 60 or more, as in "+0560", fall
        // through to the refusal.
        if (digits.size() == 4 && (digits[2] - '0') * 10 + (digits[3] - '0') < 60) {
            const int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
            t->offsetMinutes = sign * (hours * 60 + (digits[2] - '0') * 10 + (digits[3] - '0'));
        } else if (digits.size() == 2) {
            // A zone whose abbreviation is its offset in hours, as "+04".
            t->zoneAbbreviation = std::string(text_.substr(pos_, 3));
            // "+04" gives 240 minutes. The sign and digits are also kept as the abbreviation, so
            // the time prints with "+04" again and not "+0400".
            t->offsetMinutes = sign * ((digits[0] - '0') * 10 + (digits[1] - '0')) * 60;
        } else {
            return std::nullopt;
        }
        // Set only on success, as the digits were read with a position of their own.
        pos_ = end;
        return t;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isLetter(text_[pos_])) {
        ++pos_;
    }
    // Neither a sign nor a letter follows the blank, so no zone is given.
    if (pos_ == start) {
        return std::nullopt;
    }
    t->zoneAbbreviation = std::string(text_.substr(start, pos_ - start));
    t->offsetMinutes = offsetOfZoneName(t->zoneAbbreviation);
    return t;
}

}  // namespace printed_detail

}  // namespace tarnwick
