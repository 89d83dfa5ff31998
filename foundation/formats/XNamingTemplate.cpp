/*
 * Turns a naming template and a list of tags into a text such as a relative path. Expansion works
 * on one string that is rewritten in place by successive passes: bracketed fields, then tag
 * references closed by "[]", then function calls from the innermost outwards. Tag values are
 * escaped in a working copy first, so that a comma or '[' from a tag is not taken for template
 * syntax, and the escapes are undone as the very last step. The passes share that working copy,
 * and the functions read it through a Context. A separate, simpler expander handles templates with
 * names between percent signs and uses none of these passes.
 */
#include "foundation/formats/XNamingTemplate.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Neither escape contains a comma or '[', so escaped text passes through argument splitting and
// function search untouched. New escapes must keep to that.
constexpr const char16_t* kCommaEscape = u"<comma_>";
constexpr const char16_t* kBracketEscape = u"<brackets_>";

// "[SETLEN]" pads or cuts to at most this many units. A name shown in a folder
// view never needs more, and a template must not be able to ask for gigabytes.
constexpr int64_t kMaxSetLength = 1024;

void Escape(XStr& text)
{
    text.Replace(u",", kCommaEscape);
    text.Replace(u"[", kBracketEscape);
}

// Case can change between Escape and here: "[UPPER]" turns "<comma_>" into "<COMMA_>", which must
// still be recognised, hence the flag on both calls.
void Unescape(XStr& text)
{
    text.Replace(kCommaEscape, u",", true);
    text.Replace(kBracketEscape, u"[", true);
}

int ClampToInt(int64_t value)
{
    // INT_MIN itself is left out, so the result can be negated without overflow.
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN + 1, INT_MAX));
}

// An argument read as a number: leading blanks, optional sign, digits; an
// empty or non-numeric text reads as 0.
int Number(const XStr& text)
{
    return ClampToInt(ParseInt64(text));
}

// The values of a multi-value tag, one per line (carriage return separated).
XStrList Lines(const XStr& value)
{
    return XStrList(value.GetText(), u"\r");
}

