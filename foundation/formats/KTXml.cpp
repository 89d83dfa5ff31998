#include "foundation/formats/KTXml.h"

#include "foundation/core/KTText.h"
#include "foundation/core/KTUtf8.h"
#include "foundation/threads/KTThread.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace KT {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

[[noreturn]] void fail()
{
    throw xmlParser::error();
}

bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && compareNoCase(a.data(), a.size(), b.data(), b.size()) == 0;
}

std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trimTrailingBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The text being read: pointer and length, with the searches the reader needs.
struct Text {
    const char* data;
    size_t length;

    size_t find(char c, size_t from) const
    {
        for (size_t i = from; i < length; ++i) {
            if (data[i] == c)
                return i;
        }
        return kNone;
    }

    size_t find(std::string_view marker, size_t from) const
    {
        if (marker.size() > length)
            return kNone;
        for (size_t i = from; i + marker.size() <= length; ++i) {
            if (std::memcmp(data + i, marker.data(), marker.size()) == 0)
                return i;
        }
        return kNone;
    }

    // True when the marker stands at position p and at least one byte follows it.
    bool opensWith(size_t p, std::string_view marker) const
    {
        return p + marker.size() < length && std::memcmp(data + p, marker.data(), marker.size()) == 0;
    }

    std::string_view view(size_t from, size_t to) const { return {data + from, to - from}; }
};

// A comment, CDATA section or declaration at the '<' at p: the position after its
// closing marker, or kNone when no such construct starts there. A construct
// without its closing marker is an error.
size_t skipMarkup(const Text& t, size_t p)
{
    struct Form {
        std::string_view open;
        std::string_view close;
    };
    static constexpr Form kForms[] = {
        {"<!--", "-->"},
        {"<![CDATA[", "]]>"},
        {"<!", ">"},
    };
    for (const Form& form : kForms) {
        if (!t.opensWith(p, form.open))
            continue;
        size_t end = t.find(form.close, p + form.open.size());
        if (end == kNone)
            fail();
        return end + form.close.size();
    }
    return kNone;
}

// The first '>' after the '<' at p that is not inside double quotes.
size_t findTagEnd(const Text& t, size_t p)
{
    bool quoted = false;
    for (size_t i = p + 1; i < t.length; ++i) {
        if (t.data[i] == '"')
            quoted = !quoted;
        else if (t.data[i] == '>' && !quoted)
            return i;
    }
    fail();
}

// The value of a numeric reference body ("#65", "#x41", "65"), or kNone when it
// is not one: no digits, a stray byte, or a value of 2^32 or more.
uint64_t numericReference(std::string_view body)
{
    unsigned base = 10;
    if (!body.empty() && body.front() == '#') {
        body.remove_prefix(1);
        if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
            body.remove_prefix(1);
            base = 16;
        }
    } else if (body.empty() || !isDigit(body.front())) {
        return kNone;
    }
    if (body.empty())
        return kNone;
    uint64_t value = 0;
    for (char c : body) {
        int digit = base == 16 ? hexValue(c) : (isDigit(c) ? c - '0' : -1);
        if (digit < 0)
            return kNone;
        value = value * base + static_cast<unsigned>(digit);
        if (value >= (uint64_t{1} << 32))
            return kNone;
    }
    return value;
}

// Appends what the reference body stands for; false when it stands for nothing
// known, in which case the '&' is kept as text.
bool appendReference(std::string_view body, std::string& out)
{
    struct Named {
        std::string_view name;
        std::string_view text;
    };
    static constexpr Named kNamed[] = {
        {"amp", "&"},
        {"lt", "<"},
        {"gt", ">"},
        {"apos", "'"},
        {"quot", "\""},
        {"nbsp", "\xC2\xA0"},
    };
    for (const Named& named : kNamed) {
        if (equalsNoCase(body, named.name)) {
            out.append(named.text);
            return true;
        }
    }
    uint64_t value = numericReference(body);
    if (value == kNone)
        return false;
    // A surrogate or a value beyond U+10FFFF names no character: encoded, it
    // would put invalid UTF-8 into the text.
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        fail();
    uint8_t bytes[8] = {};
    size_t n = utf8Encode(static_cast<uint32_t>(value), bytes);
    // Code point 0 encodes as one zero byte and appends nothing; a value the
    // encoder cannot write appends nothing either.
    for (size_t i = 0; i < n && bytes[i] != 0; ++i)
        out.push_back(static_cast<char>(bytes[i]));
    return true;
}

