#include "kit/internal/Soap.h"

#include "kit/NptTypes.h"
#include "kit/internal/XmlTree.h"

namespace kit::internal {

namespace {

constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Deeper than any envelope needs (Envelope, Body, action, argument).
constexpr size_t kMaxDepth = 32;
// The level of an argument element: its text gathers everything below it.
constexpr size_t kArgumentDepth = 4;

struct Element {
    std::string namespaceUri;
    std::string name; // local name
    // The element's character data (references decoded, CDATA as it
    // stands); for an argument, also that of every element inside it.
    std::string text;
    std::vector<Element> children;
};

bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

// A tolerant reader of one XML document into a small tree: single or double
// quotes, any prefixes, comments, processing instructions and blanks where
// XML allows them, an end tag that differs from its start tag in letter case
// only, and whatever follows the root element. It refuses a document type
// and every other declaration, and never defines an entity.
class TolerantReader {
public:
    explicit TolerantReader(std::string_view text) : text_(text) {}

    // Reads the root element into root. False when the text is not
    // well-formed: root then holds what was read before the fault (an element
    // has its name once its start tag has been read whole).
    bool Read(Element& root)
    {
        if (text_.find('\0') != std::string_view::npos)
            return false;
        if (text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
        for (;;) {
            SkipBlanks();
            if (Rest().starts_with("<?")) {
                if (!Skip("<?", "?>"))
                    return false;
            } else if (Rest().starts_with("<!--")) {
                if (!Skip("<!--", "-->"))
                    return false;
            } else if (Rest().starts_with("<!")) {
                return false; // a document type (or anything else) before the root
            } else if (Rest().starts_with("<")) {
                return ReadElement(root, 1, nullptr);
            } else {
                return false; // text before the root, or nothing at all
            }
        }
    }

private:
    struct Declaration {
        std::string prefix;
        std::string uri;
    };

    std::string_view Rest() const { return text_.substr(at_); }

    void SkipBlanks()
    {
        while (at_ < text_.size() && IsBlank(text_[at_]))
            ++at_;
    }

    // Moves past a construct that starts at the position with open and ends
    // with the next close after it; false when there is no such end.
    bool Skip(std::string_view open, std::string_view close)
    {
        const size_t end = text_.find(close, at_ + open.size());
        if (end == std::string_view::npos)
            return false;
        at_ = end + close.size();
        return true;
    }

    std::string_view ReadName()
    {
        const size_t from = at_;
        while (at_ < text_.size() && !IsBlank(text_[at_])
               && std::string_view("/>=<'\"&").find(text_[at_]) == std::string_view::npos)
            ++at_;
        return text_.substr(from, at_ - from);
    }

    const std::string* FindNamespace(std::string_view prefix) const
    {
        for (auto d = scope_.rbegin(); d != scope_.rend(); ++d) {
            if (d->prefix == prefix)
                return &d->uri;
        }
        return nullptr;
    }

    // Reads the element whose '<' is at the position; depth 1 is the root.
    // The element's character data goes to sink, or to its own text when
    // sink is null.
    bool ReadElement(Element& out, size_t depth, std::string* sink)
    {
        if (depth > kMaxDepth)
            return false;
        ++at_;
        const std::string_view qualified = ReadName();
        if (qualified.empty())
            return false;
        const size_t outerScope = scope_.size();
        bool empty = false;
        for (;;) {
            SkipBlanks();
            if (at_ >= text_.size())
                return false;
            if (text_[at_] == '>') {
                ++at_;
                break;
            }
            if (text_[at_] == '/') {
                if (!Rest().starts_with("/>"))
                    return false;
                at_ += 2;
                empty = true;
                break;
            }
            const std::string_view name = ReadName();
            if (name.empty())
                return false;
            SkipBlanks();
            if (at_ >= text_.size() || text_[at_] != '=')
                return false;
            ++at_;
            SkipBlanks();
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\''))
                return false;
            const size_t close = text_.find(text_[at_], at_ + 1);
            if (close == std::string_view::npos)
                return false;
            const std::string_view raw = text_.substr(at_ + 1, close - at_ - 1);
            at_ = close + 1;
            if (raw.find('<') != std::string_view::npos)
                return false;
            if (name == "xmlns")
                scope_.push_back({"", XmlText(raw)});
            else if (name.starts_with("xmlns:"))
                scope_.push_back({std::string(name.substr(6)), XmlText(raw)});
        }
        const size_t colon = qualified.find(':');
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
        out.name = std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
        if (prefix == "xml")
            out.namespaceUri = kXmlNamespace;
        else if (const std::string* uri = FindNamespace(prefix))
            out.namespaceUri = *uri;
        if (!sink && depth >= kArgumentDepth)
            sink = &out.text;
        const bool read = empty || ReadContent(out, qualified, depth, sink ? *sink : out.text);
        scope_.resize(outerScope);
        return read;
    }

