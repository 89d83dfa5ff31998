/*
 * Keeps UTF-16 text in a heap buffer or, for a string without one, in a single shared read-only
 * zero unit. count_ includes the terminating zero, so an empty string counts 1, and capacity_ is 0
 * while the shared unit is in use. Edits that lengthen the text call Reserve before they write,
 * and character positions are 1-based, with 0 for not found. Number parsing, number output and the
 * format engine build on these pieces; the engine assembles its result in a separate string and
 * stores it at the end. GetUtf8 and GetAnsi share one cached narrow copy, converted_.
 */
#include "foundation/core/XStr.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XUtf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <unistd.h>

namespace {

// The one read-only empty text every empty string points to.
const char16_t kEmptyText[1] = {0};

// The cast only lets text_ hold the address; nothing may write through it. That is why emptying a
// string checks OwnsBuffer before storing a zero.
char16_t* SharedEmpty() { return const_cast<char16_t*>(kEmptyText); }

char16_t* NewUnits(int n) { return new char16_t[static_cast<size_t>(n)]; }

// Only a to z change. An accented letter keeps its case, so a search without regard to case finds
// it only in the same case.
char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
char16_t LowerAscii(char16_t c) { return static_cast<char16_t>(KT::lowerAscii(c)); }

// Decimal digits of an unsigned value.
std::u16string DecimalDigits(uint64_t v)
{
    // The largest 64-bit value has 20 digits, so 24 units suffice. The digits come out lowest
    // first and are reversed below; the do loop makes 0 yield one digit.
    char16_t buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::u16string out;
    while (n > 0)
        out += buf[--n];
    return out;
}

// Decimal digits of the integer part of a non-negative finite double, also
// beyond the range of 64-bit integers.
std::u16string IntegerPartDigits(double v)
{
    // The limit is the largest double below 2^64. Casting a double of 2^64 or more to uint64_t is
    // undefined, so larger values go through snprintf.
    if (v < 18446744073709549568.0)
        return DecimalDigits(static_cast<uint64_t>(v));
    // The largest finite double has 309 digits before the point, which fits here with its
    // terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
    std::u16string out;
    for (const char* p = buf; *p; ++p)
        out += static_cast<char16_t>(*p);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and assignment

XStr::XStr() noexcept : text_(SharedEmpty()) {}

XStr::XStr(const char16_t* text) : text_(SharedEmpty()) { Set(text, 0); }

XStr::XStr(std::u16string_view text) : text_(SharedEmpty()) { InitFromView(text); }

// Passing count_ spares measuring the text again and keeps zero units inside it. Copying an empty
// string allocates nothing.
XStr::XStr(const XStr& other) : text_(SharedEmpty()), tag_(other.tag_) { Set(other.text_, other.count_); }

// The buffer changes hands, and the source goes back to the shared empty text so that only one of
// the two frees it. The source keeps its own converted copy.
XStr::XStr(XStr&& other) noexcept
    : text_(other.text_), count_(other.count_), tag_(other.tag_), capacity_(other.capacity_)
{
    other.text_ = SharedEmpty();
    other.count_ = 1;
    other.capacity_ = 0;
    other.tag_ = 0;
}

XStr::XStr(int32_t value) : XStr(FromInt64(value)) {}

XStr::XStr(int64_t value) : XStr(FromInt64(value)) {}

XStr::XStr(const char* text, bool utf8) : text_(SharedEmpty())
{
    if (!text)
        return;
    if (utf8)
        SetFromUtf8(text);
    else
        SetFromAnsi(text);
}

XStr::XStr(const char16_t* a, const char16_t* b) : text_(SharedEmpty())
{
    Set(a, 0);
    Append(b);
}

XStr::~XStr()
{
    ReleaseBuffer();
    delete[] converted_;
}

// Pointer, capacity and count have to change together: a capacity left above 0 would let later
// code write into the shared read-only text.
void XStr::ReleaseBuffer()
{
    if (OwnsBuffer())
        delete[] text_;
    text_ = SharedEmpty();
    capacity_ = 0;
    count_ = 1;
}

// Allocates exactly the length plus one and writes the terminator itself, since a view need not
// end in a zero. An empty view leaves the string as it was, which suits a constructor that has
// already set the shared empty text.
void XStr::InitFromView(std::u16string_view text)
{
    if (text.empty())
        return;
    int count = static_cast<int>(text.size()) + 1;
    char16_t* buf = NewUnits(count);
    std::memcpy(buf, text.data(), text.size() * sizeof(char16_t));
    buf[count - 1] = 0;
    if (OwnsBuffer())
        delete[] text_;
    text_ = buf;
    capacity_ = count;
    count_ = count;
}

// count includes the terminator, and 0 means measure up to the first zero. The unit at count - 1
// is written as zero rather than read from the source, so a caller can cut a prefix: "abcdef" with
// count 4 stores "abc". A null text or a count of 1 empties the string but keeps its buffer for
// reuse.
void XStr::Set(const char16_t* text, int count)
{
    if (count == 0 && text)
        count = TextLength(text) + 1;
    if (!text || count <= 1) {
        if (OwnsBuffer())
            text_[0] = 0;
        count_ = 1;
        return;
    }
    if (capacity_ < count) {
        // Copy before freeing: the text may lie inside the old buffer.
        char16_t* buf = NewUnits(count);
        std::memcpy(buf, text, static_cast<size_t>(count - 1) * sizeof(char16_t));
        buf[count - 1] = 0;
        if (OwnsBuffer())
            delete[] text_;
        text_ = buf;
        capacity_ = count;
    } else {
        // The source may overlap the buffer, for instance when a string is set to a part of
        // itself, so this has to be memmove.
        std::memmove(text_, text, static_cast<size_t>(count - 1) * sizeof(char16_t));
        text_[count - 1] = 0;
    }
    count_ = count;
}

XStr& XStr::operator=(const char16_t* text)
{
    Set(text, 0);
    return *this;
}

XStr& XStr::operator=(const XStr& other)
{
    if (this != &other) {
        Set(other.text_, other.count_);
        tag_ = other.tag_;
    }
    return *this;
}

XStr& XStr::operator=(XStr&& other) noexcept
{
    if (this == &other)
        return *this;
    // The old buffer and the old converted copy are freed before the source's buffer is taken
    // over, or both would leak. The self-test above matters, as this would otherwise free the very
    // text being moved.
    ReleaseBuffer();
    delete[] converted_;
    converted_ = nullptr;
    convertedSize_ = 0;
    text_ = other.text_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    tag_ = other.tag_;
    other.text_ = SharedEmpty();
    other.count_ = 1;
    other.capacity_ = 0;
    other.tag_ = 0;
    return *this;
}

XStr XStr::AssignAndCopy(const XStr& other)
{
    // The 0 makes Set measure the text again, so it ends at the first zero unit. Unlike operator=,
    // this leaves tag_ alone.
    Set(other.text_, 0);
    return *this;
}

void XStr::SetFromAnsi(const char* text)
{
    std::u16string wide = text ? Ansi8ToUtf16(text) : std::u16string();
    if (wide.empty()) {
        Set(nullptr, 0);
        return;
    }
    // wide holds the finished conversion, so the old text can go. Allocate does not carry it over,
    // and count_ is set only after the new units are in place.
    int count = static_cast<int>(wide.size()) + 1;
    if (capacity_ < count)
        Allocate(count);
    std::memcpy(text_, wide.c_str(), static_cast<size_t>(count) * sizeof(char16_t));
    count_ = count;
}

void XStr::SetFromUtf8(std::string_view utf8)
{
    std::u16string wide = Utf8ToUtf16(utf8);
    Set(wide.c_str(), static_cast<int>(wide.size()) + 1);
}

// ---------------------------------------------------------------------------
// Access and growth

char16_t XStr::CharAt(int pos) const
{
    // For an empty string the last position becomes 0, which the range test below answers with 0.
    if (pos == kLastPosition)
        pos = GetLength();
    if (pos < 1 || pos > GetLength())
        return 0;
    return text_[pos - 1];
}

// n counts units including the terminator. slack is added only when the buffer really grows, and a
// smaller n never shrinks it. The text and count_ stay the same, but pointers into the old buffer
// become invalid.
void XStr::Reserve(int n, int slack)
{
    if (capacity_ >= n)
        return;
    int newCapacity = n + slack;
    char16_t* buf = NewUnits(newCapacity);
    std::memcpy(buf, text_, static_cast<size_t>(count_) * sizeof(char16_t));
    if (OwnsBuffer())
        delete[] text_;
    text_ = buf;
    capacity_ = newCapacity;
}

void XStr::Allocate(int n)
{
    if (n <= 0)
        n = 1;
    char16_t* buf = NewUnits(n);
    buf[0] = 0;
    if (OwnsBuffer())
        delete[] text_;
    text_ = buf;
    capacity_ = n;
    if (count_ > n)
        count_ = 1;
}

// ---------------------------------------------------------------------------
// Appending, inserting and removing

void XStr::AppendGrowing(std::u16string_view text, Growth growth)
{
    if (text.empty())
        return;
    // The text may lie inside this string's own buffer: keep its offset across
    // a reallocation.
    const char16_t* src = text.data();
    const bool inside = src >= text_ && src < text_ + count_;
    const ptrdiff_t offset = src - text_;
    int len = static_cast<int>(text.size());
    int newCount = count_ + len;
    // With 10 characters held and 20 to add, newCount is 31: a needed reallocation gives 56 units
    // with fixed slack and 41 with a third. The proportional slack makes reallocations rarer as a
    // text grows piece by piece.
    Reserve(newCount, growth == Growth::Fixed ? 25 : newCount / 3);
    if (inside)
        src = text_ + offset;
    // The first new unit overwrites the old terminator at count_ - 1. newCount needs no extra
    // unit, because count_ already includes one.
    std::memmove(text_ + count_ - 1, src, static_cast<size_t>(len) * sizeof(char16_t));
    text_[newCount - 1] = 0;
    count_ = newCount;
}

void XStr::Append(std::u16string_view text) { AppendGrowing(text, Growth::Fixed); }

void XStr::Append(const char16_t* text)
{
    if (text)
        Append(std::u16string_view(text, static_cast<size_t>(TextLength(text))));
}

XStr& XStr::operator+=(const char16_t* text)
{
    Append(text);
    return *this;
}

XStr& XStr::operator+=(const XStr& other)
{
    Append(other.View());
    return *this;
}

XStr XStr::AppendAndCopy(const char16_t* text)
{
    Append(text);
    return *this;
}

void XStr::AppendWithSlack(std::u16string_view text) { AppendGrowing(text, Growth::Third); }

void XStr::AppendWithSlack(const char16_t* text)
{
    if (text)
        AppendWithSlack(std::u16string_view(text, static_cast<size_t>(TextLength(text))));
}

void XStr::AppendChar(char16_t c)
{
    // AppendConversion relies on this: it passes 0 as the sign of a number that shows none.
    if (c == 0)
        return;
    AppendWithSlack(std::u16string_view(&c, 1));
}

void XStr::InsertChar(char16_t c, int pos)
{
    Reserve(count_ + 1, 32);
    int len = GetLength();
    if (pos == kLastPosition)
        pos = len + 1;
    if (pos < 1 || pos > len + 1)
        return;
    // Moves the tail together with its terminator. Inserting at 2 in "abc" has count_ 4 and moves
    // 3 units, "bc" and the zero, one place up. At len + 1 only the terminator moves.
    std::memmove(text_ + pos, text_ + pos - 1, static_cast<size_t>(count_ - pos + 1) * sizeof(char16_t));
    text_[pos - 1] = c;
    ++count_;
}

void XStr::Insert(const char16_t* text, int pos)
{
    int tlen = TextLength(text);
    if (tlen == 0)
        return;
    // The text may lie inside this string's own buffer; take a copy first.
    std::u16string copy(text, static_cast<size_t>(tlen));
    Reserve(count_ + tlen, 32);
    int len = GetLength();
    // Position len + 1 appends; Replace needs that when a match stood at the end of the text. Any
    // other position outside the text changes nothing, though the buffer may have grown by then.
    if (pos < 1 || pos > len + 1)
        return;
    std::memmove(text_ + pos - 1 + tlen, text_ + pos - 1, static_cast<size_t>(count_ - pos + 1) * sizeof(char16_t));
    std::memcpy(text_ + pos - 1, copy.data(), static_cast<size_t>(tlen) * sizeof(char16_t));
    count_ += tlen;
}

char16_t XStr::RemoveCharAt(int pos)
{
    if (pos == kLastPosition)
        pos = GetLength();
    if (pos < 1 || pos > GetLength())
        return 0;
    char16_t c = text_[pos - 1];
    DeleteRange(pos, pos);
    return c;
}

// Both ends are 1-based and included, and an end past the text is clipped. Deleting 2 to 4 from
// "abcdef" moves 3 units, "ef" and the terminator, to index 1 and leaves "aef". The buffer keeps
// its size.
void XStr::DeleteRange(int start, int end)
{
    int len = GetLength();
    if (start < 1 || start > len || end < start)
        return;
    if (end > len)
        end = len;
    int removed = end - start + 1;
    std::memmove(text_ + start - 1, text_ + end, static_cast<size_t>(count_ - end) * sizeof(char16_t));
    count_ -= removed;
}

void XStr::RemoveAt(int pos, int n)
{
    if (pos < 1 || pos > GetLength() || n <= 0)
        return;
    // Computed in 64 bits, because pos + n can exceed an int when a caller passes a huge n to mean
    // the rest of the text.
    int64_t end = static_cast<int64_t>(pos) + n - 1;
    DeleteRange(pos, end > GetLength() ? GetLength() : static_cast<int>(end));
}

// Sets the length to exactly n: a shorter text is filled up with blanks, a longer one is cut.
void XStr::SetLengthPadded(int n)
{
    if (n < 0)
        return;
    Reserve(n + 1, 0);
    for (int i = GetLength(); i < n; ++i)
        text_[i] = u' ';
    text_[n] = 0;
    count_ = n + 1;
}

void XStr::TrimLeft()
{
    int i = 0;
    while (i < GetLength() && text_[i] == u' ')
        ++i;
    if (i > 0)
        DeleteRange(1, i);
}

void XStr::TrimRight()
{
    int len = GetLength();
    int end = len;
    while (end > 0 && text_[end - 1] == u' ')
        --end;
    if (end < len) {
        text_[end] = 0;
        count_ = end + 1;
    }
}

void XStr::Trim()
{
    // Either order gives the same text, but trimming the right end first leaves TrimLeft fewer
    // units to move. Only blanks go; tabs and line ends stay.
    TrimRight();
    TrimLeft();
}

// ---------------------------------------------------------------------------
// Extracting

XStr XStr::Mid(int a, int b) const
{
    // Both positions are included, so 2 to 4 of "abcdef" gives "bcd". An end past the text is
    // clipped, while a start outside it gives an empty string.
    int len = GetLength();
    if (a < 1 || a > len || b < a)
        return XStr();
    if (b > len)
        b = len;
    return XStr(std::u16string_view(text_ + a - 1, static_cast<size_t>(b - a + 1)));
}

XStr XStr::Right(int n) const
{
    if (n <= 0)
        return XStr();
    int len = GetLength();
    if (n >= len)
        return XStr(View());
    return XStr(std::u16string_view(text_ + len - n, static_cast<size_t>(n)));
}

void XStr::SplitAt(const char16_t* sep, XStr& before, XStr& after) const
{
    // Work on a copy of the view: before or after may be this string.
    std::u16string whole(View());
    // The search has to run before the two results are emptied, as either may be this string. A
    // null or absent separator gives 0, and the whole text then goes to before.
    int at = sep ? Find(sep, 1, false) : 0;
    before.Set(nullptr, 0);
    after.Set(nullptr, 0);
    before.tag_ = 0;
    after.tag_ = 0;
    if (at == 0) {
        before.Set(whole.c_str(), static_cast<int>(whole.size()) + 1);
        return;
    }
    size_t sepLen = static_cast<size_t>(TextLength(sep));
    // The 1-based position doubles as a count with terminator for the units ahead of it. For
    // "key=value" split at "=", at is 4: before takes "key", and the rest starts at index 3 + 1
    // with "value".
    before.Set(whole.c_str(), at);
    std::u16string rest = whole.substr(static_cast<size_t>(at - 1) + sepLen);
    after.Set(rest.c_str(), static_cast<int>(rest.size()) + 1);
}

XStr XStr::ToUpper() const
{
    // Each unit maps to exactly one unit, so positions in the copy match those in this string.
    // Replace depends on that.
    XStr out(View());
    for (int i = 0; i < out.GetLength(); ++i)
        out.text_[i] = UpperAscii(out.text_[i]);
    return out;
}

XStr XStr::ToLower() const
{
    XStr out(View());
    for (int i = 0; i < out.GetLength(); ++i)
        out.text_[i] = LowerAscii(out.text_[i]);
    return out;
}

void XStr::AppendPathComponent(const char16_t* component)
{
    if (!component)
        component = u"";
    // Slashes at the joint collapse to one: "/usr/" with "/bin" gives "/usr/bin". An empty string
    // has no last character, so it gets a slash too, and "bin" becomes "/bin".
    while (*component == u'/')
        ++component;
    if (CharAt(kLastPosition) != u'/')
        AppendChar(u'/');
    Append(component);
}

XStr XStr::JoinPath(const char16_t* component) const
{
    XStr out(*this);
    out.AppendPathComponent(component);
    return out;
}

// ---------------------------------------------------------------------------
// Searching and comparing

int XStr::Find(const char16_t* text, int start, bool nocase) const
{
    if (!text || start <= 0)
        return 0;
    int len = GetLength();
    int nlen = TextLength(text);
    // An empty text matches right at start, provided start lies within the string; in an empty
    // string it is not found.
    if (nlen == 0)
        return start <= len ? start : 0;
    // The bound keeps the whole candidate within the text, so a text longer than the string never
    // enters the loop. Looking for "ca" in "abcabc" from 1 returns 3.
    for (int i = start; i + nlen - 1 <= len; ++i) {
        int k = 0;
        for (; k < nlen; ++k) {
            char16_t a = text_[i - 1 + k];
            char16_t b = text[k];
            if (nocase) {
                a = UpperAscii(a);
                b = UpperAscii(b);
            }
            if (a != b)
                break;
        }
        if (k == nlen)
            return i;
    }
    return 0;
}

int XStr::FindChar(char16_t c, int start) const
{
    if (start <= 0)
        return 0;
    for (int i = start; i <= GetLength(); ++i) {
        if (text_[i - 1] == c)
            return i;
    }
    return 0;
}

int XStr::Compare(const char16_t* text, int count, bool nocase) const { return CompareText(text_, text, count, nocase); }

int XStr::CompareNoCase(const char16_t* text, int count) const { return CompareText(text_, text, count, true); }

bool XStr::StartsWith(const char16_t* text, bool nocase) const
{
    if (!text)
        return false;
    return CompareText(text_, text, TextLength(text), nocase) == 0;
}

bool XStr::EndsWith(const char16_t* text) const
{
    if (!text)
        return false;
    int tlen = TextLength(text);
    int len = GetLength();
    // Without this test the comparison would begin ahead of the buffer. An empty text counts as an
    // ending of every string.
    if (tlen > len)
        return false;
    return std::memcmp(text_ + len - tlen, text, static_cast<size_t>(tlen) * sizeof(char16_t)) == 0;
}

bool XStr::Equals(const char16_t* text) const
{
    if (!text)
        return false;
    return View() == std::u16string_view(text);
}

bool XStr::operator!=(const XStr& other) const
{
    // Equal counts make the memcmp length valid for both buffers. The comparison is
    // case-sensitive, covers zero units inside the text and ignores tag_.
    if (count_ != other.count_)
        return true;
    return std::memcmp(text_, other.text_, static_cast<size_t>(count_) * sizeof(char16_t)) != 0;
}

void XStr::Replace(const char16_t* find, const char16_t* with, bool nocase)
{
    int flen = TextLength(find);
    if (flen == 0)
        return;
    int wlen = TextLength(with);
    // Copies, as either text may point into this string.
    std::u16string findCopy(find, static_cast<size_t>(flen));
    std::u16string withCopy = with ? std::u16string(with, static_cast<size_t>(wlen)) : std::u16string();
    XStr work;
    if (nocase) {
        // Folding both texts once allows exact searches afterwards. Matches are found in work, and
        // each edit is made in both strings so that their positions stay aligned.
        work = ToUpper();
        for (auto& c : findCopy)
            c = UpperAscii(c);
    }
    XStr& searched = nocase ? work : *this;
    int p = searched.Find(findCopy.c_str(), 1, false);
    while (p > 0) {
        DeleteRange(p, p + flen - 1);
        Insert(withCopy.c_str(), p);
        if (nocase) {
            work.DeleteRange(p, p + flen - 1);
            work.Insert(withCopy.c_str(), p);
        }
        // The search resumes behind the inserted text, so a replacement that contains the searched
        // text cannot loop forever: replacing "a" by "aa" in "aba" gives "aabaa".
        p = searched.Find(findCopy.c_str(), p + wlen, false);
    }
}

// ---------------------------------------------------------------------------
// Numbers and text

XStr XStr::FromInt64(int64_t value)
{
    // The smallest value has no positive counterpart in int64_t, so the negation below would
    // overflow.
    if (value == std::numeric_limits<int64_t>::min())
        return XStr(u"-9223372036854775808");
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    std::u16string digits = DecimalDigits(magnitude);
    if (value < 0)
        digits.insert(digits.begin(), u'-');
    return XStr(std::u16string_view(digits));
}

XStr XStr::FromUInt64(uint64_t value) { return XStr(std::u16string_view(DecimalDigits(value))); }

// Skips blanks, takes at most one sign and reads digits up to the first other character: "  -42px"
// gives -42, and a text without digits gives 0. Too many digits wrap modulo 2^64, so
// "18446744073709551617" gives 1.
int64_t ParseInt64(const XStr& s)
{
    const char16_t* p = s.GetText();
    while (*p == u' ')
        ++p;
    bool negative = false;
    if (*p == u'-') {
        negative = true;
        ++p;
    } else if (*p == u'+') {
        ++p;
    }
    uint64_t value = 0; // unsigned, so that overflow wraps without undefined behaviour
    for (; KT::isDigit(*p); ++p)
        value = value * 10 + static_cast<uint64_t>(*p - u'0');
    // Negating as unsigned also covers the smallest int64_t, whose magnitude 2^63 does not fit the
    // signed type.
    if (negative)
        value = 0 - value;
    return static_cast<int64_t>(value);
}

int64_t XStr::ToInt64() const { return ParseInt64(*this); }

uint64_t XStr::ToUInt64() const
{
    const char16_t* p = text_;
    while (*p == u' ')
        ++p;
    // A minus is not accepted here: it stops the scan before any digit, so "-5" gives 0.
    if (*p == u'+')
        ++p;
    uint64_t value = 0;
    for (; KT::isDigit(*p); ++p)
        value = value * 10 + static_cast<uint64_t>(*p - u'0');
    return value;
}

// Reads digits of either case up to the first other character, so "1fg" gives 31. No prefix is
// skipped: "0x1F" stops at the x and gives 0. Beyond 16 digits the upper ones are shifted out.
uint64_t ParseHex(const char16_t* text)
{
    uint64_t value = 0;
    if (!text)
        return 0;
    for (const char16_t* p = text; *p; ++p) {
        char16_t c = UpperAscii(*p);
        unsigned digit;
        if (KT::isDigit(c))
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            break;
        value = value * 16 + digit;
    }
    return value;
}

uint64_t XStr::HexToUInt64() const { return ParseHex(text_); }

XStr XStr::FromHex(uint64_t value, int n)
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    if (n <= 0)
        return XStr();
    std::u16string out(static_cast<size_t>(n), u'0');
    // Fills from the right, so n sets the exact width: 0xAB with 4 gives "00AB", and 0x1234 with 2
    // keeps only "34". Stopping at 16 digits keeps the shift below 64, past which it would be
    // undefined.
    for (int i = 0; i < n && i < 16; ++i)
        out[static_cast<size_t>(n - 1 - i)] = kDigits[(value >> (4 * i)) & 0xF];
    return XStr(std::u16string_view(out));
}

XStr XStr::HexFrom16Bytes(const uint8_t bytes[16])
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t out[33];
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    out[32] = 0;
    return XStr(out);
}

