// The printed-value text form: one notation for every small value the program
// stores or shows (quoted texts with escapes, numbers, lists, tuples, Just/Nothing,
// `fromList [...]` maps, URIs, times, the program's own records), and its
// strict parse.
//
//   printed(value)            the text of a value at top level
//   showPrec(out, prec, v)    appends v's text; prec >= argPrec is argument
//                             position (after "Just ", a constructor's field)
//   parsePrinted<T>(text)     exactly one value of T, or absent
//   printedTypeName<T>()      the type's name as error messages show it
//                             ("Integer", "[Char]", "Maybe Integer", ...)
//
// The program's own types get printed by declaring a `showPrec` overload in
// namespace tarnwick (found by argument-dependent lookup), usually written with
// showConstructor / showRecord below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Qel/Clock.hpp"
#include "Qel/Uri.hpp"

namespace tarnwick {

inline constexpr int argPrec = 11;

// ---- printers of the basic kinds (defined in Printed.cpp) ----
void showPrec(std::string& out, int prec, std::string_view text);  // a text, each char one byte
inline void showPrec(std::string& out, int prec, const std::string& text) {
    showPrec(out, prec, std::string_view(text));
}
inline void showPrec(std::string& out, int prec, const char* text) { showPrec(out, prec, std::string_view(text)); }
void showPrec(std::string& out, int prec, std::int64_t n);
void showPrec(std::string& out, int prec, double x);
void showPrec(std::string& out, int prec, bool b);
void showPrec(std::string& out, int prec, const Uri& uri);
void showPrec(std::string& out, int prec, const UtcTime& t);
void showPrec(std::string& out, int prec, const ZonedTime& t);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, std::int64_t>)
void showPrec(std::string& out, int prec, T n) {
    showPrec(out, prec, static_cast<std::int64_t>(n));
}

// ---- printers of the composite kinds ----
template <class T>
void showPrec(std::string& out, int prec, const std::vector<T>& list);
template <class A, class B>
void showPrec(std::string& out, int prec, const std::pair<A, B>& pair);
template <class... Ts>
void showPrec(std::string& out, int prec, const std::tuple<Ts...>& tuple);
template <class T>
void showPrec(std::string& out, int prec, const std::optional<T>& value);
template <class K, class V, class C>
void showPrec(std::string& out, int prec, const std::map<K, V, C>& map);

template <class T>
void showPrec(std::string& out, int /*prec*/, const std::vector<T>& list) {
    out += '[';
    bool first = true;
    for (const auto& element : list) {
        if (!first) {
            out += ',';
        }
        first = false;
        showPrec(out, 0, element);
    }
    out += ']';
}

template <class A, class B>
void showPrec(std::string& out, int /*prec*/, const std::pair<A, B>& pair) {
    out += '(';
    showPrec(out, 0, pair.first);
    out += ',';
    showPrec(out, 0, pair.second);
    out += ')';
}

template <class... Ts>
void showPrec(std::string& out, int /*prec*/, const std::tuple<Ts...>& tuple) {
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... parts) {
            ((out += first ? "" : ",", first = false, showPrec(out, 0, parts)), ...);
        },
        tuple);
    out += ')';
}

template <class T>
void showPrec(std::string& out, int prec, const std::optional<T>& value) {
    if (!value) {
        out += "Nothing";
        return;
    }
    if (prec >= argPrec) {
        out += '(';
    }
    out += "Just ";
    showPrec(out, argPrec, *value);
    if (prec >= argPrec) {
        out += ')';
    }
}

template <class K, class V, class C>
void showPrec(std::string& out, int prec, const std::map<K, V, C>& map) {
    if (prec >= argPrec) {
        out += '(';
    }
    out += "fromList [";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '(';
        showPrec(out, 0, key);
        out += ',';
        showPrec(out, 0, value);
        out += ')';
    }
    out += ']';
    if (prec >= argPrec) {
        out += ')';
    }
}

template <class T>
[[nodiscard]] std::string printed(const T& value) {
    std::string out;
    showPrec(out, 0, value);
    return out;
}

// A constructor applied to its fields: `Name f1 f2 ...`, each field in argument
// position, the whole in parentheses in argument position.
template <class... Fields>
void showConstructor(std::string& out, int prec, std::string_view name, const Fields&... fields) {
    const bool parens = sizeof...(Fields) > 0 && prec >= argPrec;
    if (parens) {
        out += '(';
    }
    out += name;
    ((out += ' ', showPrec(out, argPrec, fields)), ...);
    if (parens) {
        out += ')';
    }
}

