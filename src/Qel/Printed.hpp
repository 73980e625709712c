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

}  // namespace tarnwick