// The position of the last occurrence of needle, 1-based; 0 when none.
int FindLast(const XStr& haystack, std::u16string_view needle)
{
    size_t at = haystack.View().rfind(needle);
    // Positions in XStr count from 1, so 0 is free to mean "none" and loses every "found > at"
    // comparison in EvaluateFunctions.
    return at == std::u16string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// Zero-padded decimal text of at least width digits (a '-' stays in front).
XStr Padded(int64_t value, int width)
{
    // The width counts digits only and the sign is added afterwards: -5 at width 2 gives "-05".
    // Longer numbers are not cut.
    XStr digits = XStr::FromInt64(value < 0 ? -value : value);
    while (digits.GetLength() < width)
        digits.InsertChar(u'0', 1);
    if (value < 0)
        digits.InsertChar(u'-', 1);
    return digits;
}

// ---- Fields -----------------------------------------------------------------

enum class FieldAdjust { None, Track, TrackUnpadded, Total, TotalUnpadded, Before, After };

struct Field {
    const char16_t* placeholder;
    const char16_t* tag = nullptr; // null: the placeholder without its brackets
    FieldAdjust adjust = FieldAdjust::None;
};

// Each placeholder includes its closing bracket, so "[track]" cannot match the front of
// "[track_total]".
constexpr Field kFields[] = {
    {u"[artist]"}, {u"[album]"}, {u"[album artist]"}, {u"[composer]"}, {u"[conductor]"}, {u"[title]"},
    {u"[genre]"}, {u"[year]"},
    {u"[track]", u"track", FieldAdjust::Track},
    {u"[track_unpad]", u"track", FieldAdjust::TrackUnpadded},
    {u"[track_total]", u"track", FieldAdjust::Total},
    {u"[track_total_unpad]", u"track", FieldAdjust::TotalUnpadded},
    {u"[disc]", u"disc", FieldAdjust::Before},
    {u"[disc_total]", u"disc", FieldAdjust::After},
    {u"[band]"}, {u"[rating]"}, {u"[tempo]"}, {u"[label]"}, {u"[isrc]"}, {u"[upc]"}, {u"[compilation]"},
    {u"[mood]"}, {u"[style]"}, {u"[copyright]"}, {u"[subtitle]"}, {u"[orchestra]"}, {u"[soloists]"},
    {u"[instrument]"}, {u"[period]"}, {u"[chorus]"}, {u"[catalog #]"}, {u"[work]"}, {u"[movement name]"},
    {u"[movement count]"}, {u"[movement number]"}, {u"[title sort]"}, {u"[artist sort]"},
    {u"[album artist sort]"}, {u"[album sort]"}, {u"[soloistssort]"}, {u"[composersort]"},
    {u"[conductorsort]"}, {u"[unique]"}, {u"[discunique]"}, {u"[length]"}, {u"[length_seconds]"},
    {u"[length_mmss]"}, {u"[length_hhmmss]"}, {u"[encoder]"}, {u"[encoder+]"}, {u"[extension]"},
    {u"[cddb_id]"}, {u"[origdrive]"}, {u"[origpath]"}, {u"[subpath]"}, {u"[origfilename]"}, {u"[protected]"},
    {u"[id_tag]"}, {u"[audio_quality]"}, {u"[gapless]"}, {u"[date]"}, {u"[time]"}, {u"[day_of_week]"},
    {u"[now_year]"}, {u"[frequency]"}, {u"[channels]"}, {u"[channels_subone]"}, {u"[bits_per_sample]"},
    {u"[bytes_per_sample]"}, {u"[bitrate]"}, {u"[k_bitrate]"},
};

// Pads a text of exactly one character: "7" becomes "07", "12" stays, and an empty text stays
// empty, so a missing track number does not turn into a zero.
XStr PadOneDigit(XStr text)
{
    if (text.GetLength() == 1)
        text.InsertChar(u'0', 1);
    return text;
}

// Removes one zero at most: "07" becomes "7", "007" becomes "07" and a lone "0" becomes empty.
XStr DropLeadingZero(XStr text)
{
    if (text.CharAt(1) == u'0')
        text.RemoveCharAt(1);
    return text;
}

// Looks up the tag, keeps its first line and then applies the adjustment. With track "3/12", Track
// gives "03", TrackUnpadded "3" and Total "12"; disc "1/2" gives "1" and "2" without padding.
XStr FieldValue(XTagList& working, const Field& field)
{
    std::u16string_view placeholder(field.placeholder);
    std::u16string tag = field.tag ? std::u16string(field.tag)
                                   : std::u16string(placeholder.substr(1, placeholder.size() - 2));
    XStr value = FirstLine(working.GetValue(tag.c_str()));
    switch (field.adjust) {
    case FieldAdjust::None:
        return value;
    case FieldAdjust::Track:
        return PadOneDigit(SplitAtSlash(value, false));
    case FieldAdjust::TrackUnpadded:
        return DropLeadingZero(SplitAtSlash(value, false));
    case FieldAdjust::Total:
        return PadOneDigit(SplitAtSlash(value, true));
    case FieldAdjust::TotalUnpadded:
        return DropLeadingZero(SplitAtSlash(value, true));
    case FieldAdjust::Before:
        return SplitAtSlash(value, false);
    case FieldAdjust::After:
        return SplitAtSlash(value, true);
    }
    return value;
}

// The search restarts at the front after each replacement. It still ends, because every
// replacement removes one '[' and the escaped value brings none back; running this on values that
// were not escaped could loop forever.
void ReplaceFields(XStr& text, XTagList& working)
{
    for (const Field& field : kFields) {
        int length = TextLength(field.placeholder);
        for (int at = text.Find(field.placeholder, 1, true); at > 0; at = text.Find(field.placeholder, 1, true)) {
            text.RemoveAt(at, length);
            text.Insert(FieldValue(working, field).GetText(), at);
        }
    }
}

// ---- Tag references -----------------------------------------------------------

enum class TagForm { FirstLine, AllLines, Joined };

// The Joined form expects "name,separator" and yields an empty text for any other number of
// pieces. The separator cannot hold a plain comma, so it is written "_COMMA_"; it goes in as the
// escape, since a real comma would split the arguments of a surrounding call. "genre,_COMMA_" over
// the lines Rock and Pop gives "Rock<comma_>Pop", finally "Rock,Pop".
XStr TagReference(TagForm form, const XStr& inside, XTagList& working)
{
    switch (form) {
    case TagForm::FirstLine:
        return FirstLine(working.GetValue(inside.GetText()));
    case TagForm::AllLines: {
        XStr value = working.GetValue(inside.GetText());
        value.Replace(u"\r", u"; ");
        return value;
    }
    case TagForm::Joined: {
        XStrList pieces(inside.GetText(), u",");
        if (pieces.GetCount() != 2)
            return XStr();
        XStr separator = pieces.At(1);
        separator.Replace(u"_COMMA_", kCommaEscape);
        XStr value = working.GetValue(pieces.At(0).GetText());
        value.Replace(u"\r", separator.GetText());
        return value;
    }
    }
    return XStr();
}

// Replaces every "<marker>name[]" construct, first occurrence first, until no
// complete one is left.
void ReplaceTagReferences(XStr& text, const char16_t* marker, TagForm form, XTagList& working)
{
    int markerLength = TextLength(marker);
    for (;;) {
        int at = text.Find(marker, 1, true);
        if (at == 0)
            return;
        // A marker without a closing "[]" ends the pass and stays in the text as written.
        int close = text.Find(u"[]", at);
        if (close == 0)
            return;
        // Mid takes first and last position, RemoveAt a position and a count. For "x[tag]mood[]",
        // at is 2 and close is 11: Mid(7, 10) is "mood", and 11 units are removed from position 2.
        XStr inside = text.Mid(at + markerLength, close - 1);
        text.RemoveAt(at, close + 2 - at);
        text.Insert(TagReference(form, inside, working).GetText(), at);
    }
}

// ---- Functions ---------------------------------------------------------------

enum class Function {
    Upper, Lower, Right, Grab, Trim, Del, SetLen, IfComp, IfNotComp, IfMulti, IfNotMulti, IfEquals,
    IfNotEquals, If, IfValue, TrimFirstFolder, TrimLastFolder, MaxLength, FrontFolder, BackFolder,
    Replace, Word, Group, Split, SourceDate,
};

struct FunctionWord {
    const char16_t* word;
    Function function;
};

// In this order: on equal positions the earlier word wins.
constexpr FunctionWord kFunctions[] = {
    {u"[UPPER]", Function::Upper}, {u"[LOWER]", Function::Lower}, {u"[RIGHT]", Function::Right},
    {u"[GRAB]", Function::Grab}, {u"[TRIM]", Function::Trim}, {u"[DEL]", Function::Del},
    {u"[SETLEN]", Function::SetLen}, {u"[IFCOMP]", Function::IfComp}, {u"[IF!COMP]", Function::IfNotComp},
    {u"[IFMULTI]", Function::IfMulti}, {u"[IF!MULTI]", Function::IfNotMulti},
    {u"[IFEQUALS]", Function::IfEquals}, {u"[IF!EQUALS]", Function::IfNotEquals}, {u"[IF]", Function::If},
    {u"[IFVALUE]", Function::IfValue}, {u"[TRIMFIRSTFOLDER]", Function::TrimFirstFolder},
    {u"[TRIMLASTFOLDER]", Function::TrimLastFolder}, {u"[MAXLENGTH]", Function::MaxLength},
    {u"[FRONTFOLDER]", Function::FrontFolder}, {u"[BACKFOLDER]", Function::BackFolder},
    {u"[REPLACE]", Function::Replace}, {u"[WORD]", Function::Word}, {u"[GROUP]", Function::Group},
    {u"[SPLIT]", Function::Split}, {u"[SOURCE_DATE]", Function::SourceDate},
};

// What the functions read besides their arguments.
struct Context {
    XTagList& working;
    XStrList origpathParts; // the caller's "origpath" split at every '/'
    XStr sourceDate;        // the caller's "SOURCE_DATE"
};

// Any value other than empty, "no", "false" and "0" counts as a compilation, so "true" does as
// well, although ExpandNamingTemplate does not rewrite it to "1".
bool IsCompilation(Context& context)
{
    XStr value = context.working.GetValue(u"compilation");
    return !value.IsEmpty() && !EqualsNoCase(value.GetText(), u"no") && !EqualsNoCase(value.GetText(), u"false")
        && !value.Equals(u"0");
}

// Only the total after the slash decides: "1/2" is multi-disc, while "2" without a total is not.
bool IsMultiDisc(Context& context)
{
    return ParseInt64(SplitAtSlash(context.working.GetValue(u"disc"), true)) > 1;
}

bool TagEquals(Context& context, const XStr& name, const XStr& value)
{
    // The first argument may already be plain text instead of a tag name, for instance the result
    // of an inner call, so it is compared directly before it is looked up. Otherwise one matching
    // line of a multi-value tag is enough.
    if (EqualsNoCase(name.GetText(), value.GetText()))
        return true;
    XStrList lines = Lines(context.working.GetValue(name.GetText()));
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        if (EqualsNoCase(lines.At(i).GetText(), value.GetText()))
            return true;
    }
    return false;
}

