/*
 * Keeps an ordered array of heap strings in a pointer list that stores bare pointers, so the code
 * here deletes an item itself whenever its slot goes away. A new item stays under a unique_ptr
 * until the pointer list has taken it. Lists are filled item by item, from another list, or by
 * cutting a text at separators or line ends. Natural sorting runs through CompareNatural, which
 * walks two texts in step, compares digit runs by value and folds other units through a table
 * built at compile time.
 */
#include "foundation/core/XStrList.h"
#include "foundation/core/KTText.h"

#include <array>
#include <memory>
#include <string_view>

namespace {

std::u16string_view ViewOf(const char16_t* text)
{
    // A view cannot be built from a null pointer, because its constructor measures the text; null
    // becomes an empty view instead.
    return text ? std::u16string_view(text) : std::u16string_view();
}

// The caller owns the returned item and puts it under a unique_ptr at once.
XStr* NewItem(std::u16string_view text, uint64_t tag)
{
    auto item = std::make_unique<XStr>(text);
    item->SetTag(tag);
    return item.release();
}

} // namespace

void DeleteXStr(XStr* s) { delete s; }

XStrList::XStrList(const XStrList& other) { AddAll(other); }

XStrList& XStrList::operator=(const XStrList& other)
{
    // Assigning a list to itself must do nothing: Clear would delete the very items AddAll is
    // about to copy.
    if (this != &other) {
        Clear();
        AddAll(other);
    }
    return *this;
}

XStrList::XStrList(const char16_t* text, const char16_t* sep)
{
    if (text)
        Split(text, sep);
}

XStrList::~XStrList() { Clear(); }

void XStrList::Add(const char16_t* text, uint64_t tag)
{
    std::unique_ptr<XStr> item(NewItem(ViewOf(text), tag));
    // If the pointer list throws here, the unique_ptr still frees the item. Releasing it before
    // this call would leak it, and not releasing it afterwards would delete an item the list still
    // holds.
    items_.Add(item.get());
    item.release();
}

void XStrList::AddMove(XStr& s)
{
    auto item = std::make_unique<XStr>(std::move(s));
    items_.Add(item.get());
    item.release();
}

void XStrList::InsertAt(int64_t index, const char16_t* text)
{
    std::unique_ptr<XStr> item(NewItem(ViewOf(text), 0));
    items_.InsertAt(index, item.get());
    item.release();
}

void XStrList::RemoveAt(int64_t index)
{
    if (index < 0 || index >= items_.GetCount())
        return;
    // The item is deleted while its slot still exists, since At needs the slot to find it and
    // removing the slot does not free the string.
    DeleteXStr(&At(index));
    items_.RemoveAt(index);
}

void XStrList::Clear()
{
    for (int64_t i = 0; i < items_.GetCount(); ++i)
        DeleteXStr(&At(i));
    // After the loop the slots hold pointers to deleted strings, so nothing may read an item
    // before this call drops them.
    items_.Reset();
}

void XStrList::AddAll(const XStrList& other)
{
    // The count is taken first, so adding a list to itself doubles it once.
    const int64_t n = other.GetCount();
    for (int64_t i = 0; i < n; ++i) {
        std::unique_ptr<XStr> item(new XStr(other.At(i)));
        items_.Add(item.get());
        item.release();
    }
}

void XStrList::TakeAll(XStrList& other)
{
    // Without this test a list given to itself would be doubled and then emptied.
    if (&other == this)
        return;
    // The copies are complete before the source is cleared, so an exception while copying leaves
    // the other list with all its items.
    AddAll(other);
    other.Clear();
}

bool XStrList::Contains(const char16_t* text, bool nocase) const
{
    if (!text)
        return false;
    for (int64_t i = 0; i < GetCount(); ++i) {
        if (nocase ? EqualsNoCase(At(i).GetText(), text) : At(i).View() == std::u16string_view(text))
            return true;
    }
    return false;
}

int64_t XStrList::RemoveAll(const char16_t* text)
{
    if (!text)
        return 0;
    const std::u16string_view wanted(text);
    int64_t removed = 0;
    for (int64_t i = 0; i < items_.GetCount(); ++i) {
        if (At(i).View() == wanted) {
            DeleteXStr(&At(i));
            // The slot is only set to null here, so indexes stay put during the loop and one
            // RemoveNulls closes the gaps at the end. Removing "a" from a, b, a gives null, b,
            // null, then b, and returns 2.
            items_.Set(i, nullptr);
            ++removed;
        }
    }
    items_.RemoveNulls();
    return removed;
}

