/*
 * Turns text, attributes and form controls into XHTML held as UTF-16 in one string per builder.
 * Plain text passes one table-driven escaping loop on its way in, while tags and content are
 * appended as given, so each caller must know which of the two it holds. Larger pieces are made
 * inside out: a temporary builder collects the inner markup and its view becomes the content of
 * the outer element. Buttons and links submit forms through small inline scripts, whose texts are
 * escaped first for the script string and then again as an attribute value. The finished markup is
 * converted to UTF-8 in a single pass at the end.
 */
#include "server/webconfig/HtmlBuilder.h"

#include "foundation/core/XUtf8.h"
#include "server/webconfig/FormToken.h"

#include <algorithm>
#include <array>

namespace {

// Stands in for whatever a page cannot carry. As a reference it comes out as &#65533;.
constexpr char16_t kReplacement = 0xFFFD;

// The first half of a UTF-16 pair. Both escaping loops test for it together with the unit that
// follows, since neither half means anything alone.
bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Code points that a page may not carry even as a reference: controls other
// than TAB, LF and CR (HTML reads a reference to U+0080..U+009F as a
// Windows-1252 character, XML refuses the C0 ones) and the noncharacters.
bool IsUnwritable(uint32_t cp)
{
    // Of the C0 controls just these three are legal in a page, so they must get through here.
    if (cp < 0x20)
        return cp != u'\t' && cp != u'\n' && cp != u'\r';
    if (cp >= 0x7F && cp <= 0x9F)
        return true;
    if (cp >= 0xFDD0 && cp <= 0xFDEF)
        return true;
    // Matches the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE once
    // masked, as do 0xFFFE and 0xFFFF themselves.
    return (cp & 0xFFFE) == 0xFFFE;
}

// Digits come out lowest first and are then pushed in reverse: 233 is stored as 3, 3, 2 and
// written as 233. Ten places hold the largest 32-bit value, 4294967295, and the do loop makes zero
// give one digit.
void AppendDecimal(std::u16string& out, uint32_t value)
{
    char16_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

// Writes the code point in decimal, so U+00E9 becomes &#233;. The check for unwritable code points
// sits here, so callers may pass any value.
void AppendReference(std::u16string& out, uint32_t cp)
{
    out.append(u"&#");
    AppendDecimal(out, IsUnwritable(cp) ? kReplacement : cp);
    out.push_back(u';');
}

// The ASCII characters that are copied as they are.
constexpr std::array<bool, 128> PlainCharacters(bool apostrophe)
{
    std::array<bool, 128> plain {};
    // Controls and DEL stay false, which sends TAB, LF and CR to the switch in AppendEscaped,
    // where they get their own handling.
    for (int c = 0x20; c < 0x7F; ++c)
        plain[c] = c != '"' && c != '&' && c != '<' && c != '>' && (apostrophe || c != '\'');
    return plain;
}
// Both tables are computed at compile time and differ in the apostrophe alone.
constexpr std::array<bool, 128> kPlainInContent = PlainCharacters(false);
constexpr std::array<bool, 128> kPlainInAttribute = PlainCharacters(true);

enum class Apostrophe { Escape, Keep };
enum class LineFeeds { Keep, AsBreaks };

// The one escaping loop behind HtmlEscape, HtmlEscapeAttribute and
// AppendText: safe ASCII runs are copied in bulk.
void AppendEscaped(std::u16string& out, std::u16string_view text, Apostrophe apostrophe, LineFeeds lineFeeds)
{
    // The table by itself settles how an apostrophe is treated. With Keep it counts as plain and
    // is copied with its run, so the apostrophe case of the switch below is not reached.
    const std::array<bool, 128>& plain = apostrophe == Apostrophe::Escape ? kPlainInContent : kPlainInAttribute;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        // The bound check has to stand before the lookup, because the tables have 128 entries and
        // a UTF-16 unit can be far larger.
        while (run < n && text[run] < 128 && plain[text[run]])
            ++run;
        // The run may be empty when two special characters follow each other; then nothing is
        // appended and the switch handles the next one.
        out.append(text.substr(i, run - i));
        if (run == n)
            break;
        i = run;
        const char16_t c = text[i];
        switch (c) {
        case u'"':
            out.append(u"&quot;");
            break;
        case u'&':
            out.append(u"&amp;");
            break;
        case u'\'':
            out.append(u"&apos;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        case u'\n':
            out.append(lineFeeds == LineFeeds::AsBreaks ? std::u16string_view(u"<br/>\n") : std::u16string_view(u"\n"));
            break;
        // When line feeds become breaks the carriage return is dropped, so CR LF gives one break
        // and leaves no stray control in the markup.
        case u'\r':
            if (lineFeeds == LineFeeds::Keep)
                out.push_back(c);
            break;
        case u'\t':
            out.push_back(c);
            break;
        default:
            // Joins a pair into one code point. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200
            // = 0x1F600, written as &#128512;. The bound check comes first so that a high
            // surrogate at the very end is not read past.
            if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
                const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                AppendReference(out, cp);
                // Skips the low half; the increment at the end of the loop then skips the high
                // half.
                ++i;
            } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
                // Half a pair is no character, and a reference to it would make the page
                // malformed.
                AppendReference(out, kReplacement);
            } else {
                // Reached by characters from U+0080 up and by the remaining ASCII controls, which
                // AppendReference swaps for the replacement character.
                AppendReference(out, c);
            }
            break;
        }
        ++i;
    }
}