// Puts in a real comma, not the escape, so inside a surrounding call the result is split there
// into separate arguments.
XStr WithCommas(XStr text)
{
    text.Replace(u"_COMMA_", u",");
    return text;
}

// Arguments are the length, the character code for padding in front, the code for padding behind,
// and the text. "5,48,0,42" pads "42" with three units of code 48 in front and gives "00042". With
// both codes 0, blanks are appended; a front code takes precedence over a back code.
XStr SetLength(XStr& arguments)
{
    int64_t length = std::min(ParseInt64(TakeArgument(arguments, false)), kMaxSetLength);
    int64_t front = ParseInt64(TakeArgument(arguments, false));
    int64_t back = ParseInt64(TakeArgument(arguments, false));
    XStr text = TakeArgument(arguments, true);
    // Past this return the length is not below the text's own, so the unsigned padding size below
    // cannot wrap, and the cap on length bounds it.
    if (text.GetLength() > length)
        return text.Mid(1, ClampToInt(length));
    // The padding is built in one piece. A code that comes out as unit 0 pads
    // nothing, since that unit cannot stand inside a text.
    auto pad = static_cast<char16_t>(front != 0 ? front : (back != 0 ? back : u' '));
    if (pad == 0)
        return text;
    std::u16string padding(static_cast<size_t>(length - text.GetLength()), pad);
    if (front != 0)
        text.Insert(padding.c_str(), 1);
    else
        text.Append(padding.c_str());
    return text;
}