void XStrList::Sort(bool nocase)
{
    // The unary plus turns each lambda into a plain function pointer; two different lambda types
    // would otherwise have no common type for the conditional.
    auto less = nocase ? +[](void* a, void* b, void*) {
        return static_cast<XStr*>(a)->CompareNoCase(static_cast<XStr*>(b)->GetText()) == -1;
    }
                       : +[](void* a, void* b, void*) {
                             return static_cast<XStr*>(a)->View() < static_cast<XStr*>(b)->View();
                         };
    items_.Sort(less, nullptr);
}

void XStrList::SortNatural()
{
    items_.Sort(
        [](void* a, void* b, void*) {
            // Only -1 counts as less. Texts that compare as 0, such as "a01" and "a1", are equal
            // to the sort and may end up in either order.
            return CompareNatural(static_cast<XStr*>(a)->GetText(), static_cast<XStr*>(b)->GetText()) == -1;
        },
        nullptr);
}

void XStrList::Split(const char16_t* text, const char16_t* sep)
{
    if (!text || !*text || !sep || !*sep)
        return;
    const std::u16string_view all(text);
    const std::u16string_view separator(sep);
    size_t from = 0;
    for (;;) {
        // With "a,,b" and ",", matches at 1 and 2 give "a" and an empty piece, from becomes 3, and
        // the code after the loop adds "b". When the text ends in the separator, from equals the
        // text's length, which substr accepts and answers with an empty piece.
        const size_t at = all.find(separator, from);
        if (at == std::u16string_view::npos)
            break;
        Add(nullptr);
        At(GetCount() - 1).Append(all.substr(from, at - from));
        from = at + separator.size();
    }
    Add(nullptr);
    At(GetCount() - 1).Append(all.substr(from));
}

XStr XStrList::Join(const char16_t* sep) const
{
    XStr joined;
    if (!sep)
        return joined;
    for (int64_t i = 0; i < GetCount(); ++i) {
        // The separator goes in front of every item but the first, so empty items still show as
        // neighbouring separators and one item alone gets none.
        if (i > 0)
            joined.AppendWithSlack(sep);
        joined.AppendWithSlack(At(i).View());
    }
    return joined;
}

void SplitLines(const char16_t* text, XStrList& list)
{
    list.Clear();
    const std::u16string_view all = ViewOf(text);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(u'\r', start);
        // A last line without a CR runs to the end of the text; start then becomes size + 1, which
        // ends both loops without reading a unit.
        if (end == std::u16string_view::npos)
            end = all.size();
        list.Add(nullptr);
        list.At(list.GetCount() - 1).Append(all.substr(start, end - start));
        start = end + 1;
        // "a\r\n\nb" gives "a" and "b", because all LFs after the CR are skipped, while "a\r\rb"
        // gives an empty line between the two.
        while (start < all.size() && all[start] == u'\n')
            ++start;
    }
}