XStr XStr::FromDouble(double x, int decimals, bool keepZeros)
{
    // Beyond 300 decimals the scale itself would overflow.
    decimals = decimals < 0 ? 0 : (decimals > 300 ? 300 : decimals);
    // Infinities and NaN are formatted as zero.
    if (!std::isfinite(x))
        x = 0;
    double scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    double m = std::fabs(x);
    // Example with 0.05 and 2 decimals: m becomes 1.05 and scaled 105.49, the digits "105" turn
    // into "1.05", and lowering the first digit gives "0.05". Without the added 1 the digits would
    // be just "5", too few to place the point.
    const bool small = m < 1;
    if (small)
        m += 1; // keeps the leading zeros of the fraction; undone below
    // Adding 0.49 and then cutting the fraction rounds to nearest, with an exact half going down:
    // 2.5 with 0 decimals gives 2.
    double scaled = scale * m + 0.49;
    if (!std::isfinite(scaled))
        scaled = std::numeric_limits<double>::max();
    std::u16string text = IntegerPartDigits(scaled);
    // m >= 1 here, so there are always more digits than decimals.
    text.insert(text.size() - static_cast<size_t>(decimals), 1, u'.');
    if (small)
        text[0] = static_cast<char16_t>(text[0] - 1);
    if (x < 0)
        text.insert(text.begin(), u'-');
    if (!keepZeros) {
        // The point is present at any precision and stops this loop, so zeros of the whole part
        // survive: 100 with 0 decimals is "100." here and ends as "100".
        while (!text.empty() && text.back() == u'0')
            text.pop_back();
        if (!text.empty() && text.back() == u'.')
            text.pop_back();
    }
    return XStr(std::u16string_view(text));
}