// Arguments are left side, operator, right side, then and otherwise. "abc,len>,2,long,short"
// compares length 3 with 2 and gives "long". An unknown operator chooses the last argument, which
// may itself contain commas.
XStr If(XStr& arguments)
{
    XStr a = TakeArgument(arguments, false);
    XStr op = TakeArgument(arguments, false);
    XStr b = TakeArgument(arguments, false);
    XStr then = TakeArgument(arguments, false);
    XStr otherwise = TakeArgument(arguments, true);
    bool chosen = false;
    if (op.Equals(u"="))
        chosen = EqualsNoCase(a.GetText(), b.GetText());
    else if (op.Equals(u"len<"))
        chosen = a.GetLength() < ParseInt64(b);
    else if (op.Equals(u"len>"))
        chosen = a.GetLength() > ParseInt64(b);
    else if (op.Equals(u"len="))
        chosen = a.GetLength() == ParseInt64(b);
    return WithCommas(chosen ? then : otherwise);
}

// Takes the path apart from its end, drops the first component and joins the rest again:
// components c, b, a give "b/c". A path of a single component gives an empty text.
XStr TrimFirstFolder(XStr path)
{
    std::vector<XStr> components; // last component first
    for (;;) {
        XStr component = PopLastComponent(path);
        if (component.IsEmpty())
            break;
        components.push_back(component);
    }
    // What popping leaves behind is the first component, and it has to be in the list for the
    // pop_back below to drop the right one.
    if (!path.IsEmpty())
        components.push_back(path);
    if (components.empty())
        return XStr();
    components.pop_back(); // the first component
    XStr joined;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        if (it != components.rbegin())
            joined.AppendChar(u'/');
        joined += *it;
    }
    return joined;
}

// Counts from 1 at either end. With the parts a, b, c, number 1 is index 0 from the front and
// index 3 - 1 = 2 from the back; numbers outside the list give an empty text.
XStr OrigpathPart(Context& context, int64_t n, bool fromEnd)
{
    int64_t count = context.origpathParts.GetCount();
    if (n < 1 || n > count)
        return XStr();
    XStr part = context.origpathParts.At(fromEnd ? count - n : n - 1);
    // A folder name is outside text like a tag value: escaped, so that it can
    // neither split arguments nor open a call of a later pass.
    Escape(part);
    return part;
}

