/*
 * Keeps an ordered list of tag items, each a name, a text value and raw bytes, and converts it to
 * and from one flat block in UTF-16 or UTF-8. Items live on the heap behind unique_ptr, so
 * pointers to them survive later appends but end with removal or Clear. A block holds a 32-bit
 * count, then per item a 32-bit size that includes its own four bytes, the zero-terminated name
 * and value, and the bytes. The writers measure, size the buffer once, then fill it; the readers
 * stop at the first inconsistency and keep what they have read.
 */
#include "foundation/XTagList.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Only A to Z fold, independent of the locale: "Ä" and "ä" stay different names.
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
    // The length test comes first, so a text shorter than the prefix fails without a comparison.
    return text.size() >= prefix.size() && NamesEqual(text.substr(0, prefix.size()), prefix);
}

// Writes the low byte first whatever the byte order of the machine: 300 (0x12C) becomes 2C 01 00
// 00. The shifts work on the unsigned copy, so negative values are well defined too.
void PutInt32(uint8_t* out, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
    out[2] = static_cast<uint8_t>(u >> 16);
    out[3] = static_cast<uint8_t>(u >> 24);
}

int32_t GetInt32(const uint8_t* in)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. Such a value comes back negative, which the parsers reject as a
    // size and ReadCount turns into 0.
    const uint32_t u = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                       (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    return static_cast<int32_t>(u);
}

// Low byte first, then a zero unit. The caller's pointer moves on by 2 * (length + 1) bytes, the
// amount the size formulas reckon with.
void PutUtf16(uint8_t*& out, std::u16string_view text)
{
    for (char16_t c : text) {
        *out++ = static_cast<uint8_t>(c);
        *out++ = static_cast<uint8_t>(c >> 8);
    }
    *out++ = 0;
    *out++ = 0;
}

void PutBytes(uint8_t*& out, const void* bytes, uint64_t length)
{
    // memcpy must not be given a null pointer even for zero bytes, so an empty piece skips the
    // call.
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
    // The block fills the buffer exactly, and the position is rewound so that reading starts at
    // the item count.
    buffer.dataLength = buffer.GetSize();
    buffer.position = 0;
    return true;
}

} // namespace

std::unique_ptr<XTagItem> XTagItem::Clone() const
{
    auto copy = std::make_unique<XTagItem>();
    copy->name = name;
    copy->value = value;
    // A failed allocation throws before the copy is handed out, so no caller receives an item that
    // lacks its bytes.
    if (data.GetSize() > 0 && !copy->data.Assign(data.GetData(), data.GetSize()))
        throw std::bad_alloc();
    return copy;
}

// The new item also becomes the current one. The list keeps ownership; the returned pointer is for
// filling the item in.
XTagItem* XTagItemList::AddNew()
{
    items_.push_back(std::make_unique<XTagItem>());
    current_ = items_.back().get();
    return current_;
}

void XTagItemList::Clear()
{
    items_.clear();
    items_.shrink_to_fit();
    // The current item was destroyed with the rest, so the pointer must not outlive them.
    current_ = nullptr;
}

XTagItem* XTagItemList::At(int64_t index) const
{
    // An index equal to the count is already outside and gives null. Looking an item up here
    // leaves the current item alone.
    if (index < 0 || index >= GetCount())
        return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

// The base starts empty and CopyFrom clones each item, so the two lists share no item. The copy
// has no current item, since AddCopyOf sets none.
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

// Null texts are stored as empty ones. Names are not checked for duplicates; Find later returns
// the first match.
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

// The value text stays empty. With null bytes or a zero length the item is still added, just
// without data.
void XTagList::AddBinary(const char16_t* name, const uint8_t* bytes, uint64_t length)
{
    XTagItem* item = AddNew();
    item->name = name ? name : u"";
    if (bytes && length > 0 && !item->data.Assign(bytes, length))
        throw std::bad_alloc();
}

// Returns the first item whose name matches without regard to ASCII case and makes it current; a
// miss leaves the previous current item in place. A null name looks for an item with an empty
// name.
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

// Moves the current item as Find does. An empty result can mean a missing item as well as an empty
// value.
XStr XTagList::GetValue(const char16_t* name)
{
    const XTagItem* item = Find(name);
    return item ? XStr(item->value.View()) : XStr();
}

void XTagList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= GetCount())
        return;
    auto it = items_.begin() + static_cast<std::ptrdiff_t>(index);
    // Compared before the erase, which destroys the item and would leave current_ dangling.
    if (it->get() == current_)
        current_ = nullptr;
    items_.erase(it);
}

