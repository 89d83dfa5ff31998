#include "kit/internal/Soap.h"

#include "foundation/core/KTText.h"
#include "kit/NptTypes.h"
#include "kit/internal/XmlTree.h"

#include <algorithm>
#include <utility>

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
    // An argument's character data (references decoded, CDATA as it stands),
    // that of every element inside it included.
    std::string text;
    std::vector<Element> children;
};

// A tolerant reader of one XML document into a small tree: single or double
// quotes, any prefixes, comments, processing instructions and blanks where
// XML allows them, an end tag that differs from its start tag in letter case
// only, and whatever follows the root element. It refuses a document type
// and every other declaration, and never defines an entity.
//
// The tree keeps only what a request uses: the root, its first Body, that
// Body's first element (the action) and the action's arguments, with the
// namespaces of those elements resolved. Everything else is read for its
// well-formedness alone, and inside an argument for its character data, so
// that the time a body takes grows with its length and what it holds stays
// within the request bounds.
class TolerantReader {
public:
    explicit TolerantReader(std::string_view text) : text_(text) {}

    // Reads the root element into root. False when the text is not
    // well-formed: root then holds what was read before the fault (an element
    // has its name once its start tag has been read whole).
    bool Read(Element& root)
    {
        Element document;
        const bool read = ReadDocument(document);
        if (!document.children.empty())
            root = std::move(document.children.front());
        return read;
    }

    // True when the request held more arguments or namespace declarations
    // than it may; those beyond the bounds were not kept.
    bool OverBounds() const { return overBounds_; }

private:
    struct Declaration {
        std::string prefix;
        std::string uri;
    };

    bool ReadDocument(Element& document)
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
                return ReadElement(&document, 1, nullptr);
            } else {
                return false; // text before the root, or nothing at all
            }
        }
    }

    std::string_view Rest() const { return text_.substr(at_); }

    void SkipBlanks()
    {
        while (at_ < text_.size() && KT::isSpaceOrControl(text_[at_]))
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
        while (at_ < text_.size() && !KT::isSpaceOrControl(text_[at_])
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

    // The element to keep for a child of that local name at that depth
    // (1 is the root) of parent, a kept element or null; null when the
    // request does not use it.
    Element* Keep(Element* parent, size_t depth, std::string_view name)
    {
        if (!parent)
            return nullptr;
        switch (depth) {
        case 1: // the root
            break;
        case 2: // the first Body
            if (name != "Body" || keptBody_)
                return nullptr;
            keptBody_ = true;
            break;
        case 3: // the action: the Body's first element
            if (!parent->children.empty())
                return nullptr;
            break;
        case kArgumentDepth:
            if (parent->children.size() >= kMaxSoapArguments) {
                overBounds_ = true;
                return nullptr;
            }
            break;
        default: // inside an argument: only its character data counts
            return nullptr;
        }
        return &parent->children.emplace_back();
    }

    // Takes a namespace declaration of a kept element into the scope.
    void Declare(std::string_view attribute, std::string_view raw)
    {
        std::string_view prefix;
        if (attribute.starts_with("xmlns:"))
            prefix = attribute.substr(6);
        else if (attribute != "xmlns")
            return;
        if (scope_.size() >= kMaxSoapNamespaces) {
            overBounds_ = true;
            return;
        }
        scope_.push_back({std::string(prefix), XmlText(raw)});
    }

    // Reads the element whose '<' is at the position, a child of parent (a
    // kept element, or null) at that depth. The character data of an
    // element inside an argument goes to sink (null: nowhere).
    bool ReadElement(Element* parent, size_t depth, std::string* sink)
    {
        if (depth > kMaxDepth)
            return false;
        ++at_;
        const std::string_view qualified = ReadName();
        if (qualified.empty())
            return false;
        const size_t colon = qualified.find(':');
        const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
        const std::string_view name = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
        Element* out = Keep(parent, depth, name);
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
            const std::string_view attribute = ReadName();
            if (attribute.empty())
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
            if (out)
                Declare(attribute, raw);
        }
        if (out) {
            out->name = std::string(name);
            if (prefix == "xml")
                out->namespaceUri = kXmlNamespace;
            else if (const std::string* uri = FindNamespace(prefix))
                out->namespaceUri = *uri;
            if (depth == kArgumentDepth)
                sink = &out->text;
        }
        const bool read = empty || ReadContent(out, qualified, depth, sink);
        scope_.resize(outerScope);
        return read;
    }

    // Reads an element's content up to and past its end tag.
    bool ReadContent(Element* out, std::string_view qualified, size_t depth, std::string* text)
    {
        for (;;) {
            const size_t open = text_.find('<', at_);
            if (open == std::string_view::npos)
                return false;
            if (open > at_ && text)
                *text += XmlText(text_.substr(at_, open - at_));
            at_ = open;
            const std::string_view rest = Rest();
            if (rest.starts_with("</")) {
                const size_t close = text_.find('>', at_);
                if (close == std::string_view::npos)
                    return false;
                std::string_view name = text_.substr(at_ + 2, close - at_ - 2);
                while (!name.empty() && KT::isSpaceOrControl(name.back()))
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
                if (text)
                    text->append(text_.substr(at_ + 9, end - at_ - 9));
                at_ = end + 3;
            } else if (rest.starts_with("<?")) {
                if (!Skip("<?", "?>"))
                    return false;
            } else if (rest.starts_with("<!")) {
                return false;
            } else if (!ReadElement(out, depth + 1, text)) {
                return false;
            }
        }
    }

    std::string_view text_;
    size_t at_ = 0;
    std::vector<Declaration> scope_;
    bool keptBody_ = false;
    bool overBounds_ = false;
};