// Keeps the first n words by cutting before the n-th run of blanks. "The Dark Side" with n = 2 has
// runs at 4 and 9, so positions 1 to 8 remain: "The Dark". With n below 1, or fewer runs than n,
// the text comes back whole.
XStr Word(XStr& arguments)
{
    XStr text = TakeArgument(arguments, false);
    int64_t n = ParseInt64(TakeArgument(arguments, true));
    if (n < 1)
        return text;
    int64_t runs = 0;
    for (int i = 1; i <= text.GetLength(); ++i) {
        // Only the first blank of a run counts, so double blanks do not use up a word. A leading
        // blank counts as a run too.
        if (text.CharAt(i) != u' ' || (i > 1 && text.CharAt(i - 1) == u' '))
            continue;
        if (++runs < n)
            continue;
        XStr cut = text.Mid(1, i - 1);
        // A separator left hanging at the cut is dropped: "Rock; Pop" cut to one word gives
        // "Rock". The comma is looked for in its escaped form, because tag values still carry it
        // that way here.
        if (cut.EndsWith(u";"))
            cut.RemoveCharAt(XStr::kLastPosition);
        if (cut.EndsWith(kCommaEscape))
            cut.RemoveAt(cut.GetLength() - TextLength(kCommaEscape) + 1, TextLength(kCommaEscape));
        return cut;
    }
    return text;
}

// Names the block of n letters that the first letter falls into. For "Echo" and n = 3, index 4 / 3
// * 3 = 3 gives first 'd' and last 'f', so "d-f". The last block stops at 'z': n = 4 puts 'z' in
// "y-z". An escaped comma or bracket in front starts with '<' and so lands in "@", as the plain
// character would.
XStr Group(XStr& arguments)
{
    int64_t n = std::max<int64_t>(ParseInt64(TakeArgument(arguments, false)), 1);
    XStr text = TakeArgument(arguments, true).ToLower();
    text.TrimLeft();
    char16_t c = text.CharAt(1);
    if (KT::isDigit(c))
        return XStr(u"0-9");
    if (c < u'a' || c > u'z')
        return XStr(u"@");
    int64_t size = std::min<int64_t>(n, 26);
    int64_t first = (c - u'a') / size * size;
    int64_t last = std::min<int64_t>(first + size - 1, 25);
    XStr group;
    group.AppendChar(static_cast<char16_t>(u'a' + first));
    if (n > 1) {
        group.AppendChar(u'-');
        group.AppendChar(static_cast<char16_t>(u'a' + last));
    }
    return group;
}

// The separator and text are unescaped before splitting, so a template can name the comma as
// "<comma_>": with the text "a,b" and number 2 the result is "b". A number past the last piece
// gives an empty text.
XStr Split(XStr& arguments)
{
    XStr separator = TakeArgument(arguments, false);
    XStr text = TakeArgument(arguments, false);
    int64_t n = std::max<int64_t>(ParseInt64(TakeArgument(arguments, true)), 1);
    Unescape(separator);
    Unescape(text);
    XStrList pieces(text.GetText(), separator.GetText());
    if (n > pieces.GetCount())
        return XStr();
    XStr piece = pieces.At(n - 1);
    // Escaped again before it goes back into the template: a piece of a tag
    // value must not become a call of a later pass. The final step undoes it.
    Escape(piece);
    return piece;
}