bool XTagList::RemoveCompilation()
{
    bool removed = false;
    // Runs from the end because each removal shifts the later items down. Going forward, with
    // matches at 1 and 2, removing 1 would move the second match to 1 and the loop would step over
    // it.
    for (int64_t i = GetCount() - 1; i >= 0; --i) {
        if (NamesEqual(items_[static_cast<size_t>(i)]->name.View(), u"compilation")) {
            RemoveAt(i);
            removed = true;
        }
    }
    return removed;
}

void XTagList::AddCopyOf(const XTagItem& item)
{
    items_.push_back(item.Clone());
}

// Items already added count as present: if other holds "Artist" and "ARTIST" and this list
// neither, only the first is copied. The lookups can move the current item.
void XTagList::AddMissing(const XTagList& other)
{
    if (&other == this)
        return;
    for (const auto& item : other.items_) {
        if (!Find(item->name.GetText()))
            AddCopyOf(*item);
    }
}

void XTagList::CopyFrom(const XTagList& other)
{
    // Clearing first would destroy the source if both were the same list.
    if (&other == this)
        return;
    Clear();
    for (const auto& item : other.items_)
        AddCopyOf(*item);
}

XTagItem* XTagList::FindFrontCover(XStr& kind, XStr& description)
{
    // Both texts are emptied up front, so they are also defined when no cover is found and null is
    // returned.
    kind = u"";
    description = u"";
    for (const auto& item : items_) {
        if (StartsWithFolded(item->name.View(), u"_albumart_1")) {
            SplitAlbumArtName(item->name, kind, description);
            return item.get();
        }
    }
    return nullptr;
}

void SerializeTagList(const XTagList& list, XBuffer& buffer)
{
    // First pass: the four bytes of the count plus the size of each item. It has to use the same
    // formula as the writing pass below, which does not check the buffer's bounds.
    uint64_t total = 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        total += 4 + 2 * (static_cast<uint64_t>(item->name.GetLength()) + 1) +
                 2 * (static_cast<uint64_t>(item->value.GetLength()) + 1) + item->data.GetSize();
    }
    if (!PrepareBlock(buffer, total))
        return;
    uint8_t* out = buffer.GetData();
    PutInt32(out, static_cast<int32_t>(list.GetCount()));
    out += 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        // For the name "ab", the value "c" and 3 data bytes this is 4 + 6 + 4 + 3 = 17; a block
        // with just this item takes 21 bytes.
        const uint64_t size = 4 + 2 * (static_cast<uint64_t>(item->name.GetLength()) + 1) +
                              2 * (static_cast<uint64_t>(item->value.GetLength()) + 1) + item->data.GetSize();
        PutInt32(out, static_cast<int32_t>(size));
        out += 4;
        PutUtf16(out, item->name.View());
        PutUtf16(out, item->value.View());
        PutBytes(out, item->data.GetData(), item->data.GetSize());
    }
}

void SerializeTagListUtf8(const XTagList& list, XBuffer& buffer)
{
    // The byte lengths are known only after the conversion, so the converted texts are kept for
    // the second pass rather than converted twice.
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.reserve(static_cast<size_t>(list.GetCount()));
    values.reserve(static_cast<size_t>(list.GetCount()));
    uint64_t total = 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        names.push_back(item->name.ToUtf8());
        values.push_back(item->value.ToUtf8());
        total += 4 + names.back().size() + 1 + values.back().size() + 1 + item->data.GetSize();
    }
    if (!PrepareBlock(buffer, total))
        return;
    uint8_t* out = buffer.GetData();
    PutInt32(out, static_cast<int32_t>(list.GetCount()));
    out += 4;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        const std::string& name = names[static_cast<size_t>(i)];
        const std::string& value = values[static_cast<size_t>(i)];
        // The name "ab", the value "c" and 3 data bytes give 4 + 3 + 2 + 3 = 12.
        PutInt32(out, static_cast<int32_t>(4 + name.size() + 1 + value.size() + 1 + item->data.GetSize()));
        out += 4;
        // One byte more than the size takes along the zero that c_str() guarantees at the end.
        PutBytes(out, name.c_str(), name.size() + 1);
        PutBytes(out, value.c_str(), value.size() + 1);
        PutBytes(out, item->data.GetData(), item->data.GetSize());
    }
}