// The encoding named by the document's declaration, or empty.
std::string_view DeclaredEncoding(std::string_view body)
{
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    while (!body.empty() && KT::isSpaceOrControl(body.front()))
        body.remove_prefix(1);
    if (!body.starts_with("<?xml") || body.size() < 6 || !(KT::isSpaceOrControl(body[5]) || body[5] == '?'))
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
    TolerantReader reader(body);
    const bool whole = reader.Read(envelope) && !reader.OverBounds();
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

namespace {

// The answer's envelope up to its first output argument, and after its last.
std::string SoapResponseHead(const std::string& serviceType, const std::string& actionName)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"";
    out += kEnvelopeNamespace;
    out += "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    out += actionName;
    out += "Response xmlns:u=\"";
    out += XmlEscape(serviceType);
    out += "\">";
    return out;
}

std::string SoapResponseTail(const std::string& actionName)
{
    return "</u:" + actionName + "Response></s:Body></s:Envelope>";
}

} // namespace

SoapResponseStream::SoapResponseStream(const std::string& serviceType, const std::string& actionName,
                                       std::vector<std::pair<std::string, std::string>> outputs)
{
    pieces_.push_back({SoapResponseHead(serviceType, actionName)});
    for (auto& [name, value] : outputs) {
        pieces_.back().text += '<' + name + '>';
        pieces_.push_back({std::move(value), true});
        pieces_.push_back({"</" + name + '>'});
    }
    pieces_.back().text += SoapResponseTail(actionName);
    for (const Piece& piece : pieces_)
        size_ += piece.escaped ? XmlEscapedSize(piece.text) : piece.text.size();
}

size_t SoapResponseStream::Produce(char* out, size_t room)
{
    size_t written = 0;
    while (written < room) {
        if (heldAt_ < heldLength_) {
            const size_t n = std::min(room - written, heldLength_ - heldAt_);
            std::char_traits<char>::copy(out + written, held_ + heldAt_, n);
            heldAt_ += n;
            written += n;
            continue;
        }
        if (piece_ == pieces_.size())
            break;
        const std::string& text = pieces_[piece_].text;
        if (offset_ == text.size()) {
            ++piece_;
            offset_ = 0;
            continue;
        }
        std::string_view rest = std::string_view(text).substr(offset_);
        if (!pieces_[piece_].escaped) {
            const size_t n = std::min(room - written, rest.size());
            std::char_traits<char>::copy(out + written, rest.data(), n);
            offset_ += n;
            written += n;
            continue;
        }
        const size_t before = rest.size();
        written += XmlEscapeInto(rest, out + written, room - written);
        offset_ += before - rest.size();
        if (rest.size() == before) {
            // The next entity does not fit whole: it is cut, its rest held
            // for the next read.
            std::string_view one = rest.substr(0, 1);
            heldLength_ = XmlEscapeInto(one, held_, sizeof held_);
            heldAt_ = 0;
            ++offset_;
        }
    }
    position_ += written;
    return written;
}

NPT_Result SoapResponseStream::Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    if (position_ >= size_)
        return NPT_ERROR_EOS;
    const size_t n = Produce(static_cast<char*>(buffer), bytesToRead);
    if (bytesRead)
        *bytesRead = static_cast<NPT_Size>(n);
    return NPT_SUCCESS;
}

NPT_Result SoapResponseStream::Seek(NPT_Position offset)
{
    if (offset > size_)
        return NPT_ERROR_INVALID_PARAMETERS;
    if (offset < position_) {
        position_ = piece_ = offset_ = heldLength_ = heldAt_ = 0;
    }
    char scratch[4096];
    while (position_ < offset)
        (void)Produce(scratch, std::min<size_t>(sizeof scratch, static_cast<size_t>(offset) - position_));
    return NPT_SUCCESS;
}

NPT_Result SoapResponseStream::Tell(NPT_Position& offset)
{
    offset = position_;
    return NPT_SUCCESS;
}

NPT_Result SoapResponseStream::GetSize(NPT_LargeSize& size)
{
    size = size_;
    return NPT_SUCCESS;
}

NPT_Result SoapResponseStream::GetAvailable(NPT_LargeSize& available)
{
    available = size_ - position_;
    return NPT_SUCCESS;
}

std::string FormatSoapResponse(const std::string& serviceType, const std::string& actionName,
                               const std::vector<std::pair<std::string_view, std::string_view>>& outputs)
{
    // Room for the envelope and the escaped values, measured before
    // anything is written: a Result of hundreds of kilobytes is then
    // neither copied while the answer grows nor given room it never uses.
    std::vector<size_t> escaped;
    escaped.reserve(outputs.size());
    size_t room = 512 + 2 * XmlEscapedSize(serviceType) + 2 * actionName.size();
    for (const auto& [name, value] : outputs) {
        escaped.push_back(XmlEscapedSize(value));
        room += 2 * name.size() + escaped.back() + 5;
    }
    std::string out;
    out.reserve(room);
    out += SoapResponseHead(serviceType, actionName);
    for (size_t i = 0; i < outputs.size(); ++i)
        XmlAppendElement(out, outputs[i].first, outputs[i].second, escaped[i]);
    out += SoapResponseTail(actionName);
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