void AppendJsEscaped(std::u16string& out, std::u16string_view text)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        // The short escapes use continue to go on with the next unit; everything else breaks out
        // to the tests below.
        switch (c) {
        case u'\\':
            out.append(u"\\\\");
            continue;
        case u'\'':
            out.append(u"\\'");
            continue;
        case u'"':
            out.append(u"\\\"");
            continue;
        case u'\r':
            out.append(u"\\r");
            continue;
        case u'\n':
            out.append(u"\\n");
            continue;
        default:
            break;
        }
        bool asUnicode = IsUnwritable(c) || c == u'\t' || c == u'<' || c == u'>' || c == u'&' || c == 0x2028
            || c == 0x2029;
        // A complete pair is copied unchanged. This must come before the surrogate test below,
        // which would otherwise turn both halves into escapes.
        if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            out.push_back(c);
            out.push_back(text[++i]);
            continue;
        }
        // Past the pair check, a surrogate seen here has no partner.
        asUnicode = asUnicode || IsHighSurrogate(c) || IsLowSurrogate(c);
        if (!asUnicode) {
            out.push_back(c);
            continue;
        }
        out.append(u"\\u");
        // Takes the four hex digits from the top: 0x3C gives 0, 0, 3, C.
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(c >> shift) & 0xF]);
    }
}

XStr ToXStr(const std::u16string& text)
{
    return XStr(std::u16string_view(text));
}

// "<tag attributes" of WriteElement.
void AppendStartTag(std::u16string& out, std::u16string_view tag, const HtmlAttributes& attributes)
{
    // Leaves the tag open, without its closing bracket. The caller either adds it before the
    // content or lets AppendClose pick the right ending for an empty element.
    out.push_back(u'<');
    out.append(tag);
    for (const HtmlPair& pair : attributes.Pairs()) {
        out.push_back(u' ');
        AppendEscaped(out, pair.name.View(), Apostrophe::Escape, LineFeeds::Keep);
        out.append(u"=\"");
        // The value stands in double quotes, so an apostrophe is harmless and inline scripts stay
        // readable in the page source.
        AppendEscaped(out, pair.value.View(), Apostrophe::Keep, LineFeeds::Keep);
        out.push_back(u'"');
    }
}

// The tag is copied without escaping, so it has to be a valid element name already.
void AppendEndTag(std::u16string& out, std::u16string_view tag)
{
    out.append(u"</");
    out.append(tag);
    out.push_back(u'>');
}

// The end of an element whose content was written already (or is empty).
void AppendClose(std::u16string& out, std::u16string_view tag, bool empty)
{
    // With empty set, the start tag is still open: "br" ends as "/>" and "div" as "></div>".
    // Otherwise the caller has written the bracket and the content, and only the end tag is left.
    if (empty && IsVoidElement(tag)) {
        out.append(u"/>");
        return;
    }
    if (empty)
        out.push_back(u'>');
    AppendEndTag(out, tag);
}

} // namespace

// ---------------------------------------------------------------------------
// Attributes

HtmlAttributes HtmlAttributes::Make1(const XStr& name, const XStr& value)
{
    HtmlAttributes a;
    a.Add(name, value);
    return a;
}

// Builds on Make1, as Make3 does on this, so the attributes keep the order of the arguments.
HtmlAttributes HtmlAttributes::Make2(const XStr& name1, const XStr& value1, const XStr& name2, const XStr& value2)
{
    HtmlAttributes a = Make1(name1, value1);
    a.Add(name2, value2);
    return a;
}