namespace {

// A run of neighbouring units that share one letter; first and last are both included.
struct FoldRange {
    char16_t first;
    char16_t last;
    char letter;
};

// Accented Latin letters and the ASCII letter each sorts with.
constexpr FoldRange kAccentFolds[] = {
    {0x00C0, 0x00C5, 'A'}, {0x0100, 0x0100, 'A'}, {0x0102, 0x0102, 'A'}, {0x0104, 0x0104, 'A'},
    {0x00C7, 0x00C7, 'C'}, {0x0106, 0x0106, 'C'}, {0x0108, 0x0108, 'C'}, {0x010A, 0x010A, 'C'},
    {0x010C, 0x010C, 'C'}, {0x010E, 0x010E, 'D'}, {0x0110, 0x0110, 'D'}, {0x00C8, 0x00CB, 'E'},
    {0x0112, 0x0112, 'E'}, {0x0114, 0x0114, 'E'}, {0x0116, 0x0116, 'E'}, {0x0118, 0x0118, 'E'},
    {0x011A, 0x011A, 'E'}, {0x011C, 0x011C, 'G'}, {0x011E, 0x011E, 'G'}, {0x0120, 0x0120, 'G'},
    {0x0122, 0x0122, 'G'}, {0x00CC, 0x00CF, 'I'}, {0x0128, 0x0128, 'I'}, {0x012A, 0x012A, 'I'},
    {0x012C, 0x012C, 'I'}, {0x012E, 0x012E, 'I'}, {0x0130, 0x0130, 'I'}, {0x0134, 0x0134, 'J'},
    {0x0136, 0x0136, 'K'}, {0x0139, 0x0139, 'L'}, {0x013B, 0x013B, 'L'}, {0x013D, 0x013D, 'L'},
    {0x013F, 0x013F, 'L'}, {0x0141, 0x0141, 'L'}, {0x00D1, 0x00D1, 'N'}, {0x0143, 0x0143, 'N'},
    {0x0145, 0x0145, 'N'}, {0x0147, 0x0147, 'N'}, {0x014A, 0x014A, 'N'}, {0x00D2, 0x00D6, 'O'},
    {0x00D8, 0x00D8, 'O'}, {0x014C, 0x014C, 'O'}, {0x014E, 0x014E, 'O'}, {0x0150, 0x0150, 'O'},
    {0x0154, 0x0154, 'R'}, {0x0156, 0x0156, 'R'}, {0x0158, 0x0158, 'R'}, {0x015A, 0x015A, 'S'},
    {0x015C, 0x015C, 'S'}, {0x015E, 0x015E, 'S'}, {0x0160, 0x0160, 'S'}, {0x0162, 0x0162, 'T'},
    {0x0164, 0x0164, 'T'}, {0x0166, 0x0166, 'T'}, {0x00D9, 0x00DC, 'U'}, {0x0168, 0x0168, 'U'},
    {0x016A, 0x016A, 'U'}, {0x016C, 0x016C, 'U'}, {0x016E, 0x016E, 'U'}, {0x0170, 0x0170, 'U'},
    {0x0172, 0x0172, 'U'}, {0x0174, 0x0174, 'W'}, {0x00DD, 0x00DD, 'Y'}, {0x0176, 0x0176, 'Y'},
    {0x0178, 0x0178, 'Y'}, {0x0179, 0x0179, 'Z'}, {0x017B, 0x017B, 'Z'}, {0x017D, 0x017D, 'Z'},
    {0x00E0, 0x00E5, 'a'}, {0x0101, 0x0101, 'a'}, {0x0103, 0x0103, 'a'}, {0x0105, 0x0105, 'a'},
    {0x00E7, 0x00E7, 'c'}, {0x0107, 0x0107, 'c'}, {0x0109, 0x0109, 'c'}, {0x010B, 0x010B, 'c'},
    {0x010D, 0x010D, 'c'}, {0x010F, 0x010F, 'd'}, {0x0111, 0x0111, 'd'}, {0x00E8, 0x00EB, 'e'},
    {0x0113, 0x0113, 'e'}, {0x0115, 0x0115, 'e'}, {0x0117, 0x0117, 'e'}, {0x0119, 0x0119, 'e'},
    {0x011B, 0x011B, 'e'}, {0x011D, 0x011D, 'g'}, {0x011F, 0x011F, 'g'}, {0x0121, 0x0121, 'g'},
    {0x0123, 0x0123, 'g'}, {0x00EC, 0x00EF, 'i'}, {0x0129, 0x0129, 'i'}, {0x012B, 0x012B, 'i'},
    {0x012D, 0x012D, 'i'}, {0x012F, 0x012F, 'i'}, {0x0131, 0x0131, 'i'}, {0x0135, 0x0135, 'j'},
    {0x0137, 0x0137, 'k'}, {0x013A, 0x013A, 'l'}, {0x013C, 0x013C, 'l'}, {0x013E, 0x013E, 'l'},
    {0x0140, 0x0140, 'l'}, {0x0142, 0x0142, 'l'}, {0x00F1, 0x00F1, 'n'}, {0x0144, 0x0144, 'n'},
    {0x0146, 0x0146, 'n'}, {0x0148, 0x0148, 'n'}, {0x0149, 0x0149, 'n'}, {0x014B, 0x014B, 'n'},
    {0x00F0, 0x00F0, 'o'}, {0x00F2, 0x00F6, 'o'}, {0x00F8, 0x00F8, 'o'}, {0x014D, 0x014D, 'o'},
    {0x014F, 0x014F, 'o'}, {0x0151, 0x0151, 'o'}, {0x0155, 0x0155, 'r'}, {0x0157, 0x0157, 'r'},
    {0x0159, 0x0159, 'r'}, {0x015B, 0x015B, 's'}, {0x015D, 0x015D, 's'}, {0x015F, 0x015F, 's'},
    {0x0161, 0x0161, 's'}, {0x0163, 0x0163, 't'}, {0x0165, 0x0165, 't'}, {0x0167, 0x0167, 't'},
    {0x00F9, 0x00FC, 'u'}, {0x0169, 0x0169, 'u'}, {0x016B, 0x016B, 'u'}, {0x016D, 0x016D, 'u'},
    {0x016F, 0x016F, 'u'}, {0x0171, 0x0171, 'u'}, {0x0173, 0x0173, 'u'}, {0x0175, 0x0175, 'w'},
    {0x00FD, 0x00FD, 'y'}, {0x0177, 0x0177, 'y'}, {0x017A, 0x017A, 'z'}, {0x017C, 0x017C, 'z'},
    {0x017E, 0x017E, 'z'},
};

// Every folded unit lies in U+0080..U+017F, so one small array answers.
constexpr char16_t kFoldBase = 0x80;
// One past the last folded unit, so the table has 0x180 - 0x80 = 256 entries.
constexpr char16_t kFoldEnd = 0x180;

// Units that no range lists keep '_', for example U+00D7. As the table is a compile-time constant,
// a range reaching outside U+0080..U+017F would index past the array and fail to compile.
constexpr std::array<char, kFoldEnd - kFoldBase> MakeFoldTable()
{
    std::array<char, kFoldEnd - kFoldBase> table{};
    for (auto& entry : table)
        entry = '_';
    for (const FoldRange& range : kAccentFolds) {
        for (char16_t c = range.first; c <= range.last; ++c)
            table[c - kFoldBase] = range.letter;
    }
    return table;
}

constexpr auto kFoldTable = MakeFoldTable();

// The accent goes first because it can yield a capital: U+00C9 becomes 'E', then 'e'. With
// capitals lowered, '_' (0x5F) lies after the digits and before all letters, and that is where
// units without an ASCII letter sort.
char16_t FoldForNatural(char16_t c)
{
    char16_t f = FoldAccentToAscii(c);
    return (f >= u'A' && f <= u'Z') ? static_cast<char16_t>(f + 0x20) : f;
}

// Compares the maximal digit runs at *pa and *pb by value and moves both
// pointers behind their runs.
int CompareDigitRuns(const char16_t*& pa, const char16_t*& pb)
{
    // Leading zeros are skipped, but the last digit of a run always stays, so "000" becomes "0"
    // and not an empty run.
    while (*pa == u'0' && KT::isDigit(pa[1]))
        ++pa;
    while (*pb == u'0' && KT::isDigit(pb[1]))
        ++pb;
    const char16_t* ea = pa;
    while (KT::isDigit(*ea))
        ++ea;
    const char16_t* eb = pb;
    while (KT::isDigit(*eb))
        ++eb;
    int result = 0;
    // Without leading zeros the longer run is the larger number, and at equal length the first
    // differing digit decides. "007" against "12" is one digit against two, hence -1. No number is
    // ever built, so runs of any length cannot overflow.
    if (ea - pa != eb - pb) {
        result = ea - pa < eb - pb ? -1 : 1;
    } else {
        for (const char16_t *x = pa, *y = pb; x < ea; ++x, ++y) {
            if (*x != *y) {
                result = *x < *y ? -1 : 1;
                break;
            }
        }
    }
    pa = ea;
    pb = eb;
    return result;
}

} // namespace