    // Reads an element's content up to and past its end tag.
    bool ReadContent(Element& out, std::string_view qualified, size_t depth, std::string& text)
    {
        for (;;) {
            const size_t open = text_.find('<', at_);
            if (open == std::string_view::npos)
                return false;
            if (open > at_)
                text += XmlText(text_.substr(at_, open - at_));
            at_ = open;
            const std::string_view rest = Rest();
            if (rest.starts_with("</")) {
                const size_t close = text_.find('>', at_);
                if (close == std::string_view::npos)
                    return false;
                std::string_view name = text_.substr(at_ + 2, close - at_ - 2);
                while (!name.empty() && IsBlank(name.back()))
                    name.remove_suffix(1);
                at_ = close + 1;
                return NPT_EqualsNoCase(name, qualified);
            }
            if (rest.starts_with("<!--")) {
                if (!Skip("<!--", "-->"))
                    return false;
            } else if (rest.starts_with("<![CDATA[")) {
                const size_t end = text_.find("]]>", at_ + 9);
                if (end == std::string_view::npos)
                    return false;
                text.append(text_.substr(at_ + 9, end - at_ - 9));
                at_ = end + 3;
            } else if (rest.starts_with("<?")) {
                if (!Skip("<?", "?>"))
                    return false;
            } else if (rest.starts_with("<!")) {
                return false;
            } else if (depth >= kArgumentDepth) {
                // Inside an argument only the character data counts.
                Element inner;
                if (!ReadElement(inner, depth + 1, &text))
                    return false;
            } else {
                out.children.emplace_back();
                if (!ReadElement(out.children.back(), depth + 1, nullptr))
                    return false;
            }
        }
    }

    std::string_view text_;
    size_t at_ = 0;
    std::vector<Declaration> scope_;
};

// The encoding named by the document's declaration, or empty.
std::string_view DeclaredEncoding(std::string_view body)
{
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    while (!body.empty() && IsBlank(body.front()))
        body.remove_prefix(1);
    if (!body.starts_with("<?xml") || body.size() < 6 || !(IsBlank(body[5]) || body[5] == '?'))
        return {};
    const std::string_view declaration = body.substr(0, body.find("?>"));
    const size_t name = declaration.find("encoding");
    if (name == std::string_view::npos)
        return {};
    size_t at = declaration.find_first_of("'\"", name);
    if (at == std::string_view::npos)
        return {};
    const size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos)
        return {};
    return declaration.substr(at + 1, close - at - 1);
}

std::string Latin1ToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

const Element* FindChild(const Element& parent, std::string_view name)
{
    for (const Element& child : parent.children) {
        if (child.name == name)
            return &child;
    }
    return nullptr;
}

} // namespace

SoapRead ParseSoapRequest(std::string_view body, SoapRequest& out)
{
    out = SoapRequest();
    std::string converted;
    const std::string_view encoding = DeclaredEncoding(body);
    if (NPT_EqualsNoCase(encoding, "iso-8859-1") || NPT_EqualsNoCase(encoding, "latin1")) {
        converted = Latin1ToUtf8(body);
        body = converted;
    }
    Element envelope;
    const bool whole = TolerantReader(body).Read(envelope);
    if (envelope.name != "Envelope")
        return SoapRead::NoAction;
    const Element* soapBody = FindChild(envelope, "Body");
    if (!soapBody || soapBody->children.empty() || soapBody->children.front().name.empty())
        return SoapRead::NoAction;
    const Element& call = soapBody->children.front();
    out.serviceType = call.namespaceUri;
    out.actionName = call.name;
    if (!whole)
        return SoapRead::BadArguments;
    for (const Element& argument : call.children)
        out.arguments.emplace_back(argument.name, argument.text);
    return SoapRead::Request;
}

std::string FormatSoapResponse(const std::string& serviceType, const std::string& actionName,
                               const std::vector<std::pair<std::string, std::string>>& outputs)
{
    // Room for the envelope and the escaped values, so that a long Result is
    // not copied again while the answer grows.
    size_t room = 512 + serviceType.size() + 2 * actionName.size();
    for (const auto& [name, value] : outputs)
        room += 2 * name.size() + value.size() + value.size() / 4 + 5;
    std::string out;
    out.reserve(room);
    out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"";
    out += kEnvelopeNamespace;
    out += "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    out += actionName;
    out += "Response xmlns:u=\"";
    out += XmlEscape(serviceType);
    out += "\">";
    for (const auto& [name, value] : outputs)
        XmlAppendElement(out, name, value);
    out += "</u:";
    out += actionName;
    out += "Response></s:Body></s:Envelope>";
    return out;
}

std::string FormatSoapFault(unsigned int code, const std::string& description)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"";
    out += kEnvelopeNamespace;
    out += "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    out += std::to_string(code);
    out += "</errorCode><errorDescription>";
    out += XmlEscape(description);
    out += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return out;
}

} // namespace kit::internal
