#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// Arguments and compile-time checked format strings of XStr::Format.
//
// The conversions are those of the programs' format strings: %s (a UTF-16
// text), %d %i (signed), %u %x %X (unsigned), %c (one UTF-16 unit), %f (a
// double), %% and the flags '+', '0', a width and a '.' precision. Length
// letters ('l', 'h', 'I') and '-', '#', ' ' are accepted and ignored.

enum class XFormatKind : uint8_t { None, Signed, Unsigned, Double, Text };

// One argument, captured by value (texts by pointer and length).
struct XFormatArg {
    XFormatKind kind = XFormatKind::None;
    uint8_t bytes = 0; // width of an integer argument in bytes
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char16_t* s;
    };
    size_t length = 0; // units of a text argument

    constexpr XFormatArg() : i(0) {}

    template <std::integral T>
    constexpr XFormatArg(T value) : i(0)
    {
        bytes = static_cast<uint8_t>(sizeof(T));
        if constexpr (std::is_signed_v<T>) {
            kind = XFormatKind::Signed;
            i = value;
        } else {
            kind = XFormatKind::Unsigned;
            u = value;
        }
    }
    template <std::floating_point T>
    constexpr XFormatArg(T value) : kind(XFormatKind::Double), d(static_cast<double>(value))
    {
    }
    XFormatArg(const char16_t* text) : kind(XFormatKind::Text), s(text)
    {
        length = text ? std::char_traits<char16_t>::length(text) : 0;
    }
    XFormatArg(char16_t* text) : XFormatArg(static_cast<const char16_t*>(text)) {}
    XFormatArg(std::u16string_view text) : kind(XFormatKind::Text), s(text.data()), length(text.size()) {}
    XFormatArg(const std::u16string& text) : XFormatArg(std::u16string_view(text)) {}
    // Any string type with a View() giving a std::u16string_view (XStr).
    template <typename T>
        requires requires(const T& t) {
            { t.View() } -> std::convertible_to<std::u16string_view>;
        }
    XFormatArg(const T& text) : XFormatArg(std::u16string_view(text.View()))
    {
    }
};

namespace xformat_detail {

enum class ArgClass { Integer, Floating, Text, Invalid };

template <typename T>
consteval ArgClass ClassOf()
{
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_integral_v<U>)
        return ArgClass::Integer;
    else if constexpr (std::is_floating_point_v<U>)
        return ArgClass::Floating;
    else if constexpr (std::is_constructible_v<XFormatArg, const T&>)
        return ArgClass::Text;
    else
        return ArgClass::Invalid;
}

// Reached only in constant evaluation, where calling it is a compile error that
// names the problem.
inline void format_string_has_more_conversions_than_arguments() {}
inline void format_string_has_fewer_conversions_than_arguments() {}
inline void format_argument_type_does_not_match_its_conversion() {}
inline void format_string_ends_inside_a_conversion() {}
inline void format_conversion_has_two_dots() {}

consteval void Check(const char16_t* format, const ArgClass* classes, size_t count)
{
    size_t used = 0;
    for (const char16_t* p = format; *p; ++p) {
        if (*p != u'%')
            continue;
        bool dot = false;
        for (;;) {
            ++p;
            char16_t c = *p;
            if (c == 0) {
                format_string_ends_inside_a_conversion();
                return;
            }
            if (c == u'.') {
                if (dot)
                    format_conversion_has_two_dots();
                dot = true;
                continue;
            }
            if (c == u'%')
                break;
            ArgClass want = ArgClass::Invalid;
            if (c == u'c' || c == u'd' || c == u'i' || c == u'u' || c == u'x' || c == u'X')
                want = ArgClass::Integer;
            else if (c == u'f')
                want = ArgClass::Floating;
            else if (c == u's')
                want = ArgClass::Text;
            else
                continue; // flags, digits, length letters
            if (used >= count) {
                format_string_has_more_conversions_than_arguments();
                return;
            }
            if (classes[used] != want)
                format_argument_type_does_not_match_its_conversion();
            ++used;
            break;
        }
    }
    if (used != count)
        format_string_has_fewer_conversions_than_arguments();
}

} // namespace xformat_detail

// A format string literal checked against the argument types at compile time.
template <typename... Args>
struct XFormatString {
    template <typename T>
        requires std::convertible_to<const T&, const char16_t*>
    consteval XFormatString(const T& literal) : text(literal)
    {
        constexpr xformat_detail::ArgClass classes[] = {xformat_detail::ClassOf<Args>()...,
                                                        xformat_detail::ArgClass::Invalid};
        xformat_detail::Check(text, classes, sizeof...(Args));
    }
    const char16_t* text;
};