// Decodes a name or attribute value: checks that it is UTF-8 without NUL bytes
// and resolves character and entity references.
std::string decode(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    // The next ';' is searched once and kept for every '&' before it, so a
    // run of '&' without one reads the text once, not once per '&'.
    size_t semicolon = 0;
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c == '\0')
            fail();
        if (c == '&') {
            if (semicolon != std::string_view::npos && semicolon <= i)
                semicolon = raw.find(';', i + 1);
            if (semicolon != std::string_view::npos && appendReference(raw.substr(i + 1, semicolon - i - 1), out)) {
                i = semicolon + 1;
                continue;
            }
            out.push_back('&');
            ++i;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            // A run of ASCII needs no check of its encoding.
            size_t end = i + 1;
            while (end < raw.size() && static_cast<unsigned char>(raw[end]) < 0x80 && raw[end] != '&'
                && raw[end] != '\0')
                ++end;
            out.append(raw.substr(i, end - i));
            i = end;
            continue;
        }
        uint32_t cp = 0;
        size_t n = utf8Decode(reinterpret_cast<const uint8_t*>(raw.data() + i), cp, raw.size() - i);
        if (n == 0)
            fail();
        out.append(raw.substr(i, n));
        i += n;
    }
    return out;
}

// A start tag's text (between '<' and '>' or "/>") read as a name and attributes.
struct StartTag {
    std::string name;
    xmlAttributes attributes;
};

StartTag readStartTag(std::string_view tag)
{
    StartTag result;
    size_t p = 0;
    while (p < tag.size() && !isBlank(tag[p]))
        ++p;
    std::string_view rawName = tag.substr(0, p);
    if (rawName.empty() || rawName.find_first_of("/<") != std::string_view::npos)
        fail();
    result.name = decode(rawName);

    for (;;) {
        while (p < tag.size() && isBlank(tag[p]))
            ++p;
        if (p == tag.size())
            break;
        size_t equals = tag.find('=', p);
        if (equals == std::string_view::npos)
            fail();
        std::string_view rawAttribute = trimTrailingBlanks(tag.substr(p, equals - p));
        if (rawAttribute.empty())
            fail();
        p = equals + 1;
        while (p < tag.size() && isBlank(tag[p]))
            ++p;
        if (p == tag.size() || tag[p] != '"')
            fail();
        size_t close = tag.find('"', p + 1);
        if (close == std::string_view::npos)
            fail();
        std::string name = decode(rawAttribute);
        std::string value = decode(tag.substr(p + 1, close - p - 1));
        if (!result.attributes.emplace(std::move(name), std::move(value)).second)
            fail();
        p = close + 1;
    }
    return result;
}

// The position of the '<' of the end tag that closes an element named name whose
// content starts at p. Nested children must be closed by their own end tags;
// end tags match without regard to ASCII letter case.
size_t findMatchingEndTag(const Text& t, size_t p, const std::string& name)
{
    // Names of the elements still open, innermost last. The name of a child is
    // taken raw; the caller's element name and every end-tag name are decoded.
    std::vector<std::string> open{name};
    for (;;) {
        size_t lt = t.find('<', p);
        if (lt == kNone || lt + 1 == t.length)
            fail();
        size_t afterMarkup = skipMarkup(t, lt);
        if (afterMarkup != kNone) {
            p = afterMarkup;
            continue;
        }
        size_t gt = findTagEnd(t, lt);
        p = gt + 1;
        if (t.data[lt + 1] == '/') {
            std::string endName = decode(trimTrailingBlanks(t.view(lt + 2, gt)));
            if (!equalsNoCase(endName, open.back()))
                fail();
            open.pop_back();
            if (open.empty())
                return lt;
            continue;
        }
        if (t.data[gt - 1] == '/')
            continue;
        if (open.size() >= xmlParser::kMaxDepth)
            fail();
        std::string_view childTag = trimBlanks(t.view(lt + 1, gt));
        size_t blank = 0;
        while (blank < childTag.size() && !isBlank(childTag[blank]))
            ++blank;
        open.emplace_back(childTag.substr(0, blank));
    }
}

// Splits a qualified name against the context: the namespace URI and the local
// name when the prefix is declared, else no URI and the whole name.
std::pair<std::string, std::string> resolveName(const xmlNamespaces& namespaces, const std::string& name)
{
    size_t colon = name.find(':');
    std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
    auto it = namespaces.find(prefix);
    if (it == namespaces.end())
        return {std::string(), name};
    return {it->second, colon == std::string::npos ? name : name.substr(colon + 1)};
}

std::string_view withoutTrailingSlashes(std::string_view uri)
{
    while (!uri.empty() && uri.back() == '/')
        uri.remove_suffix(1);
    return uri;
}

bool matches(const std::string& localName, const std::string& uri, const std::string& wantedName,
    const std::string& wantedUri)
{
    return localName == wantedName && withoutTrailingSlashes(uri) == withoutTrailingSlashes(wantedUri);
}

xmlElement makeElement(const xmlNamespaces& namespaces, const xmlAttributes& attributes, const char* content,
    size_t length)
{
    xmlElement element(content, length);
    element.namespaces = namespaces;
    element.attributes = attributes;
    return element;
}

} // namespace

