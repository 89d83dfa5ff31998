#pragma once

#include "foundation/core/XFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The one string type of both programs: UTF-16 text in char16_t units, a 64-bit
// tag that travels with copies, and a cached UTF-8 copy made on demand.
//
// Positions are 1-based. The value kLastPosition (-12345) stands for the last
// character in CharAt and RemoveCharAt, for the place after it in InsertChar,
// and for "up to and including the terminator" in CopyChars. An operation on a
// position outside the text does nothing and returns 0, false or an empty
// string; nothing here throws except std::bad_alloc.
//
// Empty strings share one read-only empty text and allocate nothing. Buffers
// never shrink. Not safe for concurrent use: even GetUtf8 writes the string.
class XStr {
public:
    static constexpr int kLastPosition = -12345;

    XStr() noexcept;
    XStr(const char16_t* text);
    XStr(std::u16string_view text);
    XStr(const XStr& other);
    XStr(XStr&& other) noexcept;
    explicit XStr(int32_t value);
    explicit XStr(int64_t value);
    // An 8-bit text: UTF-8 when utf8 is true, else the system's 8-bit code page
    // (UTF-8 when valid, else Windows-1252). Bytes that are not valid UTF-8 map
    // to U+DC80..U+DCFF, so file names round-trip through GetUtf8.
    XStr(const char* text, bool utf8);
    XStr(const char16_t* a, const char16_t* b);
    ~XStr();

    // Assigns count units including the terminator (0: measure the text). A null
    // text or count 1 empties the string, keeping its buffer. Tag stays.
    void Set(const char16_t* text, int count = 0);
    XStr& operator=(const char16_t* text);
    XStr& operator=(const XStr& other);
    XStr& operator=(XStr&& other) noexcept;
    // Assigns the other's text (its tag is not taken) and returns a copy.
    XStr AssignAndCopy(const XStr& other);
    void SetFromAnsi(const char* text);
    void SetFromUtf8(std::string_view utf8);

    const char16_t* GetText() const { return text_; }
    int GetLength() const { return count_ - 1; }
    bool IsEmpty() const { return count_ <= 1; }
    std::u16string_view View() const { return {text_, static_cast<size_t>(count_ - 1)}; }
    int GetCapacity() const { return capacity_; }
    char16_t CharAt(int pos) const;

    uint64_t GetTag() const { return tag_; }
    void SetTag(uint64_t tag) { tag_ = tag; }

    // Grows to at least n units (terminator included), allocating n + slack.
    void Reserve(int n, int slack);
    // Replaces the buffer by an unfilled one of n units; the caller fills it.
    void Allocate(int n);

    void Append(const char16_t* text);
    void Append(std::u16string_view text);
    XStr& operator+=(const char16_t* text);
    XStr& operator+=(const XStr& other);
    XStr AppendAndCopy(const char16_t* text);
    void AppendWithSlack(const char16_t* text);
    void AppendWithSlack(std::u16string_view text);
    void AppendChar(char16_t c);
    void InsertChar(char16_t c, int pos);
    void Insert(const char16_t* text, int pos);
    char16_t RemoveCharAt(int pos);
    void DeleteRange(int start, int end);
    void RemoveAt(int pos, int n);
    void SetLengthPadded(int n);
    void TrimLeft();
    void TrimRight();
    void Trim();

    XStr Mid(int a, int b) const;
    XStr Right(int n) const;
    void SplitAt(const char16_t* sep, XStr& before, XStr& after) const;
    XStr ToUpper() const;
    XStr ToLower() const;
    // A copy (text and tag) with a path component appended (AppendPathComponent).
    XStr JoinPath(const char16_t* component) const;
    // Drops the component's leading '/', makes sure the text ends with one '/',
    // then appends the component.
    void AppendPathComponent(const char16_t* component);

