#include "kit/internal/Soap.h"

#include "kit/internal/XmlTree.h"

#include "foundation/core/KTException.h"

namespace kit::internal {

namespace {

constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

} // namespace

bool ParseSoapRequest(std::string_view body, SoapRequest& out)
{
    out = SoapRequest();
    // Entity definitions live in a document type: without one, nothing can
    // expand or pull in outside text.
    if (XmlHasDoctype(body))
        return false;
    try {
        const char* text = body.data();
        size_t length = body.size();
        KT::xmlParser::skipProlog(text, length);
        const std::vector<XmlNode> top = XmlChildren({}, std::string_view(text, length));
        if (top.size() != 1 || top[0].name != "Envelope")
            return false;
        const std::vector<XmlNode> parts = XmlChildren(top[0].context, top[0].content);
        const XmlNode* bodyNode = XmlFind(parts, "Body");
        if (!bodyNode)
            return false;
        const std::vector<XmlNode> calls = XmlChildren(bodyNode->context, bodyNode->content);
        if (calls.empty())
            return false;
        const XmlNode& call = calls.front();
        out.serviceType = call.namespaceUri;
        out.actionName = call.name;
        for (const XmlNode& argument : XmlChildren(call.context, call.content))
            out.arguments.emplace_back(argument.name, XmlText(argument.content));
    } catch (const KT::invalid_input&) {
        return false;
    }
    return !out.actionName.empty();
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
