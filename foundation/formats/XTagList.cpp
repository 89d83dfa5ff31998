/*
 * Holds an ordered list of tags, each with a name, a text value and optional binary data, and
 * converts it to and from one flat byte block. Each item has its own allocation owned by the list,
 * and current_ remembers the item last added by AddNew or found by Find. Names are matched without
 * regard to ASCII case, and duplicates are allowed, so lookups take the first match. Both
 * serializers share one block layout and differ only in text encoding, so a block must be read by
 * the parser of the same encoding.
 */
#include "foundation/formats/XTagList.h"

#include "foundation/core/XByteOrder.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Only A to Z are folded, independent of locale, so "ARTIST" matches "artist" but "É" does not
// match "é".
char16_t FoldAsciiLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Equal length and equal code units once A to Z are folded onto a to z.
bool NamesEqual(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAsciiLetter(a[i]) != FoldAsciiLetter(b[i]))
            return false;
    }
    return true;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && NamesEqual(text.substr(0, prefix.size()), prefix);
}

// The cursor is taken by reference and left just past the copied bytes, so successive calls write
// adjacent parts.
void PutBytes(uint8_t*& out, const void* bytes, uint64_t length)
{
    // An empty source may have a null pointer, which memcpy does not permit even for zero bytes.
    if (length > 0)
        std::memcpy(out, bytes, length);
    out += length;
}

bool PrepareBlock(XBuffer& buffer, uint64_t length)
{
    // Reuses the allocation when it is large enough; nothing of the old
    // content is kept.
    if (!buffer.Resize(length, XBuffer::Keep::No, XBuffer::Zero::No))
        return false;
    buffer.dataLength = buffer.GetSize();
    buffer.position = 0;
    return true;
}

} // namespace

// Makes a deep copy: the binary data gets its own buffer, and a failed allocation throws instead
// of returning an item without its data.
std::unique_ptr<XTagItem> XTagItem::Clone() const
{
    auto copy = std::make_unique<XTagItem>();
    copy->name = name;
    copy->value = value;
    if (data.GetSize() > 0 && !copy->data.Assign(data.GetData(), data.GetSize()))
        throw std::bad_alloc();
    return copy;
}

// The returned pointer stays valid while the vector grows, because the vector moves only the
// owning pointers and not the items. It ends when the item is removed or the list cleared.
XTagItem* XTagItemList::AddNew()
{
    items_.push_back(std::make_unique<XTagItem>());
    current_ = items_.back().get();
    return current_;
}

// The items keep their addresses in the move, so current_ can be taken over as it is. The source
// must drop its own current_, which would otherwise point into a list it no longer owns.
XTagItemList::XTagItemList(XTagItemList&& other) noexcept
    : items_(std::move(other.items_))
    , current_(other.current_)
{
    other.items_.clear();
    other.current_ = nullptr;
}

XTagItemList& XTagItemList::operator=(XTagItemList&& other) noexcept
{
    if (this != &other) {
        items_ = std::move(other.items_);
        current_ = other.current_;
        other.items_.clear();
        other.current_ = nullptr;
    }
    return *this;
}

void XTagItemList::Clear()
{
    items_.clear();
    items_.shrink_to_fit();
    current_ = nullptr;
}

// Out-of-range indexes give null, and current_ is not moved, unlike in Find.
XTagItem* XTagItemList::At(int64_t index) const
{
    if (index < 0 || index >= GetCount())
        return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

XTagList::XTagList(const XTagList& other) : XTagItemList()
{
    CopyFrom(other);
}

XTagList& XTagList::operator=(const XTagList& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

void XTagList::Add(const char16_t* name, const char16_t* value)
{
    XTagItem* item = AddNew();
    item->name = name ? name : u"";
    item->value = value ? value : u"";
}

void XTagList::Add(const XStr& name, const XStr& value)
{
    XTagItem* item = AddNew();
    item->name.Set(name.GetText());
    item->value.Set(value.GetText());
}

void XTagList::AddBinary(const char16_t* name, const uint8_t* bytes, uint64_t length)
{
    XTagItem* item = AddNew();
    item->name = name ? name : u"";
    if (bytes && length > 0 && !item->data.Assign(bytes, length))
        throw std::bad_alloc();
}

// A hit also moves current_, which is why this is not const; a miss leaves current_ where it was.
// A null name is looked up as the empty name.
XTagItem* XTagList::Find(const char16_t* name)
{
    const std::u16string_view wanted = name ? std::u16string_view(name) : std::u16string_view();
    for (const auto& item : items_) {
        if (NamesEqual(item->name.View(), wanted)) {
            current_ = item.get();
            return current_;
        }
    }
    return nullptr;
}

// A missing tag and a tag with an empty value give the same result; use Find to tell them apart.
XStr XTagList::GetValue(const char16_t* name)
{
    const XTagItem* item = Find(name);
    return item ? XStr(item->value.View()) : XStr();
}

// The view points into the item's own text, so it must not be used after that value is changed or
// the item removed.
std::u16string_view XTagList::GetValueView(const char16_t* name)
{
    const XTagItem* item = Find(name);
    return item ? item->value.View() : std::u16string_view();
}

void XTagList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= GetCount())
        return;
    auto it = items_.begin() + static_cast<std::ptrdiff_t>(index);
    // Checked before the erase, which destroys the item and would leave current_ dangling.
    if (it->get() == current_)
        current_ = nullptr;
    items_.erase(it);
}

