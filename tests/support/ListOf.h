#pragma once

// Test support: string lists written inline and read back for comparison,
// and texts made readable for failure messages.

#include "foundation/core/XStrList.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A list holding the texts in order (tags 0).
inline XStrList ListOf(std::initializer_list<const char16_t*> texts)
{
    XStrList list;
    for (const char16_t* text : texts)
        list.Add(text);
    return list;
}

// The texts of a list in order, for EXPECT_EQ against a vector.
inline std::vector<std::u16string> Items(const XStrList& list)
{
    std::vector<std::u16string> items;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        items.emplace_back(list.At(i).View());
    return items;
}

// The same as UTF-8, for readable failure messages.
inline std::vector<std::string> ItemsUtf8(const XStrList& list)
{
    std::vector<std::string> items;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        items.push_back(list.At(i).ToUtf8());
    return items;
}

// A text for a SCOPED_TRACE: its ASCII characters, '?' for every other unit.
inline std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

} // namespace testsupport