HtmlAttributes HtmlAttributes::Make3(const XStr& name1, const XStr& value1, const XStr& name2, const XStr& value2,
                                     const XStr& name3, const XStr& value3)
{
    HtmlAttributes a = Make2(name1, value1, name2, value2);
    a.Add(name3, value3);
    return a;
}

HtmlAttributes HtmlAttributes::FromPairs(const HtmlPairList& pairs)
{
    HtmlAttributes a;
    a.pairs_ = pairs;
    return a;
}

void HtmlAttributes::Add(const XStr& name, const XStr& value)
{
    pairs_.push_back({name, value});
}

// The reference points into the vector, so it must be filled before another pair is added; growth
// would move the elements and leave it dangling.
XStr& HtmlAttributes::AddName(const XStr& name)
{
    pairs_.push_back({name, XStr()});
    return pairs_.back().value;
}

HtmlPair TypeButtonPair()
{
    return {XStr(u"type"), XStr(u"button")};
}

HtmlPair OnClickPair(const XStr& script)
{
    return {XStr(u"onclick"), script};
}

HtmlPair ColspanTwoPair()
{
    return {XStr(u"colspan"), XStr(u"2")};
}

// Built on the first call and shared by reference afterwards. The names are the values a form
// submits, and the labels go into WriteSelect as markup.
const HtmlPairList& AtoZGroupingOptions()
{
    static const HtmlPairList options = {
        {XStr(u"0"), XStr(u"A, B, C..")},
        {XStr(u"1"), XStr(u"AB, DE, FG..")},
        {XStr(u"2"), XStr(u"ABC, DEF, HIJ..")},
        {XStr(u"3"), XStr(u"ABCD, EFGH, IJKL..")},
        {XStr(u"4"), XStr(u"ABCDE, FGHIJ, KLMNO..")},
    };
    return options;
}

// ---------------------------------------------------------------------------
// Text transforms

XStr HtmlEscape(const XStr& text)
{
    std::u16string out;
    // The extra 16 units are only a first guess for the entities; the string grows if the text
    // needs more.
    out.reserve(static_cast<size_t>(text.GetLength()) + 16);
    AppendEscaped(out, text.View(), Apostrophe::Escape, LineFeeds::Keep);
    return ToXStr(out);
}

XStr HtmlEscapeAttribute(const XStr& text)
{
    std::u16string out;
    out.reserve(static_cast<size_t>(text.GetLength()) + 16);
    AppendEscaped(out, text.View(), Apostrophe::Keep, LineFeeds::Keep);
    return ToXStr(out);
}

// Changes line ends and nothing else: characters such as < and & are copied as they are, so
// escaping is a separate step for the caller.
XStr TextToHtmlLines(const XStr& text)
{
    std::u16string out;
    out.reserve(static_cast<size_t>(text.GetLength()) + 16);
    for (char16_t c : text.View()) {
        if (c == u'\n')
            out.append(u"<br/>\n");
        else if (c != u'\r')
            out.push_back(c);
    }
    return ToXStr(out);
}

XStr JsEscape(const XStr& text)
{
    std::u16string out;
    out.reserve(static_cast<size_t>(text.GetLength()) + 16);
    AppendJsEscaped(out, text.View());
    return ToXStr(out);
}

// For form "remove-3" and the question "Sure?" this gives if (confirm('Sure?'))
// document.getElementById('remove-3').submit(); while a null confirmation leaves out the
// condition. An empty but non-null text still asks. The result is script, not markup, so it has to
// pass attribute escaping before it reaches a page.
XStr MakeSubmitScript(const XStr& formId, const XStr* confirmation)
{
    std::u16string out;
    if (confirmation) {
        out.append(u"if (confirm('");
        AppendJsEscaped(out, confirmation->View());
        out.append(u"')) ");
    }
    out.append(u"document.getElementById('");
    AppendJsEscaped(out, formId.View());
    out.append(u"').submit();");
    return ToXStr(out);
}