double XStr::ToDouble(const char16_t* text)
{
    if (!text)
        return 0;
    while (*text == u' ')
        ++text;
    std::u16string_view s(text);
    // The number ends at the first blank after it. This matters for the fraction, which is read
    // from the end of s.
    size_t blank = s.find(u' ');
    if (blank != std::u16string_view::npos)
        s = s.substr(0, blank);
    size_t i = 0;
    if (i < s.size() && s[i] == u'+')
        ++i;
    bool negative = false;
    if (i < s.size() && s[i] == u'-') {
        negative = true;
        ++i;
    }
    double value = 0;
    for (; i < s.size(); ++i) {
        char16_t c = s[i];
        if (KT::isDigit(c)) {
            value = value * 10 + (c - u'0');
            continue;
        }
        if (c == u'.') {
            // The fraction is read backwards from the end; a non-digit stops
            // the scan and the digits read until then form the fraction.
            double f = 0;
            // Working backwards needs only a division by 10 per digit: for "3.25" f goes from 0.5
            // to 0.25.
            for (size_t k = s.size(); k > i + 1; --k) {
                char16_t d = s[k - 1];
                if (!KT::isDigit(d))
                    break;
                f = ((d - u'0') + f) / 10;
            }
            value += f;
        }
        // Reached after a fraction or at any other non-digit. No exponent is read, so "1e5" gives
        // 1.
        break;
    }
    return negative ? -value : value;
}