bool XTagList::RemoveCompilation()
{
    return RemoveAll(u"compilation");
}

bool XTagList::RemoveAll(const char16_t* name)
{
    const std::u16string_view wanted = name ? std::u16string_view(name) : std::u16string_view();
    bool removed = false;
    // Runs from the back because RemoveAt shifts later items down: erasing index 1 moves old index
    // 2 to 1, and that one has already been checked.
    for (int64_t i = GetCount() - 1; i >= 0; --i) {
        if (NamesEqual(items_[static_cast<size_t>(i)]->name.View(), wanted)) {
            RemoveAt(i);
            removed = true;
        }
    }
    return removed;
}

// Returns the first match's value but removes all items of that name, so the values of further
// duplicates are dropped. The value must be read before the removal.
XStr XTagList::Take(const char16_t* name)
{
    XStr value = GetValue(name);
    RemoveAll(name);
    return value;
}

// Changes only the first match; later duplicates keep their values. Without a match a new item
// goes to the end.
void XTagList::Set(const char16_t* name, const XStr& value)
{
    if (XTagItem* item = Find(name)) {
        item->value.Set(value.GetText());
        return;
    }
    XTagItem* item = AddNew();
    item->name = name ? name : u"";
    item->value.Set(value.GetText());
}

void XTagList::AddCopyOf(const XTagItem& item)
{
    items_.push_back(item.Clone());
}

void XTagList::AddMissing(const XTagList& other)
{
    if (&other == this)
        return;
    for (const auto& item : other.items_) {
        // The search covers items added earlier in this loop, so if other holds "artist" twice and
        // this list has none, only the first is copied.
        if (!Find(item->name.GetText()))
            AddCopyOf(*item);
    }
}

void XTagList::CopyFrom(const XTagList& other)
{
    if (&other == this)
        return;
    // The old items are gone before the first clone is made, so an allocation failure leaves a
    // partial copy. current_ ends up null, since AddCopyOf does not set it.
    Clear();
    for (const auto& item : other.items_)
        AddCopyOf(*item);
}

XTagItem* XTagList::FindFrontCover(int n, XStr& kind, XStr& description)
{
    kind = u"";
    description = u"";
    const XStr prefix = XStr::Formatted(u"_albumart_%d", n);
    for (const auto& item : items_) {
        const std::u16string_view name = item->name.View();
        // The prefix must be followed by the end of the name or by "_": for n = 1, "_albumart_1"
        // and "_albumart_1_x" match, but "_albumart_10_x" does not.
        if (StartsWithFolded(name, prefix.View())
            && (name.size() == prefix.View().size() || name[prefix.View().size()] == u'_')) {
            SplitAlbumArtName(item->name, kind, description);
            return item.get();
        }
    }
    return nullptr;
}

