#pragma once

#include "foundation/core/XStr.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The XHTML builder of the configuration site's pages: markup collected in
// memory as UTF-16, with the site's escaping rules, elements with ordered
// attributes, and the form controls with the inline scripts that submit forms.
//
// Arguments named `text` are plain text and are escaped here; arguments named
// `content` or `markup` are markup and are copied unchanged.
//
// Escaping writes every character at or above U+0080 as a numeric reference
// (a surrogate pair as one reference of its code point), so the markup the
// builder escapes is plain ASCII. Characters a page cannot carry (controls
// other than TAB, LF and CR, lone surrogates, noncharacters) are written as
// U+FFFD, so that no setting or file name can make a page malformed.

// One (name, value) pair: an attribute, an option of a select (value, label),
// a hidden field, or an assignment of a set-and-submit button (element id,
// value).
struct HtmlPair {
    XStr name;
    XStr value;
};
using HtmlPairList = std::vector<HtmlPair>;

// The attributes of one element, written in insertion order; duplicate names
// are kept.
class HtmlAttributes {
public:
    HtmlAttributes() = default;

    static HtmlAttributes Make1(const XStr& name, const XStr& value);
    static HtmlAttributes Make2(const XStr& name1, const XStr& value1, const XStr& name2, const XStr& value2);
    static HtmlAttributes Make3(const XStr& name1, const XStr& value1, const XStr& name2, const XStr& value2,
                                const XStr& name3, const XStr& value3);
    static HtmlAttributes FromPairs(const HtmlPairList& pairs);
    static HtmlAttributes Copy(const HtmlAttributes& other) { return other; }

    void Add(const XStr& name, const XStr& value);
    void Add(const HtmlPair& pair) { pairs_.push_back(pair); }
    // Appends name with an empty value and returns the value to fill.
    XStr& AddName(const XStr& name);

    bool IsEmpty() const { return pairs_.empty(); }
    const HtmlPairList& Pairs() const { return pairs_; }

private:
    HtmlPairList pairs_;
};

// Prepared pairs that pages put into attribute and option lists.
HtmlPair TypeButtonPair();                   // type="button"
HtmlPair OnClickPair(const XStr& script);    // onclick=script
HtmlPair ColspanTwoPair();                   // colspan="2"
// The five options of the A-to-Z grouping select: "0" "A, B, C..",
// "1" "AB, DE, FG..", "2" "ABC, DEF, HIJ..", "3" "ABCD, EFGH, IJKL..",
// "4" "ABCDE, FGHIJ, KLMNO..".
const HtmlPairList& AtoZGroupingOptions();

// Text transforms.

// Escaped for element content and attribute names: " & ' < > as entities,
// everything at or above U+0080 as a numeric reference.
XStr HtmlEscape(const XStr& text);
// The same for attribute values (always written in double quotes), where the
// apostrophe stays.
XStr HtmlEscapeAttribute(const XStr& text);
// Every line feed as "<br/>" and a line feed; carriage returns removed.
XStr TextToHtmlLines(const XStr& text);
// Safe inside a single-quoted script string that stands in an attribute or a
// script element: backslash, apostrophe, double quote, CR and LF as \\ \' \"
// \r \n; < > & U+2028 U+2029, other controls, noncharacters and lone
// surrogates as \uXXXX, so the text stays valid inside an XHTML page.
XStr JsEscape(const XStr& text);
// "document.getElementById('<id>').submit();", and with a confirmation
// "if (confirm('<text>')) " before it; both texts pass JsEscape.
XStr MakeSubmitScript(const XStr& formId, const XStr* confirmation);

// The elements of HTML that never have content ("br", "input", "img",
// "link", "meta" ...): written in the short form "<br/>"; every other element
// is written with an end tag even when empty, as browsers read "<div/>" as an
// open div.
bool IsVoidElement(std::u16string_view tag);

// Appends the UTF-8 form of markup to out.
void AppendUtf8(std::string& out, std::u16string_view markup);

class htmlBuilder {
public:
    htmlBuilder() = default;
    explicit htmlBuilder(std::u16string_view markup) : markup_(markup) {}

    std::u16string_view View() const { return markup_; }
    XStr GetText() const { return XStr(std::u16string_view(markup_)); }
    std::string ToUtf8() const;
    bool IsEmpty() const { return markup_.empty(); }
    size_t GetLength() const { return markup_.size(); }
    void Reserve(size_t units) { markup_.reserve(units); }

    // Raw markup.
    void Append(std::u16string_view markup) { markup_.append(markup); }
    void Append(const char16_t* markup) { markup_.append(markup); }
    void Append(const XStr& markup) { markup_.append(markup.View()); }
    void Append(const htmlBuilder& other) { markup_.append(other.markup_); }
    htmlBuilder& operator+=(std::u16string_view markup)
    {
        markup_.append(markup);
        return *this;
    }