    int Find(const char16_t* text, int start = 1, bool nocase = false) const;
    int FindChar(char16_t c, int start = 1) const;
    int Compare(const char16_t* text, int count = 0, bool nocase = false) const;
    int CompareNoCase(const char16_t* text, int count = 0) const;
    bool StartsWith(const char16_t* text, bool nocase = false) const;
    bool EndsWith(const char16_t* text) const;
    bool Equals(const char16_t* text) const;
    bool operator==(const XStr& other) const { return !(*this != other); }
    bool operator!=(const XStr& other) const;
    void Replace(const char16_t* find, const char16_t* with, bool nocase = false);

    static XStr FromInt64(int64_t value);
    static XStr FromUInt64(uint64_t value);
    int64_t ToInt64() const;
    uint64_t ToUInt64() const;
    uint64_t HexToUInt64() const;
    static XStr FromHex(uint64_t value, int n);
    static XStr HexFrom16Bytes(const uint8_t bytes[16]);
    static XStr FromDouble(double x, int decimals, bool keepZeros);
    static double ToDouble(const char16_t* text);

    // A UTF-8 copy in the string's own buffer, valid until the next GetUtf8 or
    // GetAnsi or the string's destruction.
    const char* GetUtf8();
    // The system's 8-bit code page is UTF-8 here; sized as that code page's
    // copy (converted length plus terminator plus 4).
    const char* GetAnsi();
    // A UTF-8 copy as a standard string, for the KT layer.
    std::string ToUtf8() const;

    // printf-style formatting with our own engine (%s %d %i %u %x %X %c %f %%,
    // widths, zero padding, '+'). The format is checked against the argument
    // types at compile time.
    template <typename... Args>
    void Format(XFormatString<std::type_identity_t<Args>...> format, const Args&... args)
    {
        const XFormatArg list[] = {XFormatArg(args)..., XFormatArg()};
        FormatList(format.text, list, sizeof...(Args));
    }
    template <typename... Args>
    static XStr Formatted(XFormatString<std::type_identity_t<Args>...> format, const Args&... args)
    {
        XStr out;
        out.Format<Args...>(format, args...);
        return out;
    }
    // The worker behind Format: replaces the text, keeps the tag.
    void FormatList(const char16_t* format, const XFormatArg* args, size_t count);

private:
    enum class Growth { Fixed, Third }; // slack of 25 units, or a third of the new count
    void AppendGrowing(std::u16string_view text, Growth growth);
    void InitFromView(std::u16string_view text);
    void ReleaseBuffer();
    bool OwnsBuffer() const { return capacity_ > 0; }

    char16_t* text_;
    int32_t count_ = 1;
    uint64_t tag_ = 0;
    char* converted_ = nullptr;
    uint64_t convertedSize_ = 0;
    int32_t capacity_ = 0;
};

XStr operator+(const XStr& s, const char16_t* t);

// Units before the terminator of a plain text (0 for null).
int TextLength(const char16_t* text);
// Copies count units; kLastPosition copies up to and including the terminator.
void CopyChars(char16_t* dst, const char16_t* src, int count);
// -1, 0 or 1. count -1 means the length of b (a prefix test); 0 means no limit.
// Only ASCII letters fold under nocase; units compare as unsigned 16-bit.
int CompareText(const char16_t* a, const char16_t* b, int count, bool nocase);
bool EqualsNoCase(const char16_t* a, const char16_t* b);
// Lenient signed decimal: leading blanks, one sign, digits with wrap-around.
int64_t ParseInt64(const XStr& s);
// Leading hexadecimal digits, no prefix, no blanks skipped.
uint64_t ParseHex(const char16_t* text);
// Formats with the own engine into out, replacing its text.
void FormatWithOwnEngine(XStr& out, const char16_t* format, const XFormatArg* args, size_t count);
// Full path of the running program file.
XStr GetProgramFilePath();

// A plain byte block with its size. ReallocateBlock replaces the content by n
// unfilled bytes unless the size is already n.
struct XByteBlock {
    XByteBlock() = default;
    XByteBlock(const XByteBlock&) = delete;
    XByteBlock& operator=(const XByteBlock&) = delete;
    ~XByteBlock();
    void ReallocateBlock(uint64_t n);

    uint8_t* data = nullptr;
    uint64_t size = 0;
};
