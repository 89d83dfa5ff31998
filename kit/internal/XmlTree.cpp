/*
 * Splits XML content into its child elements, turns raw element content into plain text, and
 * escapes text for writing. Reading goes one level at a time: XmlChildren lists the elements of a
 * piece of content, XmlFind picks one by name, and its content is either split again with the
 * node's context or decoded by XmlText. Writing rests on one constant table that gives each byte's
 * replacement and length, so the size passes and the copy passes agree on the bytes produced.
 */
#include "kit/internal/XmlTree.h"

#include "kit/NptTypes.h"

#include "foundation/core/KTText.h"
#include "foundation/core/KTUtf8.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace kit::internal {

namespace {

// Receives the parser's callbacks during one parse call and appends a node per element to the
// caller's vector, which must outlive it.
class ChildCollector : public KT::xmlParser {
public:
    explicit ChildCollector(std::vector<XmlNode>& out) : out_(out) {}

protected:
    void onElement(const KT::xmlNamespaces& namespaces, const std::string& namespaceUri, const std::string& localName,
                   const KT::xmlAttributes& attributes, const char* content, size_t contentLength) override
    {
        XmlNode node;
        node.namespaceUri = namespaceUri;
        node.name = localName;
        // An element reported with null content keeps the node's default content, so no view is
        // built from a null pointer.
        if (content)
            node.content = std::string_view(content, contentLength);
        // The namespaces are needed only to resolve prefixes of elements further in. Content
        // without a '<' can hold none, so such a node is spared the copy.
        if (node.content.find('<') != std::string_view::npos)
            node.context = namespaces;
        node.attributes = attributes;
        out_.push_back(std::move(node));
    }
    // Text lying between the child elements is dropped; text inside a child arrives as that
    // child's content.
    void onText(const char*, size_t) override {}

private:
    std::vector<XmlNode>& out_;
};

// The longest text between '&' and ';' of a reference we know: "#x" and
// eight hexadecimal digits.
constexpr size_t kLongestReference = 10;

// The reference between '&' and ';'; false when it is not one we know.
bool AppendReference(std::string_view body, std::string& out)
{
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [name, c] : kNamed) {
        if (body == name) {
            out += c;
            return true;
        }
    }
    if (body.size() < 2 || body[0] != '#')
        return false;
    uint32_t value = 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits bound the value to 0xFFFFFFFF in hexadecimal and 99999999 in decimal, so the
    // sum below cannot wrap a uint32_t and slip under the range check. A bare "#x" has no digits
    // and is refused.
    if (digits.empty() || digits.size() > 8)
        return false;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        const int v = hex ? KT::hexValue(u) : (KT::isDigit(u) ? u - '0' : -1);
        if (v < 0)
            return false;
        // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65, which is 'A'.
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    // Zero, the surrogate range and values past the last Unicode code point are refused, so out
    // receives none of them and the reference stays in the text as written.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    uint8_t bytes[8] = {};
    const size_t n = KT::utf8Encode(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
    return true;
}

} // namespace

std::vector<XmlNode> XmlChildren(const KT::xmlNamespaces& context, std::string_view content)
{
    std::vector<XmlNode> out;
    ChildCollector collector(out);
    // No check follows the parse, so the result holds whatever elements the collector was handed,
    // and an empty list does not tell why it is empty.
    collector.parse(context, content.data(), content.size());
    return out;
}

// Compares local names only, ignoring the namespace, and returns the first match. The pointer aims
// into nodes, so it is valid only while that vector lives unchanged.
const XmlNode* XmlFind(const std::vector<XmlNode>& nodes, std::string_view name)
{
    for (const XmlNode& n : nodes) {
        if (n.name == name)
            return &n;
    }
    return nullptr;
}