// The comparison is exact, so tags must be given in lower case: "BR" would be treated as an
// element with content.
bool IsVoidElement(std::u16string_view tag)
{
    static constexpr std::array<std::u16string_view, 14> kVoid = {
        u"area", u"base", u"br", u"col", u"embed", u"hr", u"img", u"input", u"link", u"meta", u"param", u"source",
        u"track", u"wbr"};
    for (std::u16string_view v : kVoid) {
        if (v == tag)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Builder

void AppendUtf8(std::string& out, std::u16string_view text)
{
    // Escaped markup is ASCII but for raw content: ASCII runs are copied
    // unit for byte, anything else goes through the full conversion.
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && text[run] < 0x80)
            ++run;
        // Room is made first and then filled, each unit below 0x80 narrowing to exactly one byte.
        if (run > i) {
            const size_t at = out.size();
            out.resize(at + (run - i));
            std::copy(text.begin() + static_cast<ptrdiff_t>(i), text.begin() + static_cast<ptrdiff_t>(run),
                      out.begin() + static_cast<ptrdiff_t>(at));
        }
        i = run;
        // The whole stretch is converted in one call. Both halves of a surrogate pair lie above
        // 0x7F, so a pair is never split between two conversions.
        while (run < n && text[run] >= 0x80)
            ++run;
        if (run > i)
            out += Utf16ToUtf8(text.substr(i, run - i));
        i = run;
    }
}

std::string htmlBuilder::ToUtf8() const
{
    std::string out;
    // The extra eighth leaves some room for raw content, whose characters can need two or three
    // bytes for one unit.
    out.reserve(markup_.size() + markup_.size() / 8);
    AppendUtf8(out, markup_);
    return out;
}

// Content must not be a view into this same builder, because making room can move the markup and
// leave the view dangling. That is why nested elements are first built in a separate builder.
void htmlBuilder::WriteElement(std::u16string_view tag, const HtmlAttributes& attributes, std::u16string_view content)
{
    // Room for a large content at once, instead of growing by doubling.
    if (content.size() > markup_.capacity() - markup_.size())
        markup_.reserve(markup_.size() + content.size() + 2 * tag.size() + 128);
    AppendStartTag(markup_, tag, attributes);
    // The bracket is written here only when content follows; for an empty element AppendClose
    // chooses between the short form and an end tag.
    if (!content.empty()) {
        markup_.push_back(u'>');
        markup_.append(content);
    }
    AppendClose(markup_, tag, content.empty());
}

void htmlBuilder::WritePlainElement(std::u16string_view tag, std::u16string_view content)
{
    WriteElement(tag, HtmlAttributes(), content);
}

void htmlBuilder::AppendText(const XStr& text)
{
    AppendText(text.View());
}

// Line feeds show as breaks, so "a\r\nb" becomes a, <br/>, a line feed and b.
void htmlBuilder::AppendText(std::u16string_view text)
{
    AppendEscaped(markup_, text, Apostrophe::Escape, LineFeeds::AsBreaks);
}

void htmlBuilder::WriteForm(const XStr& id, const XStr& action, const XStr& method, std::u16string_view content)
{
    // XHTML wants the method in lower case, and the comparison below relies on it, so "POST" and
    // "post" take the same path.
    const XStr lowerMethod = method.ToLower();
    HtmlAttributes attributes = HtmlAttributes::Make2(u"action", action, u"method", lowerMethod);
    if (!id.IsEmpty())
        attributes.Add(u"id", id);
    // Other methods need no token, so the general element writer will do. An empty form still gets
    // an end tag there.
    if (!lowerMethod.Equals(u"post")) {
        WriteElement(u"form", attributes, content);
        return;
    }
    // The content can hold a whole list file: written once, in place.
    markup_.reserve(markup_.size() + content.size() + 256);
    AppendStartTag(markup_, u"form", attributes);
    markup_.push_back(u'>');
    markup_.append(content);
    // The token has to land inside the form, after the caller's content and before the end tag, or
    // the browser would not send it.
    WriteFormToken();
    AppendEndTag(markup_, u"form");
}

void htmlBuilder::WriteFormToken()
{
    // The input is built apart so that it can be wrapped in a div; strict XHTML does not allow an
    // input directly inside a form.
    htmlBuilder token;
    token.WriteHiddenInput(kFormTokenField, XStr(SiteFormToken().c_str(), true));
    WritePlainElement(u"div", token);
}

void htmlBuilder::WritePostForm(const XStr& id, const XStr& action, const HtmlPairList& hiddenFields)
{
    htmlBuilder content;
    // Without fields the div is left out, but the form still carries its token, because WriteForm
    // adds that for the POST method.
    if (!hiddenFields.empty()) {
        htmlBuilder inputs;
        for (const HtmlPair& field : hiddenFields)
            inputs.WriteHiddenInput(field.name, field.value);
        content.WritePlainElement(u"div", inputs);
    }
    WriteForm(id, action, XStr(u"POST"), content);
}

void htmlBuilder::WriteSubmitInput(const XStr& label)
{
    WriteElement(u"input", HtmlAttributes::Make2(u"type", u"submit", u"value", label), u"");
}