char16_t FoldAccentToAscii(char16_t c)
{
    if (c < 128)
        return c;
    // Units below 128 have already returned, so the index lies within 0..255.
    if (c < kFoldEnd)
        return static_cast<char16_t>(kFoldTable[c - kFoldBase]);
    return u'_';
}

int CompareNatural(const char16_t* a, const char16_t* b)
{
    const char16_t* pa = a ? a : u"";
    const char16_t* pb = b ? b : u"";
    for (;;) {
        const char16_t x = *pa;
        const char16_t y = *pb;
        // Digit runs must be taken before the test for equal units; stepping through equal digits
        // one by one would split a run and lose its length. Both pointers then stand behind their
        // runs, so an equal result simply continues there.
        if (KT::isDigit(x) && KT::isDigit(y)) {
            if (int result = CompareDigitRuns(pa, pb))
                return result;
            continue;
        }
        if (x == y) {
            // The pointers move on only past equal units that are not the terminator, so neither
            // can run beyond its text.
            if (x == 0)
                return 0;
            ++pa;
            ++pb;
            continue;
        }
        const char16_t fx = FoldForNatural(x);
        const char16_t fy = FoldForNatural(y);
        // The terminator folds to 0, below any other unit, so a text that is the beginning of the
        // other sorts first.
        if (fx != fy)
            return fx < fy ? -1 : 1;
        // Folded alike (also two characters without an ASCII letter, which
        // both fold to '_'): the raw units decide at once.
        return x < y ? -1 : 1;
    }
}

void XStrList::RemoveStartingWith(const char16_t* prefix)
{
    // Going from the end, a removal shifts only items that were already tested.
    for (int64_t i = GetCount() - 1; i >= 0; --i) {
        if (At(i).StartsWith(prefix))
            RemoveAt(i);
    }
}

bool XStrList::IsLoopbackAt(int64_t index) const
{
    // A test of the text alone: nothing is parsed or resolved, so a host name such as "localhost"
    // gives false.
    return index >= 0 && index < GetCount() && At(index).StartsWith(u"127.");
}