    // One element: "<tag", the attributes, then ">content</tag>"; without
    // content "/>" for a void element and "></tag>" for any other.
    void WriteElement(std::u16string_view tag, const HtmlAttributes& attributes, std::u16string_view content);
    void WriteElement(std::u16string_view tag, const HtmlAttributes& attributes, const htmlBuilder& content)
    {
        WriteElement(tag, attributes, content.View());
    }
    void WritePlainElement(std::u16string_view tag, std::u16string_view content);
    void WritePlainElement(std::u16string_view tag, const htmlBuilder& content) { WritePlainElement(tag, content.View()); }

    // Escaped text with line feeds as line breaks.
    void AppendText(const XStr& text);
    void AppendText(std::u16string_view text);
    void AppendText(const char16_t* text) { AppendText(std::u16string_view(text)); }
    template <typename... Args>
    void AppendFormattedText(XFormatString<std::type_identity_t<Args>...> format, const Args&... args)
    {
        XStr text;
        text.Format<Args...>(format, args...);
        AppendText(text);
    }

    // A "form" with action, method (lower-cased) and id (when not empty). A
    // POST form also carries the site's form token as a hidden field
    // "TundoCSRF", which the server asks of every POST.
    void WriteForm(const XStr& id, const XStr& action, const XStr& method, std::u16string_view content);
    void WriteForm(const XStr& id, const XStr& action, const XStr& method, const htmlBuilder& content)
    {
        WriteForm(id, action, method, content.View());
    }
    // The site's form token as a hidden field "TundoCSRF" in a "div", for a
    // POST form written without WriteForm (such as one with an enctype).
    void WriteFormToken();
    // A POST form whose content is a "div" of hidden inputs, one per field.
    void WritePostForm(const XStr& id, const XStr& action, const HtmlPairList& hiddenFields);
    void WriteSubmitInput(const XStr& label);
    void WriteHiddenInputWithId(const XStr& name, const XStr& id, const XStr& value);
    void WriteHiddenInput(const XStr& name, const XStr& value);
    // A "button" of type button that submits the form, after a confirmation
    // when one is given; the label is escaped (line feeds stay).
    void WriteFormButton(const XStr& formId, const XStr& label, const HtmlAttributes& extra, const XStr* confirmation);
    void WriteFormButtonSimple(const XStr& formId, const XStr& label);
    // A "textarea" named "Settings" (80 by 20) holding the escaped text.
    void WriteTextArea(const XStr& text, const HtmlAttributes& extra);
    // A checkbox; with a label text, inside a "label" element followed by the text.
    void WriteCheckbox(const XStr& name, const XStr& value, bool checked, const XStr& labelText,
                       const HtmlAttributes& extra);
    // A "select"; each option's label is markup. Options whose value equals
    // selected exactly are marked selected.
    void WriteSelect(const XStr& name, const HtmlPairList& options, const XStr* selected, const HtmlAttributes& extra);
    void WriteTextInput(const XStr& name, const XStr& value, const HtmlAttributes& extra);
    // A password input whose value is always empty.
    void WritePasswordInput(const XStr& name);
    void WriteLink(const XStr& href, std::u16string_view content);
    void WriteTextLink(const XStr& href, const XStr& text);
    // A link that opens in a new window.
    void WriteExternalLink(const XStr& href, const XStr& text);
    void WriteSubmitLink(const XStr& formId, std::u16string_view content);
    void WriteSubmitTextLink(const XStr& formId, const XStr& text);
    void WriteCrossButton(const XStr& formId, const XStr* confirmation);
    void WriteCrossButtonNoConfirm(const XStr& formId);
    // A button that sets each (element id, value) and then submits the form.
    void WriteSetAndSubmitButton(const XStr& formId, const XStr& label, const HtmlPairList& assignments,
                                 const HtmlAttributes& extra);
    void WriteSetAndSubmitButtonSimple(const XStr& formId, const XStr& label, const HtmlPairList& assignments);
    void WriteRowCell(std::u16string_view content);
    void WriteRowCellWithAttributes(const HtmlAttributes& cellAttributes, std::u16string_view content);

private:
    std::u16string markup_;
};

// Builders made in one step.
htmlBuilder MakeElement(std::u16string_view tag, std::u16string_view content);
htmlBuilder MakeElementWithAttributes(std::u16string_view tag, const HtmlAttributes& attributes,
                                      std::u16string_view content);
htmlBuilder MakeText(const XStr& text);
htmlBuilder MakeTextCell(const XStr& text);