// The id is what scripts look up: WriteSetAndSubmitButton changes such a field through
// getElementById before it submits. The name is what the server receives.
void htmlBuilder::WriteHiddenInputWithId(const XStr& name, const XStr& id, const XStr& value)
{
    HtmlAttributes attributes = HtmlAttributes::Make3(u"type", u"hidden", u"name", name, u"id", id);
    attributes.Add(u"value", value);
    WriteElement(u"input", attributes, u"");
}

void htmlBuilder::WriteHiddenInput(const XStr& name, const XStr& value)
{
    WriteElement(u"input", HtmlAttributes::Make3(u"type", u"hidden", u"name", name, u"value", value), u"");
}

// Type and onclick are added whatever extra holds, and duplicates are not removed, so extra must
// contain neither.
void htmlBuilder::WriteFormButton(const XStr& formId, const XStr& label, const HtmlAttributes& extra,
                                  const XStr* confirmation)
{
    HtmlAttributes attributes = extra;
    // A button without this type submits the form around it by default, which would bypass the
    // script and its confirmation.
    attributes.Add(TypeButtonPair());
    attributes.Add(OnClickPair(MakeSubmitScript(formId, confirmation)));
    // HtmlEscape keeps line feeds as they are, where MakeText would turn them into breaks.
    WriteElement(u"button", attributes, HtmlEscape(label).View());
}

void htmlBuilder::WriteFormButtonSimple(const XStr& formId, const XStr& label)
{
    WriteFormButton(formId, label, HtmlAttributes(), nullptr);
}

void htmlBuilder::WriteTextArea(const XStr& text, const HtmlAttributes& extra)
{
    HtmlAttributes attributes = HtmlAttributes::Make3(u"name", u"Settings", u"cols", u"80", u"rows", u"20");
    for (const HtmlPair& pair : extra.Pairs())
        attributes.Add(pair);
    // The text can be a whole list file: escaped straight into the markup.
    const size_t length = static_cast<size_t>(text.GetLength());
    // The added quarter is for entities and references; text with many of them just makes the
    // string grow again.
    markup_.reserve(markup_.size() + length + length / 4 + 128);
    AppendStartTag(markup_, u"textarea", attributes);
    if (!text.IsEmpty()) {
        markup_.push_back(u'>');
        // Line feeds stay raw because a textarea displays its content literally, and a break tag
        // would show up as text.
        AppendEscaped(markup_, text.View(), Apostrophe::Escape, LineFeeds::Keep);
    }
    AppendClose(markup_, u"textarea", text.IsEmpty());
}

void htmlBuilder::WriteCheckbox(const XStr& name, const XStr& value, bool checked, const XStr& labelText,
                                const HtmlAttributes& extra)
{
    HtmlAttributes attributes = HtmlAttributes::Make3(u"type", u"checkbox", u"name", name, u"value", value);
    // The mere presence of this attribute ticks the box, so an unchecked one must omit it. XHTML
    // requires a value, hence the repeated name.
    if (checked)
        attributes.Add(u"checked", u"checked");
    for (const HtmlPair& pair : extra.Pairs())
        attributes.Add(pair);
    if (labelText.IsEmpty()) {
        WriteElement(u"input", attributes, u"");
        return;
    }
    // With the input inside the label, a click on the text toggles the box without needing an id.
    htmlBuilder label;
    label.WriteElement(u"input", attributes, u"");
    label.AppendText(labelText);
    WritePlainElement(u"label", label);
}

void htmlBuilder::WriteSelect(const XStr& name, const HtmlPairList& options, const XStr* selected,
                              const HtmlAttributes& extra)
{
    HtmlAttributes attributes = extra;
    attributes.Add(u"name", name);
    htmlBuilder content;
    for (const HtmlPair& option : options) {
        HtmlAttributes optionAttributes = HtmlAttributes::Make1(u"value", option.name);
        // A null pointer marks nothing. With selected "2" the option of that value gets
        // selected="selected".
        if (selected && option.name == *selected)
            optionAttributes.Add(u"selected", u"selected");
        // The label is copied as markup, so a label that comes from a setting must be escaped by
        // the caller.
        content.WriteElement(u"option", optionAttributes, option.value.View());
    }
    WriteElement(u"select", attributes, content);
}

