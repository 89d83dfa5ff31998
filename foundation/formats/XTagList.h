#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// One item of a tag list: a name, a value and optional binary data (album art).
// The 64-bit tags of the two texts travel with copies but are not written to a
// tag block.
struct XTagItem {
    XTagItem() = default;
    XTagItem(const XTagItem&) = delete;
    XTagItem& operator=(const XTagItem&) = delete;

    // A deep copy: both texts with their tags, and the data bytes.
    std::unique_ptr<XTagItem> Clone() const;

    XStr name;
    XStr value;
    XBuffer data; // the data length is its size; empty for text-only items
};

// The owning, ordered item storage of XTagList with its current-item pointer.
class XTagItemList {
public:
    XTagItemList() = default;
    XTagItemList(const XTagItemList&) = delete;
    XTagItemList& operator=(const XTagItemList&) = delete;
    // Takes the other's items and current item over; the other is left empty.
    XTagItemList(XTagItemList&& other) noexcept;
    XTagItemList& operator=(XTagItemList&& other) noexcept;

    // Appends a new empty item, which becomes the current item.
    XTagItem* AddNew();
    // Deletes every item and clears the current item.
    void Clear();

    int64_t GetCount() const { return static_cast<int64_t>(items_.size()); }
    // The item at a 0-based index; null outside 0..count-1.
    XTagItem* At(int64_t index) const;
    XTagItem* GetCurrent() const { return current_; }

protected:
    std::vector<std::unique_ptr<XTagItem>> items_;
    XTagItem* current_ = nullptr;
};

// The list of {name, value, data} items that carries file tags, settings and
// manifests. Lookups by name fold A to Z only; the first item of a name wins.
// Several values of one tag stand in one value, separated by carriage returns.
class XTagList : public XTagItemList {
public:
    XTagList() = default;
    // Lists copy deeply, so a vector of lists holds independent copies.
    XTagList(const XTagList& other);
    XTagList& operator=(const XTagList& other);
    // Moves the items without copying them; the other is left empty.
    XTagList(XTagList&& other) noexcept = default;
    XTagList& operator=(XTagList&& other) noexcept = default;

    void Add(const char16_t* name, const char16_t* value);
    void Add(const XStr& name, const XStr& value);
    // An item with the name, an empty value and a copy of length bytes as data.
    void AddBinary(const char16_t* name, const uint8_t* bytes, uint64_t length);

    // The first item whose name equals (A to Z folded); it becomes the current
    // item. Null when none.
    XTagItem* Find(const char16_t* name);
    // The value of Find(name), or the empty text.
    XStr GetValue(const char16_t* name);
    // The same without a copy: a view of the item's value, valid while the
    // item is neither changed nor removed.
    std::u16string_view GetValueView(const char16_t* name);
    // The value of the first item of that name (empty when there is none);
    // every item of the name is removed.
    XStr Take(const char16_t* name);
    // Gives the first item of that name the value, or appends a new item
    // when there is none.
    void Set(const char16_t* name, const XStr& value);
    // Removes every item of that name; true when one was removed.
    bool RemoveAll(const char16_t* name);

    // Deletes the item at a 0-based index; outside 0..count-1 nothing happens.
    void RemoveAt(int64_t index);
    // Removes every item named "compilation"; true when one was removed.
    bool RemoveCompilation();
    // Appends deep copies of the other's items whose names this list lacks; an
    // item added here counts for the later items of the same call.
    void AddMissing(const XTagList& other);
    // Replaces the content by deep copies of the other's items.
    void CopyFrom(const XTagList& other);

    // Album-art item number n ("_albumart_<n>" followed by "_" or the end of
    // the name, so picture 1 is never "_albumart_12"), or null; kind and
    // description receive the parts of its name (both emptied first).
    XTagItem* FindFrontCover(int n, XStr& kind, XStr& description);

private:
    void AddCopyOf(const XTagItem& item);
};

// The tag block: a signed 32-bit little-endian item count, then per item a
// signed 32-bit size that counts its own 4 bytes, the name and the value each
// ending in a NUL, then the data. SerializeTagList writes texts as UTF-16LE,
// SerializeTagListUtf8 as UTF-8. The buffer's content is replaced; its size and
// dataLength become the block length.
void SerializeTagList(const XTagList& list, XBuffer& buffer);
void SerializeTagListUtf8(const XTagList& list, XBuffer& buffer);

// Readers of the two block forms. They never read outside block[0..length) and
// never fail as a whole: they stop at the first item that does not fit and keep
// what they read before it. ParseTagList clears the list first; ParseTagListUtf8
// appends to it.
void ParseTagList(XTagList& list, const uint8_t* block, int64_t length);
void ParseTagListUtf8(XTagList& list, const uint8_t* block, int64_t length);

// Splits an album-art item name "_albumart_<n>_<kind>[<subdesc><description>]".
void SplitAlbumArtName(const XStr& name, XStr& kind, XStr& description);

// Splits a "number/total" value such as a track or disc number; each part is
// read leniently (leading blanks, sign, digits; 0 when none). total is 0 when
// the text holds no "/".
void ParseNumberOfTotal(const XStr& text, int64_t& number, int64_t& total);
