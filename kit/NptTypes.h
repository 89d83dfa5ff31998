#pragma once

// Basic types of the UPnP kit: result codes, sizes, the 8-bit text type and
// the list and array types that callers of the kit use.
//
// Results: 0 is success, every failure is negative. The codes that callers
// test are fixed: -1 failure, -20012 not implemented, -20300 read failed,
// -20302 end of stream, -20409 bind failed.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

typedef int NPT_Result;
typedef uint32_t NPT_Size;
typedef uint32_t NPT_Cardinal;
typedef uint64_t NPT_LargeSize;
typedef uint64_t NPT_Position;

constexpr NPT_Result NPT_SUCCESS = 0;
constexpr NPT_Result NPT_FAILURE = -1;
constexpr NPT_Result NPT_ERROR_INVALID_PARAMETERS = -20000;
constexpr NPT_Result NPT_ERROR_OUT_OF_MEMORY = -20001;
constexpr NPT_Result NPT_ERROR_INVALID_STATE = -20005;
constexpr NPT_Result NPT_ERROR_NO_SUCH_ITEM = -20007;
constexpr NPT_Result NPT_ERROR_TIMEOUT = -20008;
constexpr NPT_Result NPT_ERROR_INTERNAL = -20009;
constexpr NPT_Result NPT_ERROR_NOT_IMPLEMENTED = -20012;
constexpr NPT_Result NPT_ERROR_READ_FAILED = -20300;
constexpr NPT_Result NPT_ERROR_WRITE_FAILED = -20301;
constexpr NPT_Result NPT_ERROR_EOS = -20302;
constexpr NPT_Result NPT_ERROR_BIND_FAILED = -20409;

inline bool NPT_SUCCEEDED(NPT_Result r) { return r == NPT_SUCCESS; }
inline bool NPT_FAILED(NPT_Result r) { return r != NPT_SUCCESS; }

// The kit's 8-bit text: bytes, normally UTF-8.
using NPT_String = std::string;
// The kit's doubly linked list and growable array.
template <typename T>
using NPT_List = std::list<T>;
template <typename T>
using NPT_Array = std::vector<T>;

// ASCII-only case rules: protocol names and keywords compare without regard to
// the case of A to Z, whatever bytes surround them.
// (Inline: header names are compared several times for every request.)
inline char NPT_ToLowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool NPT_EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (NPT_ToLowerAscii(a[i]) != NPT_ToLowerAscii(b[i]))
            return false;
    }
    return true;
}
inline bool NPT_StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && NPT_EqualsNoCase(text.substr(0, prefix.size()), prefix);
}
// True when needle occurs in text, A to Z compared without case.
bool NPT_ContainsNoCase(std::string_view text, std::string_view needle);
// Blanks and tabs removed at both ends.
std::string_view NPT_TrimBlanks(std::string_view text);