// Fills a date pattern from seven comma-separated numbers, year to millisecond; any other count
// gives an empty text. For 2021,3,9,... the format "yyyy-mm-dd" becomes "2021-03-09". Minutes are
// "x" because "m" is the month. Pattern letters are replaced wherever they stand, so "day" would
// become "9ay".
XStr SourceDate(Context& context, XStr& arguments)
{
    XStr format = TakeArgument(arguments, false);
    XStrList pieces(context.sourceDate.GetText(), u",");
    if (pieces.GetCount() != 7)
        return XStr();
    int64_t value[7];
    for (int i = 0; i < 7; ++i)
        value[i] = ParseInt64(pieces.At(i));
    enum { Year, Month, Day, Hour, Minute, Second, Millisecond };
    XStr year = XStr::FromInt64(value[Year]);
    // Order matters: longer patterns precede the shorter ones they contain, and "ms" comes before
    // all rules for "m" and "s". Otherwise "m" would consume half of "mm".
    struct Rule {
        const char16_t* pattern;
        XStr text;
    } const rules[] = {
        {u"ms", Padded(value[Millisecond], 3)},
        {u"yyyy", year},
        {u"yy", year.Mid(3, year.GetLength())},
        {u"mm", Padded(value[Month], 2)},
        {u"m", XStr::FromInt64(value[Month])},
        {u"dd", Padded(value[Day], 2)},
        {u"d", XStr::FromInt64(value[Day])},
        {u"hh", Padded(value[Hour], 2)},
        {u"h", XStr::FromInt64(value[Hour])},
        {u"xx", Padded(value[Minute], 2)},
        {u"x", XStr::FromInt64(value[Minute])},
        {u"ss", Padded(value[Second], 2)},
        {u"s", XStr::FromInt64(value[Second])},
    };
    for (const Rule& rule : rules)
        format.Replace(rule.pattern, rule.text.GetText());
    return format;
}

// Arguments are consumed from the front, so the TakeArgument calls must run in template order.
// They stand in separate statements because C++ does not fix the order in which the arguments of
// one function call are evaluated.
XStr Evaluate(Function function, XStr& arguments, Context& context)
{
    switch (function) {
    case Function::Upper:
        return arguments.ToUpper();
    case Function::Lower:
        return arguments.ToLower();
    case Function::Right: {
        int n = Number(TakeArgument(arguments, false));
        return TakeArgument(arguments, true).Right(n);
    }
    case Function::Grab:
    case Function::Del: {
        int start = Number(TakeArgument(arguments, false));
        int end = Number(TakeArgument(arguments, false));
        XStr text = TakeArgument(arguments, true);
        // An end below 1 means up to the end of the text. Grab with 2,4 on "abcdef" gives "bcd".
        if (end < 1)
            end = text.GetLength();
        if (function == Function::Grab)
            return text.Mid(start, end);
        text.DeleteRange(start, end);
        return text;
    }
    case Function::Trim:
        arguments.Trim();
        return arguments;
    case Function::SetLen:
        return SetLength(arguments);
    case Function::IfComp:
        return IsCompilation(context) ? arguments : XStr();
    case Function::IfNotComp:
        return IsCompilation(context) ? XStr() : arguments;
    case Function::IfMulti:
        return IsMultiDisc(context) ? arguments : XStr();
    case Function::IfNotMulti:
        return IsMultiDisc(context) ? XStr() : arguments;
    case Function::IfEquals:
    case Function::IfNotEquals: {
        XStr name = TakeArgument(arguments, false);
        XStr value = TakeArgument(arguments, false);
        XStr text = TakeArgument(arguments, true);
        bool equal = TagEquals(context, name, value);
        if (function == Function::IfEquals)
            return equal ? WithCommas(text) : XStr();
        return equal ? XStr() : text;
    }
    case Function::If:
        return If(arguments);
    case Function::IfValue: {
        XStr name = TakeArgument(arguments, false);
        XStr then = TakeArgument(arguments, false);
        XStr otherwise = TakeArgument(arguments, true);
        return context.working.GetValue(name.GetText()).IsEmpty() ? otherwise : then;
    }
    case Function::TrimFirstFolder:
        return TrimFirstFolder(arguments);
    case Function::TrimLastFolder:
        // Only the shortening of the path matters here; the component that is returned is dropped.
        PopLastComponent(arguments);
        return arguments;
    case Function::MaxLength: {
        int n = Number(TakeArgument(arguments, false));
        XStr text = TakeArgument(arguments, true);
        // Measured unescaped, so a comma counts as one unit and the cut cannot fall inside an
        // escape: "a<comma_>bcd" with n = 3 is cut as "a,bcd" to "a,b" and returns as
        // "a<comma_>b".
        Unescape(text);
        if (text.GetLength() > n)
            text = n > 0 ? text.Mid(1, n) : XStr();
        Escape(text);
        return text;
    }
    case Function::FrontFolder:
    case Function::BackFolder:
        return OrigpathPart(context, ParseInt64(TakeArgument(arguments, true)), function == Function::BackFolder);
    case Function::Replace: {
        XStr from = TakeArgument(arguments, false);
        XStr to = TakeArgument(arguments, false);
        XStr text = TakeArgument(arguments, true);
        // All three are unescaped so that a template can search for or insert a comma or '['. The
        // result is escaped again, which keeps it from opening a call in a later pass.
        Unescape(from);
        Unescape(to);
        Unescape(text);
        text.Replace(from.GetText(), to.GetText(), true);
        Escape(text);
        return text;
    }
    case Function::Word:
        return Word(arguments);
    case Function::Group:
        return Group(arguments);
    case Function::Split:
        return Split(arguments);
    case Function::SourceDate:
        return SourceDate(context, arguments);
    }
    return XStr();
}