void xmlParser::skipProlog(const char*& text, size_t& length)
{
    Text t{text, length};
    size_t p = 0;
    if (t.length >= 3 && std::memcmp(t.data, "\xEF\xBB\xBF", 3) == 0)
        p = 3;
    while (p < t.length && isBlank(t.data[p]))
        ++p;
    while (t.length - p >= 2 && t.data[p] == '<' && t.data[p + 1] == '?') {
        size_t close = t.find("?>", p + 2);
        if (close == kNone)
            fail();
        StartTag declaration = readStartTag(t.view(p + 2, close));
        if (declaration.name == "xml") {
            auto encoding = declaration.attributes.find("encoding");
            if (encoding != declaration.attributes.end() && !equalsNoCase(encoding->second, "utf-8")
                && !equalsNoCase(encoding->second, "utf-16")) {
                throw error(("Unsupported XML encoding: " + encoding->second).c_str());
            }
        }
        p = close + 2;
        while (p < t.length && isBlank(t.data[p]))
            ++p;
    }
    text += p;
    length -= p;
}

void xmlParser::parse(const xmlNamespaces& namespaces, const char* text, size_t length)
{
    Text t{text, length};
    size_t p = 0;
    while (p < t.length) {
        size_t lt = t.find('<', p);
        if (lt == kNone) {
            onText(t.data + p, t.length - p);
            return;
        }
        if (lt > p)
            onText(t.data + p, lt - p);
        size_t afterMarkup = skipMarkup(t, lt);
        if (afterMarkup != kNone) {
            p = afterMarkup;
            continue;
        }
        size_t gt = findTagEnd(t, lt);
        bool empty = t.data[gt - 1] == '/';
        StartTag tag = readStartTag(t.view(lt + 1, empty ? gt - 1 : gt));

        // The element's own namespace declarations extend the context; most
        // elements have none and share the one they are given.
        xmlNamespaces extended;
        const xmlNamespaces* context = &namespaces;
        for (auto it = tag.attributes.begin(); it != tag.attributes.end();) {
            if (it->first == "xmlns" || it->first.starts_with("xmlns:")) {
                if (context == &namespaces) {
                    extended = namespaces;
                    context = &extended;
                }
                extended[it->first.size() > 5 ? it->first.substr(6) : std::string()] = it->second;
                it = tag.attributes.erase(it);
            } else {
                ++it;
            }
        }
        auto [uri, localName] = resolveName(*context, tag.name);

        if (empty) {
            onElement(*context, uri, localName, tag.attributes, nullptr, 0);
            p = gt + 1;
            continue;
        }
        size_t contentStart = gt + 1;
        size_t endTag = findMatchingEndTag(t, contentStart, tag.name);
        onElement(*context, uri, localName, tag.attributes, t.data + contentStart, endTag - contentStart);
        size_t endGt = t.find('>', endTag);
        if (endGt == kNone)
            fail();
        p = endGt + 1;
    }
}

std::string xmlDecodeText(const char* text, size_t length)
{
    return decode(std::string_view(text ? text : "", text ? length : 0));
}

xmlElement::xmlElement(const char* text, size_t length)
    : content(trimBlanks(std::string_view(text ? text : "", text ? length : 0)))
{
}

xmlElement xmlElement::getChild(const std::string& name) const
{
    xmlSingleElementFinder finder(name, std::string());
    finder.parse(namespaces, content.data(), content.size());
    if (!finder.found)
        fail();
    return std::move(finder.element);
}

std::vector<xmlElement> xmlElement::getOutlines() const
{
    checkAbort();
    std::vector<xmlElement> outlines;
    xmlElementCollector collector("outline", std::string(), outlines);
    collector.parse(namespaces, content.data(), content.size());
    return outlines;
}

xmlElementCollector::xmlElementCollector(std::string localName, std::string namespaceUri, std::vector<xmlElement>& out)
    : wantedName(std::move(localName))
    , wantedUri(std::move(namespaceUri))
    , out(out)
{
}

void xmlElementCollector::onElement(const xmlNamespaces& namespaces, const std::string& namespaceUri,
    const std::string& localName, const xmlAttributes& attributes, const char* content, size_t contentLength)
{
    if (matches(localName, namespaceUri, wantedName, wantedUri))
        out.push_back(makeElement(namespaces, attributes, content, contentLength));
}

xmlSingleElementFinder::xmlSingleElementFinder(std::string localName, std::string namespaceUri)
    : wantedName(std::move(localName))
    , wantedUri(std::move(namespaceUri))
{
}

void xmlSingleElementFinder::onElement(const xmlNamespaces& namespaces, const std::string& namespaceUri,
    const std::string& localName, const xmlAttributes& attributes, const char* content, size_t contentLength)
{
    if (!matches(localName, namespaceUri, wantedName, wantedUri))
        return;
    if (found)
        fail();
    element = makeElement(namespaces, attributes, content, contentLength);
    found = true;
}

} // namespace KT