// ---------------------------------------------------------------------------
// Converted copies

const char* XStr::GetUtf8()
{
    // One UTF-16 unit takes at most 3 bytes in UTF-8, so this size always leaves room for the
    // terminator. The text is converted on every call, as an equal size does not mean an equal
    // text. The string owns the result, which a later GetUtf8 or GetAnsi call overwrites or frees.
    uint64_t size = static_cast<uint64_t>(count_) * 6 + 12;
    if (size != convertedSize_) {
        char* buf = new char[size];
        delete[] converted_;
        converted_ = buf;
        convertedSize_ = size;
    }
    std::string utf8 = Utf16ToUtf8(View());
    std::memcpy(converted_, utf8.c_str(), utf8.size() + 1);
    return converted_;
}

const char* XStr::GetAnsi()
{
    std::string bytes = Utf16ToUtf8(View());
    // Sized by the converted bytes rather than by count_, so alternating with GetUtf8 usually
    // reallocates the shared buffer and ends the life of the earlier pointer.
    uint64_t size = bytes.size() + 1 + 4;
    if (size != convertedSize_) {
        char* buf = new char[size];
        delete[] converted_;
        converted_ = buf;
        convertedSize_ = size;
    }
    std::memcpy(converted_, bytes.c_str(), bytes.size() + 1);
    return converted_;
}