// Evaluates calls until none is left: always the rightmost function word with
// the first "[]" after it, so calls inside arguments go first.
void EvaluateFunctions(XStr& text, Context& context)
{
    for (;;) {
        // Positions found in this copy are used on the original text, so upper-casing has to keep
        // every unit in its place.
        XStr upper = text.ToUpper();
        const FunctionWord* chosen = nullptr;
        int at = 0;
        for (const FunctionWord& word : kFunctions) {
            int found = FindLast(upper, word.word);
            if (found > at) {
                at = found;
                chosen = &word;
            }
        }
        if (!chosen)
            return;
        // When the rightmost call is not closed, evaluation stops altogether, and calls further
        // left stay in the text too.
        int close = text.Find(u"[]", at);
        if (close == 0)
            return;
        int argumentsStart = at + TextLength(chosen->word);
        XStr arguments = text.Mid(argumentsStart, close - 1);
        // The result replaces the call and the scan starts afresh. "[UPPER]a[LOWER]B[][]" first
        // becomes "[UPPER]ab[]" and then "AB".
        text.RemoveAt(at, close + 2 - at);
        text.Insert(Evaluate(chosen->function, arguments, context).GetText(), at);
    }
}

} // namespace

XStr FirstLine(const XStr& text)
{
    int cr = text.FindChar(u'\r');
    return cr == 0 ? text : text.Mid(1, cr - 1);
}

// Splits at the first slash and trims the part: "3/12" gives "3" or "12". Without a slash the
// whole text is the part before, and the part after is empty.
XStr SplitAtSlash(const XStr& text, bool after)
{
    int slash = text.FindChar(u'/');
    XStr part;
    if (slash == 0)
        part = after ? XStr() : text;
    else
        part = after ? text.Mid(slash + 1, text.GetLength()) : text.Mid(1, slash - 1);
    part.Trim();
    return part;
}

// Removes the argument and its comma from the front of the caller's text. The last argument takes
// everything left, commas included: "2,a,b" yields "2" and then "a,b". When too few arguments were
// written, the later ones come out empty.
XStr TakeArgument(XStr& arguments, bool last)
{
    int comma = last ? 0 : arguments.FindChar(u',');
    if (comma == 0) {
        XStr all = std::move(arguments);
        // A moved-from text has no dependable content, and callers go on reading this one.
        arguments = XStr();
        return all;
    }
    XStr argument = arguments.Mid(1, comma - 1);
    arguments.RemoveAt(1, comma);
    return argument;
}

// Turns "[ifvalue][tag]mood[],yes,no[]" into "[ifvalue]mood,yes,no[]". These functions need the
// tag's name; left alone, the reference pass would put the tag's value there.
void StripTagMarkersAfter(XStr& templateText, const char16_t* keyword)
{
    int keywordLength = TextLength(keyword);
    for (int at = templateText.Find(keyword, 1, true); at > 0; at = templateText.Find(keyword, at + 1, true)) {
        int after = at + keywordLength;
        if (CompareText(templateText.GetText() + after - 1, u"[tag]", 5, true) != 0)
            continue;
        templateText.RemoveAt(after, 5);
        int close = templateText.Find(u"[]", at);
        if (close > 0)
            templateText.RemoveAt(close, 2);
    }
}

// Does the same for a field: "[ifvalue][artist],yes,no[]" becomes "[ifvalue]artist,yes,no[]", so
// ReplaceFields no longer sees a placeholder.
void StripBracketsAfter(XStr& templateText, const char16_t* keyword)
{
    int keywordLength = TextLength(keyword);
    for (int at = templateText.Find(keyword, 1, true); at > 0; at = templateText.Find(keyword, at + 1, true)) {
        int after = at + keywordLength;
        if (templateText.CharAt(after) != u'[')
            continue;
        templateText.RemoveCharAt(after);
        int close = templateText.FindChar(u']', after);
        if (close > 0)
            templateText.RemoveCharAt(close);
    }
}