void htmlBuilder::WriteTextInput(const XStr& name, const XStr& value, const HtmlAttributes& extra)
{
    HtmlAttributes attributes = HtmlAttributes::Make3(u"type", u"text", u"name", name, u"value", value);
    for (const HtmlPair& pair : extra.Pairs())
        attributes.Add(pair);
    WriteElement(u"input", attributes, u"");
}

void htmlBuilder::WritePasswordInput(const XStr& name)
{
    WriteElement(u"input", HtmlAttributes::Make3(u"type", u"password", u"name", name, u"value", u""), u"");
}

void htmlBuilder::WriteLink(const XStr& href, std::u16string_view content)
{
    WriteElement(u"a", HtmlAttributes::Make1(u"href", href), content);
}

void htmlBuilder::WriteTextLink(const XStr& href, const XStr& text)
{
    WriteElement(u"a", HtmlAttributes::Make1(u"href", href), MakeText(text));
}

void htmlBuilder::WriteExternalLink(const XStr& href, const XStr& text)
{
    WriteElement(u"a", HtmlAttributes::Make2(u"href", href, u"target", u"_blank"), MakeText(text));
}

// The submit happens in the onclick script; the href only makes the anchor behave as a link.
void htmlBuilder::WriteSubmitLink(const XStr& formId, std::u16string_view content)
{
    WriteElement(u"a", HtmlAttributes::Make2(u"href", u"#", u"onclick", MakeSubmitScript(formId, nullptr)), content);
}

void htmlBuilder::WriteSubmitTextLink(const XStr& formId, const XStr& text)
{
    // The temporary builder lives until the end of the full statement, so its view stays valid for
    // the whole call.
    WriteSubmitLink(formId, MakeText(text).View());
}

void htmlBuilder::WriteCrossButton(const XStr& formId, const XStr* confirmation)
{
    WriteElement(u"button", HtmlAttributes::Make1(u"onclick", MakeSubmitScript(formId, confirmation)), u"x");
}

void htmlBuilder::WriteCrossButtonNoConfirm(const XStr& formId)
{
    WriteCrossButton(formId, nullptr);
}

// The assignments run in list order, then the form is submitted. For ("mode", "2") and form "f"
// the script is document.getElementById('mode').value = '2';document.getElementById('f').submit();
// so each id must exist in the page, or the script stops before the submit.
void htmlBuilder::WriteSetAndSubmitButton(const XStr& formId, const XStr& label, const HtmlPairList& assignments,
                                          const HtmlAttributes& extra)
{
    XStr script;
    for (const HtmlPair& assignment : assignments) {
        script.AppendWithSlack(u"document.getElementById('");
        script.AppendWithSlack(JsEscape(assignment.name).View());
        script.AppendWithSlack(u"').value = '");
        script.AppendWithSlack(JsEscape(assignment.value).View());
        script.AppendWithSlack(u"';");
    }
    script.AppendWithSlack(MakeSubmitScript(formId, nullptr).View());
    HtmlAttributes attributes = extra;
    attributes.Add(OnClickPair(script));
    // Here line feeds in the label become breaks, unlike in WriteFormButton.
    WriteElement(u"button", attributes, MakeText(label));
}

void htmlBuilder::WriteSetAndSubmitButtonSimple(const XStr& formId, const XStr& label, const HtmlPairList& assignments)
{
    WriteSetAndSubmitButton(formId, label, assignments, HtmlAttributes());
}

void htmlBuilder::WriteRowCell(std::u16string_view content)
{
    // The inner cell is a temporary builder that is copied into the row before it is destroyed.
    WritePlainElement(u"tr", MakeElement(u"td", content));
}

void htmlBuilder::WriteRowCellWithAttributes(const HtmlAttributes& cellAttributes, std::u16string_view content)
{
    WritePlainElement(u"tr", MakeElementWithAttributes(u"td", cellAttributes, content));
}

// ---------------------------------------------------------------------------
// Factories

htmlBuilder MakeElement(std::u16string_view tag, std::u16string_view content)
{
    htmlBuilder b;
    b.WritePlainElement(tag, content);
    return b;
}

htmlBuilder MakeElementWithAttributes(std::u16string_view tag, const HtmlAttributes& attributes,
                                      std::u16string_view content)
{
    htmlBuilder b;
    b.WriteElement(tag, attributes, content);
    return b;
}

// For plain text that has to be passed on as content: it is escaped once here, and the result must
// not be escaped again.
htmlBuilder MakeText(const XStr& text)
{
    htmlBuilder b;
    b.AppendText(text);
    return b;
}

htmlBuilder MakeTextCell(const XStr& text)
{
    return MakeElement(u"td", MakeText(text).View());
}