// Walks the raw content once, copying text, decoding references and dropping tags and comments:
// "a&amp;b<!--x-->c" gives "a&bc". When a CDATA section, comment or tag is never closed, the walk
// stops there and returns what it has gathered.
std::string XmlText(std::string_view raw)
{
    std::string out;
    // A decoded reference is shorter than its source, so the result never outgrows this
    // reservation.
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '<') {
            // CDATA and comments are tested before plain tags because they may contain '>', where
            // the tag case would end too early. CDATA text is appended as it stands, with no
            // reference decoded in it.
            if (raw.substr(i, 9) == "<![CDATA[") {
                const size_t end = raw.find("]]>", i + 9);
                if (end == std::string_view::npos)
                    break;
                out.append(raw.substr(i + 9, end - i - 9));
                i = end + 3;
                continue;
            }
            if (raw.substr(i, 4) == "<!--") {
                const size_t end = raw.find("-->", i + 4);
                if (end == std::string_view::npos)
                    break;
                i = end + 3;
                continue;
            }
            // Markup inside a value (it should hold none): drop the tag.
            const size_t end = raw.find('>', i);
            if (end == std::string_view::npos)
                break;
            i = end + 1;
            continue;
        }
        if (c == '&') {
            // The ';' is looked for only as far as a reference can reach, so
            // that a text of many lone '&' costs no more than its length.
            const size_t semicolon = raw.substr(i + 1, kLongestReference + 1).find(';');
            if (semicolon != std::string_view::npos && AppendReference(raw.substr(i + 1, semicolon), out)) {
                // Skips the '&', the body and the ';': for "&amp;" semicolon is 3 and i moves on
                // by 5. An unknown reference falls through instead, so its '&' and the rest are
                // kept as ordinary text.
                i += semicolon + 2;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string XmlChildText(const std::vector<XmlNode>& nodes, std::string_view name)
{
    const XmlNode* n = XmlFind(nodes, name);
    // Trimming follows decoding, so blanks that came from CDATA go as well. The decoded text is a
    // temporary that dies with this statement, hence the copy into a string here. A missing
    // element and an empty one both give an empty string.
    return n ? std::string(NPT_TrimBlanks(XmlText(n->content))) : std::string();
}

// Searches the text without parsing it, so a "<!DOCTYPE" inside a comment or CDATA section counts
// too.
bool XmlHasDoctype(std::string_view document)
{
    for (size_t at = document.find("<!"); at != std::string_view::npos; at = document.find("<!", at + 2)) {
        const std::string_view rest = document.substr(at + 2);
        if (NPT_StartsWithNoCase(rest, "DOCTYPE") || NPT_StartsWithNoCase(rest, "ENTITY"))
            return true;
    }
    return false;
}

namespace {

// What each byte becomes: an entity, nothing (control bytes XML cannot
// carry), or itself (a null entry).
struct EscapeTable {
    // Null and "" differ here: null means the byte is copied as it is, "" means it is dropped.
    std::array<const char*, 256> text{};
    std::array<uint8_t, 256> length{};
};

// Worked out at compile time. The loop first gives the five special characters length 1 like any
// kept byte, so the entities must be entered after it. Bytes from 0x80 up stay as they are, which
// leaves UTF-8 sequences whole.
constexpr EscapeTable kEscapes = [] {
    EscapeTable table;
    for (size_t u = 0; u < 256; ++u) {
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7F) {
            table.text[u] = "";
            table.length[u] = 0;
        } else {
            table.length[u] = 1;
        }
    }
    const std::pair<char, const char*> entities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    for (const auto& [c, entity] : entities) {
        table.text[static_cast<unsigned char>(c)] = entity;
        table.length[static_cast<unsigned char>(c)] = static_cast<uint8_t>(std::char_traits<char>::length(entity));
    }
    return table;
}();

// Sums the table's lengths: "a<b" gives 1 + 4 + 1 = 6.
size_t EscapedSize(std::string_view text)
{
    size_t size = 0;
    for (char c : text)
        size += kEscapes.length[static_cast<unsigned char>(c)];
    return size;
}

// Appends text escaped, size being its escaped length. Sized in one pass and
// written in a second: a DIDL document escapes a byte in every few, and
// appending piece by piece costs more than both.
void AppendEscaped(std::string& out, std::string_view text, size_t size)
{
    const size_t at = out.size();
    // The loop below writes through a raw pointer without a bounds check, so size must be exactly
    // EscapedSize(text): less would write past the end, more would leave null bytes behind. The
    // resize may move the buffer, so text must not point into out.
    out.resize(at + size);
    char* to = out.data() + at;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const char* entity = kEscapes.text[u];
        if (!entity) {
            *to++ = c;
            continue;
        }
        const size_t length = kEscapes.length[u];
        std::char_traits<char>::copy(to, entity, length);
        to += length;
    }
}

} // namespace

std::string XmlEscape(std::string_view text)
{
    std::string out;
    AppendEscaped(out, text, EscapedSize(text));
    return out;
}

void XmlAppendElement(std::string& out, std::string_view name, std::string_view value)
{
    XmlAppendElement(out, name, value, EscapedSize(value));
}

size_t XmlEscapedSize(std::string_view text)
{
    return EscapedSize(text);
}

// Escapes as much of text as fits in room and moves the view past what was consumed, so repeated
// calls carry on where the last stopped. With "a&b" and room 4 it writes 'a', finds that "&amp;"
// would need 6 bytes in total, returns 1 and leaves "&b". A return of 0 with text left means the
// next entity needs more than room.
size_t XmlEscapeInto(std::string_view& text, char* out, size_t room)
{
    size_t written = 0;
    size_t taken = 0;
    for (; taken < text.size(); ++taken) {
        const auto u = static_cast<unsigned char>(text[taken]);
        const size_t length = kEscapes.length[u];
        // An entity is never split. A dropped byte has length 0, so it is consumed even when room
        // is used up.
        if (written + length > room)
            break;
        if (const char* entity = kEscapes.text[u])
            std::char_traits<char>::copy(out + written, entity, length);
        else
            out[written] = text[taken];
        written += length;
    }
    text.remove_prefix(taken);
    return written;
}

// Takes the size from a caller that has already measured the value, which saves a second pass; it
// must be what XmlEscapedSize gives for this value. The name is written unescaped, so it has to be
// a valid element name already.
void XmlAppendElement(std::string& out, std::string_view name, std::string_view value, size_t escapedSize)
{
    out += '<';
    out += name;
    out += '>';
    AppendEscaped(out, value, escapedSize);
    out += "</";
    out += name;
    out += '>';
}

} // namespace kit::internal