std::string XStr::ToUtf8() const { return Utf16ToUtf8(View()); }

// ---------------------------------------------------------------------------
// Formatting

void XStr::FormatList(const char16_t* format, const XFormatArg* args, size_t count)
{
    // Linux has no UTF-16 printf; our own engine formats at every size.
    FormatWithOwnEngine(*this, format, args, count);
}

namespace {

uint64_t UnsignedValue(const XFormatArg& a)
{
    switch (a.kind) {
    case XFormatKind::Signed:
        if (a.bytes >= 8)
            return static_cast<uint64_t>(a.i);
        // Cuts the sign extension back to the argument's own size: a 4-byte -1 becomes FFFFFFFF in
        // hexadecimal, not 16 digits. Eight bytes are handled above because a shift by 64 is
        // undefined.
        return static_cast<uint64_t>(a.i) & ((uint64_t{1} << (8 * a.bytes)) - 1);
    case XFormatKind::Unsigned:
        return a.u;
    case XFormatKind::Double:
        // Casting a negative, huge or NaN double would be undefined; NaN fails both comparisons,
        // so all of these give 0.
        return a.d >= 0 && a.d < 18446744073709549568.0 ? static_cast<uint64_t>(a.d) : 0;
    case XFormatKind::Text:
    case XFormatKind::None:
        return 0;
    }
    return 0;
}

void AppendPadded(XStr& out, const std::u16string& digits, int width, char16_t pad)
{
    // width is a minimum: longer digits are written in full, and a zero or negative width adds
    // nothing.
    for (int i = static_cast<int>(digits.size()); i < width; ++i)
        out.AppendChar(pad);
    out.AppendWithSlack(std::u16string_view(digits));
}

// Appends one converted argument: c is the conversion letter, and width,
// precision, the plus flag and the pad character come from the conversion.
void AppendConversion(XStr& work, char16_t c, const XFormatArg& a, int width, int precision, bool plus, char16_t pad)
{
    switch (c) {
    case u'c':
        work.AppendChar(static_cast<char16_t>(UnsignedValue(a) & 0xFFFF));
        return;
    case u'd':
    case u'i': {
        bool negative = false;
        uint64_t magnitude = 0;
        if (a.kind == XFormatKind::Signed) {
            negative = a.i < 0;
            // Subtracting from 0 as unsigned gives the right magnitude even for the smallest
            // int64_t.
            magnitude = negative ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
        } else if (a.kind == XFormatKind::Double) {
            negative = a.d < 0;
            double m = std::fabs(a.d);
            magnitude = m < 18446744073709549568.0 ? static_cast<uint64_t>(m) : 0;
        } else {
            magnitude = UnsignedValue(a);
        }
        char16_t sign = negative ? u'-' : (plus ? u'+' : 0);
        int w = width;
        // The sign uses up one column of the width.
        if (sign && w != 0)
            --w;
        std::u16string digits = DecimalDigits(magnitude);
        // Zeros go between sign and digits, blanks ahead of the sign. For -42 and width 5, w is 4:
        // zero padding gives "-0042", blank padding writes 2 blanks and then "-42".
        if (pad == u'0') {
            work.AppendChar(sign);
            AppendPadded(work, digits, w, u'0');
        } else {
            AppendPadded(work, u"", w - static_cast<int>(digits.size()), u' ');
            work.AppendChar(sign);
            work.AppendWithSlack(std::u16string_view(digits));
        }
        return;
    }
    case u'u':
        AppendPadded(work, DecimalDigits(UnsignedValue(a)), width, pad);
        return;
    case u'x':
    case u'X': {
        uint64_t v = UnsignedValue(a);
        const char16_t* digitsOf = c == u'x' ? u"0123456789abcdef" : u"0123456789ABCDEF";
        std::u16string digits;
        do {
            digits.insert(digits.begin(), digitsOf[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        AppendPadded(work, digits, width, pad);
        return;
    }
    case u'f': {
        double v = a.kind == XFormatKind::Double     ? a.d
                   : a.kind == XFormatKind::Signed   ? static_cast<double>(a.i)
                   : a.kind == XFormatKind::Unsigned ? static_cast<double>(a.u)
                                                     : 0.0;
        if (plus && v > 0)
            work.AppendChar(u'+');
        // The last argument keeps trailing zeros, so 1.5 with precision 2 appears as "1.50".
        work.AppendWithSlack(XStr::FromDouble(v, precision, true).View());
        return;
    }
    case u's':
        if (a.kind == XFormatKind::Text && a.s)
            work.AppendWithSlack(std::u16string_view(a.s, a.length));
        return;
    default:
        return;
    }
}

} // namespace

// Copies plain text up to each percent sign, then reads flags, width and precision until a
// conversion letter ends the group. The result is built in work, so the format and the arguments
// may point into out. A format that ends inside a conversion or has two points in one leaves out
// empty.
void FormatWithOwnEngine(XStr& out, const char16_t* format, const XFormatArg* args, size_t count)
{
    XStr work;
    size_t next = 0;
    const XFormatArg none;
    auto take = [&]() -> const XFormatArg& { return next < count ? args[next++] : none; };
    const char16_t* p = format ? format : u"";
    for (;;) {
        const char16_t* percent = p;
        while (*percent && *percent != u'%')
            ++percent;
        work.AppendWithSlack(std::u16string_view(p, static_cast<size_t>(percent - p)));
        if (*percent == 0)
            break;
        p = percent + 1;
        int width = 0;
        int precision = 6;
        bool dot = false;
        bool plus = false;
        char16_t pad = u' ';
        for (;; ++p) {
            char16_t c = *p;
            if (c == 0) {
                out.Set(nullptr, 0);
                return;
            }
            if (c == u'+') {
                plus = true;
            } else if (c == u'.') {
                if (dot) {
                    out.Set(nullptr, 0);
                    return;
                }
                dot = true;
                // Digits after the point build the precision from 0, so a bare "%.f" means none; 6
                // applies only without a point.
                precision = 0;
            } else if (c == u'0' && !dot && width == 0) {
                // A zero is the pad character only ahead of the width. In "%08X" it sets the pad
                // and 8 the width, while in "%10d" the zero follows a 1 and makes the width 10.
                pad = u'0';
            } else if (KT::isDigit(c)) {
                if (dot)
                    precision = precision * 10 + (c - u'0');
                else
                    width = width * 10 + (c - u'0');
            } else if (c == u'%') {
                // A second percent sign ends the group as a literal one and consumes no argument.
                work.AppendChar(u'%');
                break;
            } else if (c == u'c' || c == u'd' || c == u'i' || c == u'u' || c == u'x' || c == u'X' || c == u'f' ||
                       c == u's') {
                // An argument missing from a run-time list formats as nothing.
                const XFormatArg& a = take();
                if (a.kind != XFormatKind::None)
                    AppendConversion(work, c, a, width, precision, plus, pad);
                break;
            }
            // Anything else (flags such as '-', '#', ' ', length letters) is skipped.
        }
        // Both ways out of the loop above leave p on the letter that ended the conversion; this
        // steps past it.
        ++p;
    }
    out.Set(work.GetText(), work.GetLength() + 1);
}
// ---------------------------------------------------------------------------
// Free functions

XStr operator+(const XStr& s, const char16_t* t)
{
    XStr out(s.GetText(), t);
    return out;
}

int TextLength(const char16_t* text)
{
    if (!text)
        return 0;
    return static_cast<int>(std::char_traits<char16_t>::length(text));
}

void CopyChars(char16_t* dst, const char16_t* src, int count)
{
    // Only this case includes the terminator by itself. A given count copies exactly that many
    // units and adds none, and dst needs room for them.
    if (count == XStr::kLastPosition)
        count = TextLength(src) + 1;
    if (count > 0)
        std::memmove(dst, src, static_cast<size_t>(count) * sizeof(char16_t));
}

// Returns 1 when a sorts after b, -1 when before, and 0 when equal, by unit value. A count of -1
// compares over the length of b, so "abcd" equals "abc"; a count of 0 sets no limit, and "abcd"
// then sorts after it. A null b sorts first, a null a counts as empty.
int CompareText(const char16_t* a, const char16_t* b, int count, bool nocase)
{
    if (!b)
        return 1;
    if (!a)
        a = u"";
    if (count == -1)
        count = TextLength(b);
    int i = 0;
    for (; a[i]; ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (nocase) {
            x = LowerAscii(x);
            y = LowerAscii(y);
        }
        // This also keeps the index inside b: at its terminator, the nonzero unit of a differs and
        // the loop ends.
        if (x != y)
            return y < x ? 1 : -1;
        if (count > 0 && i + 1 == count)
            return 0;
    }
    // a has ended here, so the texts are equal only if b ends too; "ab" sorts before "abc" even
    // with a count of 3.
    return b[i] == 0 ? 0 : -1;
}

bool EqualsNoCase(const char16_t* a, const char16_t* b)
{
    if (!b)
        return false;
    if (!a)
        a = u"";
    for (;; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b))
            return false;
        // The units are equal at this point, so a zero in a means that b ends here as well.
        if (*a == 0)
            return true;
    }
}

XStr GetProgramFilePath()
{
    char buf[4096];
    // readlink writes no terminator, hence the byte held back here and the zero stored below. A
    // failed call gives an empty string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return XStr();
    buf[n] = 0;
    XStr path(buf, true);
    // A path in quotes keeps only what stands between the quotes.
    if (path.CharAt(1) == u'"') {
        path.RemoveCharAt(1);
        int quote = path.FindChar(u'"', 1);
        if (quote > 0)
            path.DeleteRange(quote, path.GetLength());
    }
    return path;
}

XByteBlock::~XByteBlock() { std::free(data); }

void XByteBlock::ReallocateBlock(uint64_t n)
{
    if (n == size)
        return;
    // The old block goes first, so both are never held at once and the contents are lost; only an
    // unchanged size keeps them. Clearing data and size before malloc leaves a valid empty block
    // if the allocation throws. New bytes are uninitialised.
    std::free(data);
    data = nullptr;
    size = 0;
    if (n == 0)
        return;
    data = static_cast<uint8_t*>(std::malloc(n));
    if (!data)
        throw std::bad_alloc();
    size = n;
}
