/*
 * Folds A to Z when a pair is added but not when it is looked up, which leaves that folding to the
 * caller.
 */
#include "server/library/DisplayNameMap.h"

namespace {

std::u16string LowerAsciiLetters(std::u16string_view text)
{
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return lower;
}

} // namespace

bool DisplayNameMap::Find(XStr& text) const
{
    // After Add with the key "Jazz", "jazz" is found and "Jazz" is not.
    const auto it = map_.find(std::u16string(text.View()));
    if (it == map_.end())
        return false;
    text = XStr(std::u16string_view(it->second));
    return true;
}

void DisplayNameMap::Add(const XStr& key, const XStr& text)
{
    map_.emplace(LowerAsciiLetters(key.View()), std::u16string(text.View()));
}
