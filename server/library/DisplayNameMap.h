#pragma once

#include "foundation/core/XStr.h"

#include <string>
#include <unordered_map>

// Texts shown in place of names and browse-tree paths, filled from the rename
// list and the browse-tree file. Keys are lower-cased (A to Z only) and
// compared exactly; the first text given for a key stays.
class DisplayNameMap {
public:
    // When the lower-cased key (the caller folds A to Z first) is present,
    // text becomes the mapped text and the result is true; else false and
    // text is unchanged.
    bool Find(XStr& text) const;
    // Lower-cases A to Z of key and inserts it with text, unless present.
    void Add(const XStr& key, const XStr& text);

    size_t GetCount() const { return map_.size(); }

private:
    std::unordered_map<std::u16string, std::u16string> map_;
};