namespace {

// The bytes of a text with its terminating NUL in one of the block's two
// encodings.
std::string Utf16LeWithNul(const XStr& text)
{
    std::string bytes;
    bytes.reserve(2 * (static_cast<size_t>(text.GetLength()) + 1));
    AppendUtf16LE(bytes, text.View());
    bytes.append(2, '\0');
    return bytes;
}

std::string Utf8WithNul(const XStr& text)
{
    std::string bytes = text.ToUtf8();
    bytes.push_back('\0');
    return bytes;
}

// Layout: a 4-byte item count, then for each item a 4-byte size, the name and value with their
// terminators, and the raw data. Numbers are little-endian, and the size counts its own 4 bytes.
// Name "a" with value "b" and no data has size 4 + 4 + 4 = 12 in UTF-16, making a block of 16
// bytes; in UTF-8 they are 8 and 12.
void SerializeBlock(const XTagList& list, XBuffer& buffer, std::string (*encode)(const XStr&))
{
    // The texts are encoded once up front, because the total must be known before the buffer is
    // sized. Item i has its name at 2i and its value at 2i + 1.
    std::vector<std::string> texts;
    texts.reserve(2 * static_cast<size_t>(list.GetCount()));
    uint64_t total = 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        texts.push_back(encode(item->name));
        texts.push_back(encode(item->value));
        total += 4 + texts[texts.size() - 2].size() + texts.back().size() + item->data.GetSize();
    }
    if (!PrepareBlock(buffer, total))
        return;
    uint8_t* out = buffer.GetData();
    WriteInt32LE(out, static_cast<int32_t>(list.GetCount()));
    out += 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        const std::string& name = texts[2 * static_cast<size_t>(i)];
        const std::string& value = texts[2 * static_cast<size_t>(i) + 1];
        WriteInt32LE(out, static_cast<int32_t>(4 + name.size() + value.size() + item->data.GetSize()));
        out += 4;
        PutBytes(out, name.data(), name.size());
        PutBytes(out, value.data(), value.size());
        PutBytes(out, item->data.GetData(), item->data.GetSize());
    }
}

} // namespace

void SerializeTagList(const XTagList& list, XBuffer& buffer)
{
    SerializeBlock(list, buffer, Utf16LeWithNul);
}

void SerializeTagListUtf8(const XTagList& list, XBuffer& buffer)
{
    SerializeBlock(list, buffer, Utf8WithNul);
}