XStr ExpandNamingTemplate(const XStr& templateText, const XTagList& tags)
{
    XTagList working;
    working.AddMissing(tags);
    // The working copy holds the caller's first item of every name, so these
    // are the caller's own values, read before anything is escaped.
    XStr origpath = working.GetValue(u"origpath");
    // SourceDate splits this text at its commas, which escaping would have hidden.
    XStr sourceDate = working.GetValue(u"SOURCE_DATE");
    for (int64_t i = 0; i < working.GetCount(); ++i)
        Escape(working.At(i)->value);

    // A nonzero number or "yes" is rewritten, so that "[compilation]" prints "1" for all of them.
    XStr compilation = working.GetValue(u"compilation");
    if (ParseInt64(compilation) != 0 || EqualsNoCase(compilation.GetText(), u"yes")) {
        working.RemoveCompilation();
        working.Add(u"compilation", u"1");
    }

    XStr text = templateText;
    for (const char16_t* keyword : {u"[ifvAlue]", u"[ifequals]", u"[if!equals]"}) {
        // Must run before the bracket stripping, which would otherwise turn "[tag]" into the bare
        // word "tag" and leave its "[]" behind.
        StripTagMarkersAfter(text, keyword);
        StripBracketsAfter(text, keyword);
    }

    // Fields and references have to be gone before functions run. A function call ends at the
    // first "[]" after its word, so in "[UPPER][tag]mood[][]" an unresolved reference would lend
    // its "[]" to the call.
    ReplaceFields(text, working);
    ReplaceTagReferences(text, u"[tag]", TagForm::FirstLine, working);
    ReplaceTagReferences(text, u"[multitag]", TagForm::AllLines, working);
    ReplaceTagReferences(text, u"[tags]", TagForm::Joined, working);

    Context context{working, XStrList(origpath.GetText(), u"/"), sourceDate};
    EvaluateFunctions(text, context);

    // Real commas and brackets may return only now that no pass reads the text again. An escape
    // typed into the template itself is converted too.
    Unescape(text);
    return text;
}

// "album artist" gives "(Unknown Album Artist)". Only a to z are raised, and a null field is
// treated as empty.
XStr UnknownValueText(const char16_t* field)
{
    XStr text(u"(Unknown ");
    bool wordStart = true;
    for (const char16_t* c = field ? field : u""; *c; ++c) {
        char16_t unit = *c;
        if (unit == u' ')
            wordStart = true;
        else if (wordStart) {
            if (unit >= u'a' && unit <= u'z')
                unit = static_cast<char16_t>(unit - u'a' + u'A');
            wordStart = false;
        }
        text.AppendChar(unit);
    }
    text.AppendChar(u')');
    return text;
}

// Each '%' switches between literal text and tag name. "%artist% - %title%" splits into "",
// "artist", " - ", "title" and "". After an unpaired '%' the whole rest is taken as a name. Values
// go in as they are, since nothing scans the result again.
XStr ExpandPercentTemplate(const XTagList& tags, const char16_t* templateText)
{
    XStr result;
    if (!templateText)
        return result;
    const std::u16string_view text(templateText);
    size_t start = 0;
    bool isTagName = false;
    while (true) {
        const size_t end = text.find(u'%', start);
        const std::u16string piece(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
        if (!isTagName) {
            result.Append(std::u16string_view(piece));
        } else {
            const XTagItem* found = nullptr;
            for (int64_t i = 0; i < tags.GetCount() && !found; ++i) {
                const XTagItem* item = tags.At(i);
                if (item->name.GetLength() == static_cast<int>(piece.size()) && EqualsNoCase(item->name.GetText(), piece.c_str()))
                    found = item;
            }
            // The first item of that name decides: if its value is empty, the unknown text is used
            // even when a later item of the same name has one.
            if (found && !found->value.IsEmpty())
                result += found->value;
            else
                result += UnknownValueText(piece.c_str());
        }
        // Checked only after the piece was handled, so that the text behind the last '%' is not
        // lost.
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
        isTagName = !isTagName;
    }
    return result;
}
