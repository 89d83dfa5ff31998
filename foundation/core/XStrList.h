#pragma once

#include "foundation/core/XPtrList.h"
#include "foundation/core/XStr.h"

#include <cstdint>

// The owning list of strings: an ordered array of heap XStr items, each with
// its own 64-bit tag. Indexes are 0-based. Comparisons fold ASCII letters only,
// except the natural order, which also folds accents and Unicode case.
// Not safe for concurrent use.
class XStrList {
public:
    XStrList() = default;
    XStrList(const XStrList& other);
    XStrList& operator=(const XStrList& other);
    // An empty list, then Split(text, sep) when text is given.
    XStrList(const char16_t* text, const char16_t* sep);
    ~XStrList();

    int64_t GetCount() const { return items_.GetCount(); }
    // The item at a 0-based index within 0..count-1.
    XStr& At(int64_t index) { return *static_cast<XStr*>(items_.At(index)); }
    const XStr& At(int64_t index) const { return *static_cast<const XStr*>(items_.At(index)); }

    // Appends a new item (a null text gives an empty item).
    void Add(const char16_t* text, uint64_t tag = 0);
    // Appends a new item that takes over the text and tag of s; s becomes empty
    // with tag 0.
    void AddMove(XStr& s);
    // Inserts an item with tag 0 before index; -1 or an index beyond the end appends.
    void InsertAt(int64_t index, const char16_t* text);
    // Deletes the item at index; nothing when index is outside the list.
    void RemoveAt(int64_t index);
    // Deletes every item and returns to the inline entries.
    void Clear();
    // Appends copies (text and tag) of the other's items, in order.
    void AddAll(const XStrList& other);
    // Appends copies of the other's items, then clears the other.
    void TakeAll(XStrList& other);
    // Whether an item equals text, exactly or with ASCII A-Z folded. False for null.
    bool Contains(const char16_t* text, bool nocase) const;
    // Deletes every item exactly equal to text and returns how many went.
    int64_t RemoveAll(const char16_t* text);
    // Code-unit order, or ASCII case-insensitive order. Not stable.
    void Sort(bool nocase);
    // Natural order (CompareNatural). Not stable.
    void SortNatural();
    // Appends the pieces of text between occurrences of sep (case-sensitive);
    // a text ending in sep gives an empty last piece. The list is not cleared.
    void Split(const char16_t* text, const char16_t* sep);
    // All items in order with sep between neighbours; a null sep gives "".
    XStr Join(const char16_t* sep) const;
    // Removes every item that begins with prefix (exact characters), keeping
    // the order of the rest.
    void RemoveStartingWith(const char16_t* prefix);
    // True when the item at index begins with "127."; false past the end.
    bool IsLoopbackAt(int64_t index) const;

private:
    XPtrList items_;
};

// Destroys and frees a heap item of a list.
void DeleteXStr(XStr* s);

// Clears list and fills it with the lines of text. Lines end at CR; any LFs
// right after a CR belong to the line end, while an LF without a CR in front
// stays in the line. Nothing after the last line end gives no empty last line.
void SplitLines(const char16_t* text, XStrList& list);

// -1, 0 or 1 in the natural order for display. Digit runs compare by value
// ('track2' before 'track10'). Other units compare folded (FoldAccentToAscii,
// then A-Z to a-z); where two units fold alike, the raw units decide at once,
// so 'Ab' sorts before 'aa' and 'e' before 'e-acute'. Characters without an
// ASCII letter fold to '_'; two different ones of those compare by their
// Unicode case and accent folding before their raw units.
int CompareNatural(const char16_t* a, const char16_t* b);

// The ASCII letter of an accented Latin letter; a unit below 128 unchanged;
// any other unit '_'.
char16_t FoldAccentToAscii(char16_t c);