// A record with field names: `Name {a = 1, b = "x"}`; fields are (name, printed value).
void showRecord(std::string& out, int prec, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tarnwick


namespace tarnwick {

// ---- the strict parse (see the top of this header) ----
// Exactly one value of T that takes the whole text (white space may precede
// tokens, nothing may follow the value); absent otherwise. Supported: std::string,
// std::int64_t, double, bool, std::vector, std::pair, std::tuple, std::optional,
// std::map, UtcTime, ZonedTime, and compositions of them.
template <class T>
[[nodiscard]] std::optional<T> parsePrinted(std::string_view text);

// The type's name in messages: "Integer", "Double", "Bool", "[Char]", "[Integer]",
// "Maybe Integer", "(Integer,[Char])", "Map [Char] [Char]", "UTCTime", "ZonedTime".
template <class T>
[[nodiscard]] std::string printedTypeName();

namespace printed_detail {

// The tokens of the notation over one input text (defined in Printed.cpp). Every
// reading function skips the white space before its token; on failure the
// position is unspecified, and the caller goes back to a mark it took.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    [[nodiscard]] std::size_t mark() const { return pos_; }
    void reset(std::size_t mark) { pos_ = mark; }
    // True when nothing at all is left, not even white space.
    [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }

    [[nodiscard]] bool punct(char c);
    // The identifier `name` as a whole token; the position is kept when it is not there.
    [[nodiscard]] bool word(std::string_view name);

    // A quoted text, or a list of character literals.
    [[nodiscard]] std::optional<std::string> text();
    // prec > 6 (argument position) refuses a leading minus sign.
    [[nodiscard]] std::optional<std::int64_t> integer(int prec);
    [[nodiscard]] std::optional<double> floating(int prec);
    [[nodiscard]] std::optional<bool> truth();
    [[nodiscard]] std::optional<UtcTime> utcTime();
    [[nodiscard]] std::optional<ZonedTime> zonedTime();

    // Bounds the nesting of values, so that hostile input cannot exhaust the stack.
    [[nodiscard]] bool enter() { return ++depth_ <= maxDepth; }
    void leave() { --depth_; }

private:
    static constexpr int maxDepth = 100;

    void skipSpace();
    // True after a minus sign, false without one; absent where none may stand.
    [[nodiscard]] std::optional<bool> minusSign(int prec);
    // A character literal, or one inside parentheses; appends its bytes to `out`.
    [[nodiscard]] bool characterInto(std::string& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Reader<T>::own reads T's own form, without enclosing parentheses.
template <class T>
struct Reader;

// T's own form, or T inside any number of parentheses.
template <class T>
[[nodiscard]] std::optional<T> readValue(Lexer& in, int prec);

template <>
struct Reader<std::string> {
    static std::optional<std::string> own(Lexer& in, int /*prec*/) { return in.text(); }
};

template <>
struct Reader<std::int64_t> {
    static std::optional<std::int64_t> own(Lexer& in, int prec) { return in.integer(prec); }
};

template <>
struct Reader<double> {
    static std::optional<double> own(Lexer& in, int prec) { return in.floating(prec); }
};

template <>
struct Reader<bool> {
    static std::optional<bool> own(Lexer& in, int /*prec*/) { return in.truth(); }
};

template <>
struct Reader<UtcTime> {
    static std::optional<UtcTime> own(Lexer& in, int /*prec*/) { return in.utcTime(); }
};

template <>
struct Reader<ZonedTime> {
    static std::optional<ZonedTime> own(Lexer& in, int /*prec*/) { return in.zonedTime(); }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::optional<std::vector<T>> own(Lexer& in, int /*prec*/) {
        if (!in.punct('[')) {
            return std::nullopt;
        }
        std::vector<T> list;
        if (in.punct(']')) {
            return list;
        }
        do {
            auto element = readValue<T>(in, 0);
            if (!element) {
                return std::nullopt;
            }
            list.push_back(std::move(*element));
        } while (in.punct(','));
        if (!in.punct(']')) {
            return std::nullopt;
        }
        return list;
    }
};

template <class A, class B>
struct Reader<std::pair<A, B>> {
    static std::optional<std::pair<A, B>> own(Lexer& in, int /*prec*/) {
        if (!in.punct('(')) {
            return std::nullopt;
        }
        auto first = readValue<A>(in, 0);
        if (!first || !in.punct(',')) {
            return std::nullopt;
        }
        auto second = readValue<B>(in, 0);
        if (!second || !in.punct(')')) {
            return std::nullopt;
        }
        return std::pair<A, B>(std::move(*first), std::move(*second));
    }
};

template <class... Ts>
struct Reader<std::tuple<Ts...>> {
    static_assert(sizeof...(Ts) >= 2, "a printed tuple has at least two components");

    static std::optional<std::tuple<Ts...>> own(Lexer& in, int /*prec*/) {
        std::tuple<std::optional<Ts>...> parts;
        if (!in.punct('(') || !readParts(in, parts, std::index_sequence_for<Ts...>{}) || !in.punct(')')) {
            return std::nullopt;
        }
        return std::apply([](auto&... part) { return std::tuple<Ts...>(std::move(*part)...); }, parts);
    }

private:
    template <std::size_t... I>
    static bool readParts(Lexer& in, std::tuple<std::optional<Ts>...>& parts, std::index_sequence<I...>) {
        return (((I == 0 || in.punct(',')) &&
                 (std::get<I>(parts) = readValue<std::tuple_element_t<I, std::tuple<Ts...>>>(in, 0)).has_value()) &&
                ...);
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::optional<std::optional<T>> own(Lexer& in, int prec) {
        if (in.word("Nothing")) {
            return std::optional<T>{};
        }
        if (prec >= argPrec || !in.word("Just")) {
            return std::nullopt;
        }
        auto value = readValue<T>(in, argPrec);
        if (!value) {
            return std::nullopt;
        }
        return std::optional<T>(std::move(*value));
    }
};

template <class K, class V, class C>
struct Reader<std::map<K, V, C>> {
    static std::optional<std::map<K, V, C>> own(Lexer& in, int prec) {
        if (prec >= argPrec || !in.word("fromList")) {
            return std::nullopt;
        }
        auto pairs = readValue<std::vector<std::pair<K, V>>>(in, argPrec);
        if (!pairs) {
            return std::nullopt;
        }
        std::map<K, V, C> map;
        for (auto& [key, value] : *pairs) {
            map.insert_or_assign(std::move(key), std::move(value));
        }
        return map;
    }
};

// Own form first: when it succeeds it has taken the same balanced text that the
// parenthesised reading would, so nothing is lost by not trying both.
template <class T>
std::optional<T> readValue(Lexer& in, int prec) {
    struct Nesting {
        Lexer& in;
        ~Nesting() { in.leave(); }
    } nesting{in};
    if (!in.enter()) {
        return std::nullopt;
    }
    const std::size_t start = in.mark();
    if (auto value = Reader<T>::own(in, prec)) {
        return value;
    }
    in.reset(start);
    if (in.punct('(')) {
        if (auto value = readValue<T>(in, 0); value && in.punct(')')) {
            return value;
        }
    }
    in.reset(start);
    return std::nullopt;
}

template <class T>
struct TypeName;

// Names with blanks go in parentheses where they are an argument of another name.
[[nodiscard]] inline std::string argumentName(std::string name) {
    return name.find(' ') == std::string::npos ? name : "(" + name + ")";
}

template <>
struct TypeName<std::string> {
    static std::string name() { return "[Char]"; }
};
template <>
struct TypeName<std::int64_t> {
    static std::string name() { return "Integer"; }
};
template <>
struct TypeName<double> {
    static std::string name() { return "Double"; }
};
template <>
struct TypeName<bool> {
    static std::string name() { return "Bool"; }
};
template <>
struct TypeName<UtcTime> {
    static std::string name() { return "UTCTime"; }
};
template <>
struct TypeName<ZonedTime> {
    static std::string name() { return "ZonedTime"; }
};
template <class T>
struct TypeName<std::vector<T>> {
    static std::string name() { return "[" + TypeName<T>::name() + "]"; }
};
template <class A, class B>
struct TypeName<std::pair<A, B>> {
    static std::string name() { return "(" + TypeName<A>::name() + "," + TypeName<B>::name() + ")"; }
};
template <class T0, class... Ts>
struct TypeName<std::tuple<T0, Ts...>> {
    static std::string name() {
        return "(" + TypeName<T0>::name() + (std::string() + ... + ("," + TypeName<Ts>::name())) + ")";
    }
};
template <class T>
struct TypeName<std::optional<T>> {
    static std::string name() { return "Maybe " + argumentName(TypeName<T>::name()); }
};
template <class K, class V, class C>
struct TypeName<std::map<K, V, C>> {
    static std::string name() {
        return "Map " + argumentName(TypeName<K>::name()) + " " + argumentName(TypeName<V>::name());
    }
};

}  // namespace printed_detail

template <class T>
std::optional<T> parsePrinted(std::string_view text) {
    printed_detail::Lexer in(text);
    auto value = printed_detail::readValue<T>(in, 0);
    if (!value || !in.atEnd()) {
        return std::nullopt;
    }
    return value;
}

template <class T>
std::string printedTypeName() {
    return printed_detail::TypeName<T>::name();
}

}  // namespace tarnwick