namespace {

// Reads the text up to the first zero unit among the next (remaining / 2)
// units. When there is none, the text is empty and nothing is taken.
XStr TakeUtf16Text(const uint8_t* block, int64_t& pos, int64_t& remaining)
{
    // An odd last byte cannot form a unit and is left out by the division.
    const int64_t units = remaining > 0 ? remaining / 2 : 0;
    for (int64_t i = 0; i < units; ++i) {
        const uint8_t* unit = block + pos + 2 * i;
        if (unit[0] == 0 && unit[1] == 0) {
            // The units are put together from single bytes because data of odd length can move the
            // following items to odd offsets.
            std::u16string text(static_cast<size_t>(i), u'\0');
            for (int64_t k = 0; k < i; ++k) {
                const uint8_t* u = block + pos + 2 * k;
                text[static_cast<size_t>(k)] = static_cast<char16_t>(u[0] | (u[1] << 8));
            }
            // Steps over the zero unit as well: for "ab", i is 2 and 6 bytes are taken.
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
    // An item size below 4 puts end before pos; the difference would turn into a huge length for
    // memchr.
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

// Reads the item count; 0 when the block cannot hold one or it is not positive.
int32_t ReadCount(const uint8_t* block, int64_t length)
{
    // A block of exactly four bytes has room for the count but for no item, so it counts as empty.
    if (!block || length <= 4)
        return 0;
    const int32_t count = GetInt32(block);
    return count > 0 ? count : 0;
}

} // namespace

// Replaces the list's content. Damaged input is not reported: the parse just ends, and the item it
// was reading stays in the list with whatever had been filled in.
void ParseTagList(XTagList& list, const uint8_t* block, int64_t length)
{
    list.Clear();
    const int32_t count = ReadCount(block, length);
    int64_t start = 4;
    for (int32_t read = 0; read < count; ++read) {
        // 1 to 3 bytes left cannot hold an item size.
        if (length - start < 4)
            return;
        // Held in 64 bits so that start + size cannot overflow for a size near the 32-bit limit.
        const int64_t size = GetInt32(block + start);
        if (size < 0 || start + size > length)
            return;
        XTagItem* item = list.AddNew();
        int64_t pos = start + 4;
        int64_t remaining = size - 4;
        item->name = TakeUtf16Text(block, pos, remaining);
        // Either the name used up the whole item or the size was below 4, which makes remaining
        // negative.
        if (remaining <= 0)
            return;
        // A missing zero unit is no error here: the text stays empty, nothing is consumed, and the
        // rest of the item becomes its data.
        item->value = TakeUtf16Text(block, pos, remaining);
        if (remaining < 0)
            return;
        if (remaining > 0)
            if (!item->data.Assign(block + pos, static_cast<uint64_t>(remaining)))
                return;
        // pos and remaining change in step, so their sum is still the end of the item.
        start = pos + remaining;
        if (start >= length)
            return;
    }
}

// The parsed items go after those the list already holds.
void ParseTagListUtf8(XTagList& list, const uint8_t* block, int64_t length)
{
    const int32_t count = ReadCount(block, length);
    int64_t start = 4;
    for (int32_t read = 0; read < count; ++read) {
        if (length - start < 4)
            return;
        const int64_t size = GetInt32(block + start);
        if (size < 0 || start + size > length)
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
        // A name that fills its item to the end leaves no room for a value; the item keeps its
        // name and the parse ends.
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

// "_albumart_1_Front<subdesc>Back side" gives the kind "Front" and the description "Back side".
// Without a separator both stay empty. The outputs are cleared before name is read, so neither may
// be the same object as name.
void SplitAlbumArtName(const XStr& name, XStr& kind, XStr& description)
{
    kind = u"";
    description = u"";
    const std::u16string_view text = name.View();
    // The kind follows the first "_" after "_albumart_" and one digit.
    if (text.size() < 11)
        return;
    // The prefix takes up indexes 0 to 9 and the digit index 10, so in a regular name the
    // separator is found at 11.
    const size_t sep = text.find(u'_', 10);
    if (sep == std::u16string_view::npos)
        return;
    std::u16string_view rest = text.substr(sep + 1);
    static constexpr std::u16string_view kSubdesc = u"<subdesc>";
    const size_t mark = rest.find(kSubdesc);
    if (mark != std::u16string_view::npos) {
        // Taken before rest is cut down to the part in front of the mark.
        description = XStr(rest.substr(mark + kSubdesc.size()));
        rest = rest.substr(0, mark);
    }
    kind = XStr(rest);
}

// For "3/12" ParseInt64 receives the whole text for the number and "12" for the total; without a
// slash the total stays 0.
void ParseNumberOfTotal(const XStr& text, int64_t& number, int64_t& total)
{
    number = ParseInt64(text);
    total = 0;
    const std::u16string_view view = text.View();
    const size_t slash = view.find(u'/');
    if (slash != std::u16string_view::npos)
        total = ParseInt64(XStr(view.substr(slash + 1)));
}
