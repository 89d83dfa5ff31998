// The web configuration site reads POST bodies, multipart uploads, their
// header lines and cookies from any browser, and writes what it read (setting
// values, file names) back into pages. The first byte picks the reader; the
// rest is its input. Each reader must stay within its input and its caps, and
// every page text must stay well-formed XHTML (checked with libxml2).
#include "kit/NptHttp.h"
#include "server/webconfig/HtmlBuilder.h"
#include "server/webconfig/PageFramework.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/RequestParameters.h"

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail()
{
    __builtin_trap();
}

void FuzzUrlEncoded(std::string_view input)
{
    XStr text;
    text.SetFromUtf8(input);
    FormFieldList fields;
    ParseFormFields(fields, text);
    if (fields.GetCount() > static_cast<int64_t>(kMaxFormFields))
        Fail();
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        // A name is the text before a piece's only "=", so it holds neither.
        const XStr& name = fields.NameAt(i);
        if (name.FindChar(u'&') > 0 || name.FindChar(u'=') > 0)
            Fail();
    }
}

void FuzzMultipart(std::string_view input)
{
    // The boundary is the first line; the body is the rest.
    const size_t end = input.find('\n');
    const std::string_view boundary = input.substr(0, end == std::string_view::npos ? 0 : end);
    const std::string_view body = end == std::string_view::npos ? input : input.substr(end + 1);
    XStr boundaryText;
    boundaryText.SetFromUtf8(boundary);
    size_t parts = 0;
    ForEachMultipartPart(body, boundaryText, [&](const MultipartPart& part) {
        ++parts;
        if (part.name.IsEmpty())
            Fail();
        if (!part.data.empty() && (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size()))
            Fail();
        return true;
    });
    if (parts > kMaxFormFields)
        Fail();
}

void FuzzHeaderParameters(std::string_view input)
{
    XStr line;
    line.SetFromUtf8(input);
    FormFieldList parameters;
    const XStr main = ParseHeaderParameters(line, parameters);
    if (main.GetLength() > line.GetLength() || parameters.GetCount() > static_cast<int64_t>(kMaxFormFields))
        Fail();
    for (int64_t i = 0; i < parameters.GetCount(); ++i) {
        if (parameters.NameAt(i).IsEmpty())
            Fail();
    }
}

void FuzzCookies(std::string_view input)
{
    NPT_HttpRequest request(NPT_HttpUrl("/"), "GET");
    request.GetHeaders().AddHeader("Cookie", std::string(input).c_str());
    const NPT_String& header = *request.GetHeaders().GetHeaderValue("Cookie");
    XStr text;
    text.SetFromUtf8(header);
    const FormFieldList cookies = ParseCookies(request);
    // One cookie per piece between semicolons.
    int64_t pieces = 1;
    for (char16_t c : text.View())
        pieces += c == u';' ? 1 : 0;
    if (cookies.GetCount() != pieces)
        Fail();
    for (int64_t i = 0; i < cookies.GetCount(); ++i) {
        if (cookies.NameAt(i).FindChar(u';') > 0 || cookies.NameAt(i).FindChar(u'=') > 0)
            Fail();
    }
}

void FuzzPageText(std::string_view input)
{
    // Any UTF-16, unpaired surrogates included.
    std::u16string units;
    for (size_t i = 0; i + 1 < input.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(input[i]) | (static_cast<uint8_t>(input[i + 1]) << 8)));
    const XStr text {std::u16string_view(units)};
    htmlBuilder body;
    body.AppendText(text);
    body.WriteTextInput(u"n", text, HtmlAttributes::Make1(u"title", text));
    body.WriteFormButton(text, text, HtmlAttributes(), &text);
    body.WriteTextArea(text, HtmlAttributes());
    body.WriteElement(u"script", HtmlAttributes(), u"var a = '" + std::u16string(JsEscape(text).View()) + u"';");
    const std::string document = MakeDocument(text, htmlBuilder(), htmlBuilder(), body);
    xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), "page.xhtml", "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!parsed)
        Fail();
    xmlFreeDoc(parsed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        FuzzUrlEncoded(input);
        break;
    case 1:
        FuzzMultipart(input);
        break;
    case 2:
        FuzzHeaderParameters(input);
        break;
    case 3:
        FuzzCookies(input);
        break;
    default:
        FuzzPageText(input);
        break;
    }
    return 0;
}