namespace {

// Reads the text up to the first zero unit among the next (remaining / 2)
// units. When there is none, the text is empty and nothing is taken.
XStr TakeUtf16Text(const uint8_t* block, int64_t& pos, int64_t& remaining)
{
    // An odd last byte is not a unit and stays in remaining. With 10 bytes left that start with
    // "ab" and a zero unit, the loop stops at i = 2, pos advances by 6 and 4 bytes remain.
    const int64_t units = remaining > 0 ? remaining / 2 : 0;
    for (int64_t i = 0; i < units; ++i) {
        const uint8_t* unit = block + pos + 2 * i;
        if (unit[0] == 0 && unit[1] == 0) {
            std::u16string text(static_cast<size_t>(i), u'\0');
            for (int64_t k = 0; k < i; ++k) {
                const uint8_t* u = block + pos + 2 * k;
                text[static_cast<size_t>(k)] = static_cast<char16_t>(ReadUInt16LE(u));
            }
            pos += 2 * (i + 1);
            remaining -= 2 * (i + 1);
            return XStr(std::u16string_view(text));
        }
    }
    return XStr();
}

// Finds the zero byte that ends a UTF-8 text inside [pos, end); -1 when there
// is none before the item ends.
int64_t FindTextEnd(const uint8_t* block, int64_t pos, int64_t end)
{
    // An item size below 4 puts pos beyond end; without this test the difference would turn into a
    // huge unsigned length.
    if (pos >= end)
        return -1;
    const void* zero = std::memchr(block + pos, 0, static_cast<size_t>(end - pos));
    return zero ? static_cast<const uint8_t*>(zero) - block : -1;
}

XStr DecodeUtf8(const uint8_t* bytes, int64_t length)
{
    XStr text;
    text.SetFromUtf8(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    return text;
}

// The size of the item at start, or -1 when the item does not fit: fewer
// than 4 bytes left for its size, a negative size, or an end past the block.
int64_t ReadItemSize(const uint8_t* block, int64_t length, int64_t start)
{
    if (length - start < 4)
        return -1;
    // Widened to 64 bits, so start + size cannot overflow for a size near the 32-bit limit.
    const int64_t size = ReadInt32LE(block + start);
    if (size < 0 || start + size > length)
        return -1;
    return size;
}

// Reads the item count; 0 when the block cannot hold one or it is not positive.
int32_t ReadCount(const uint8_t* block, int64_t length)
{
    // A block of exactly 4 bytes is a count with no items, which is what an empty list serializes
    // to.
    if (!block || length <= 4)
        return 0;
    const int32_t count = ReadInt32LE(block);
    return count > 0 ? count : 0;
}

} // namespace

// Replaces the list's content. Parsing stops at the first item that does not fit, and the items
// read before it stay. A count larger than the items present does no more than end the loop there.
void ParseTagList(XTagList& list, const uint8_t* block, int64_t length)
{
    list.Clear();
    const int32_t count = ReadCount(block, length);
    int64_t start = 4;
    for (int32_t read = 0; read < count; ++read) {
        const int64_t size = ReadItemSize(block, length, start);
        if (size < 0)
            return;
        XTagItem* item = list.AddNew();
        int64_t pos = start + 4;
        int64_t remaining = size - 4;
        // A name without a terminator takes nothing, so the value search covers the same bytes and
        // fails too, and the whole remainder becomes the item's data.
        item->name = TakeUtf16Text(block, pos, remaining);
        // An item that ends after its name ends the whole parse, with that item kept. Serialized
        // items do not reach this, since even an empty value writes its terminator.
        if (remaining <= 0)
            return;
        item->value = TakeUtf16Text(block, pos, remaining);
        if (remaining < 0)
            return;
        if (remaining > 0)
            if (!item->data.Assign(block + pos, static_cast<uint64_t>(remaining)))
                return;
        start = pos + remaining;
        if (start >= length)
            return;
    }
}

// Appends to whatever the list already holds, unlike ParseTagList. It is also stricter: a missing
// terminator ends the parse instead of turning the bytes into data, though the item just added
// stays in the list.
void ParseTagListUtf8(XTagList& list, const uint8_t* block, int64_t length)
{
    const int32_t count = ReadCount(block, length);
    int64_t start = 4;
    for (int32_t read = 0; read < count; ++read) {
        const int64_t size = ReadItemSize(block, length, start);
        if (size < 0)
            return;
        const int64_t end = start + size;
        XTagItem* item = list.AddNew();
        int64_t pos = start + 4;
        // A text whose zero byte is missing inside its item ends the parse:
        // nothing past the item is ever read.
        const int64_t nameEnd = FindTextEnd(block, pos, end);
        if (nameEnd < 0)
            return;
        item->name = DecodeUtf8(block + pos, nameEnd - pos);
        pos = nameEnd + 1;
        if (end - pos <= 0)
            return;
        const int64_t valueEnd = FindTextEnd(block, pos, end);
        if (valueEnd < 0)
            return;
        item->value = DecodeUtf8(block + pos, valueEnd - pos);
        pos = valueEnd + 1;
        const int64_t dataLength = end - pos;
        if (dataLength > 0)
            if (!item->data.Assign(block + pos, static_cast<uint64_t>(dataLength)))
                return;
        start = end;
        if (start >= length)
            return;
    }
}

// "_albumart_1_front<subdesc>Sleeve" gives kind "front" and description "Sleeve". Without the
// marker everything after the separator is the kind; without a separator both stay empty. The
// "_albumart_" prefix itself is not checked here.
void SplitAlbumArtName(const XStr& name, XStr& kind, XStr& description)
{
    kind = u"";
    description = u"";
    const std::u16string_view text = name.View();
    // The kind follows the first "_" after "_albumart_" and one digit.
    if (text.size() < 11)
        return;
    // Index 10 is the first digit, just after the 10 characters of "_albumart_", so numbers of
    // several digits work too.
    const size_t sep = text.find(u'_', 10);
    if (sep == std::u16string_view::npos)
        return;
    std::u16string_view rest = text.substr(sep + 1);
    static constexpr std::u16string_view kSubdesc = u"<subdesc>";
    const size_t mark = rest.find(kSubdesc);
    if (mark != std::u16string_view::npos) {
        description = XStr(rest.substr(mark + kSubdesc.size()));
        rest = rest.substr(0, mark);
    }
    kind = XStr(rest);
}

// The total is parsed from what follows the first slash: "3/12" gives 12, and "3" gives 0. The
// number is parsed from the whole text, slash included.
void ParseNumberOfTotal(const XStr& text, int64_t& number, int64_t& total)
{
    number = ParseInt64(text);
    total = 0;
    const std::u16string_view view = text.View();
    const size_t slash = view.find(u'/');
    if (slash != std::u16string_view::npos)
        total = ParseInt64(XStr(view.substr(slash + 1)));
}
