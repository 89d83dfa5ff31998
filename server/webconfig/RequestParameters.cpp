/*
 * Turns the body of a POST into names and values for the pages. RequestBody exposes the raw bytes;
 * urlencoded ones pass through GetFormBodyText to ParseFormFields, multipart ones through
 * GetMultipartBoundary and ForEachMultipartPart, which reads part headers with
 * ParseHeaderParameters. ReadFormItems picks the path by content type. Byte views are passed along
 * instead of copies, so the request and its RequestBody must stay alive while parts are visited.
 */
#include "server/webconfig/RequestParameters.h"

#include "foundation/formats/XTagList.h"
#include "foundation/net/XUrl.h"
#include "kit/NptHttp.h"
#include "server/common/SettingsTable.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix)
{
    return NPT_StartsWithNoCase(text, prefix);
}

void ReadHeaderLine(std::string_view line, MultipartPart& part)
{
    if (!StartsWithNoCaseAscii(line, "Content-Disposition:"))
        return;
    FormFieldList parameters;
    // The temporary string supplies the terminating zero that a view lacks. A header with no ";"
    // gives an empty main value, so "Content-Disposition: form-data" alone leaves the part
    // nameless.
    const XStr main = ParseHeaderParameters(XStr(std::string(line).c_str(), true), parameters);
    if (!main.Equals(u"form-data"))
        return;
    // The first non-empty name stays, even if the part has several such headers; the file name
    // follows the same rule.
    if (const XStr* name = parameters.Find(u"name"); name && part.name.IsEmpty())
        part.name = *name;
    if (const XStr* fileName = parameters.Find(u"filename"); fileName && part.fileName.IsEmpty())
        part.fileName = *fileName;
}

} // namespace

RequestBody::RequestBody(const NPT_HttpRequest& request)
{
    NPT_HttpEntity* entity = request.GetEntity();
    if (!entity || !entity->GetInputStream())
        return;
    present_ = true;
    const NPT_InputStreamReference& stream = entity->GetInputStream();
    // The server holds a body in memory: read it in place.
    if (auto* memory = dynamic_cast<NPT_MemoryStream*>(stream.get())) {
        // A view into the stream's own memory, which leaves its read position alone but ties this
        // object to the life of the request.
        bytes_ = memory->GetBytes();
        // The declared length can only shorten the view: of 12 bytes held, a length of 10 keeps 10
        // and a length of 20 keeps 12.
        if (entity->ContentLengthIsKnown() && entity->GetContentLength() < bytes_.size())
            bytes_ = bytes_.substr(0, static_cast<size_t>(entity->GetContentLength()));
        return;
    }
    NPT_DataBuffer buffer;
    // An earlier reader may have moved the stream, so it is rewound before loading, and again
    // afterwards for the next reader. A failure counts as no body.
    if (stream->Seek(0) != NPT_SUCCESS || entity->Load(buffer) != NPT_SUCCESS) {
        present_ = false;
        return;
    }
    (void)stream->Seek(0);
    loaded_.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
    // The view points into this object's own string, so a copied object would refer to the other
    // one's bytes; hence the deleted copy operations.
    bytes_ = loaded_;
}

XStr GetFormBodyText(const NPT_HttpRequest& request)
{
    NPT_HttpEntity* entity = request.GetEntity();
    if (!entity || entity->GetContentType() != kUrlEncodedType)
        return XStr();
    RequestBody body(request);
    if (!body.IsPresent())
        return XStr();
    std::string_view bytes = body.Bytes();
    // Without a NUL, find gives npos and substr keeps everything.
    bytes = bytes.substr(0, bytes.find('\0'));
    XStr text;
    text.SetFromUtf8(bytes);
    return text;
}

void ParseFormFields(FormFieldList& fields, const XStr& text)
{
    const std::u16string_view all = text.View();
    if (all.empty())
        return;
    size_t added = 0;
    size_t start = 0;
    for (;;) {
        // Taking the smaller of npos and the size lets the last piece, which has no "&" after it,
        // run through the same code.
        const size_t end = std::min(all.find(u'&', start), all.size());
        const std::u16string_view piece = all.substr(start, end - start);
        const size_t equals = piece.find(u'=');
        // "a=1&b&c=2=3&d=" gives a as "1" and d as empty; b has no "=" and c=2=3 has two, so both
        // are dropped.
        if (equals != std::u16string_view::npos && piece.find(u'=', equals + 1) == std::u16string_view::npos) {
            // Counts the fields added by this call, not those the list already held.
            if (added == kMaxFormFields)
                return;
            XStr& value = fields.Add(XStr(piece.substr(0, equals)));
            value = UrlDecode(XStr(piece.substr(equals + 1)));
            ++added;
        }
        if (end == all.size())
            return;
        start = end + 1;
    }
}

void ReadFormFields(FormFieldList& fields, const NPT_HttpRequest& request)
{
    ParseFormFields(fields, GetFormBodyText(request));
}

FormFieldList MakeFormFieldList(const NPT_HttpRequest& request)
{
    FormFieldList fields;
    ReadFormFields(fields, request);
    return fields;
}

void ForEachMultipartPart(std::string_view body, const XStr& boundary,
                          const std::function<bool(const MultipartPart&)>& visit)
{
    const std::string delimiter = "--" + boundary.ToUtf8();
    // The line break before a delimiter belongs to the delimiter, so it is not part of the data.
    // The first delimiter is searched for without one because it may open the body.
    const std::string next = std::string(kCrLf) + delimiter;
    size_t at = body.find(delimiter);
    size_t parts = 0;
    while (at != std::string_view::npos && parts < kMaxFormFields) {
        const size_t after = at + delimiter.size();
        if (body.substr(after, 2) != kCrLf)
            return; // the closing "--", or anything else
        const size_t start = after + 2;
        const size_t end = body.find(next, start);
        if (end == std::string_view::npos)
            return; // a part without its delimiter is not used
        // Nameless parts count towards the limit too, though visit does not see them.
        ++parts;
        const std::string_view content = body.substr(start, end - start);
        MultipartPart part;
        size_t lineStart = 0;
        for (;;) {
            const size_t lineEnd = content.find(kCrLf, lineStart);
            if (lineEnd == std::string_view::npos) {
                ReadHeaderLine(content.substr(lineStart), part); // no empty line: no data
                break;
            }
            // An empty line ends the headers. The data after it is taken whole, further line
            // breaks included.
            if (lineEnd == lineStart) {
                part.data = content.substr(lineEnd + 2);
                break;
            }
            ReadHeaderLine(content.substr(lineStart, lineEnd - lineStart), part);
            lineStart = lineEnd + 2;
        }
        if (!part.name.IsEmpty() && !visit(part))
            return;
        // Skips the line break so that at stands on the next "--", as it did for the first part.
        at = end + 2;
    }
}

bool GetMultipartBoundary(std::string_view contentType, XStr& boundary)
{
    constexpr std::string_view kPrefix = "multipart/form-data;";
    if (contentType.substr(0, kPrefix.size()) != kPrefix)
        return false;
    const size_t at = contentType.find("boundary=", kPrefix.size());
    if (at == std::string_view::npos)
        return false;
    // 9 is the length of "boundary=".
    boundary.SetFromUtf8(contentType.substr(at + 9));
    return true;
}

void ParseMultipartBody(XTagList& items, const NPT_HttpRequest& request, const XStr& boundary)
{
    // Must outlive the loop, since part.data points into it. Without a body the view is empty, no
    // delimiter is found and nothing is added.
    RequestBody body(request);
    ForEachMultipartPart(body.Bytes(), boundary, [&](const MultipartPart& part) {
        XTagItem* item = items.AddNew();
        item->name = part.name;
        // Only the file name goes into the value; the content of an ordinary text field is found
        // in data, with the value empty.
        item->value = part.fileName;
        // When the bytes cannot be stored the item stays, with empty data.
        if (!part.data.empty() && !item->data.Assign(part.data.data(), part.data.size()))
            item->data = XBuffer();
        return true;
    });
}

void ReadFormItems(XTagList& items, const NPT_HttpRequest& request)
{
    NPT_HttpEntity* entity = request.GetEntity();
    if (!entity)
        return;
    const NPT_String& type = entity->GetContentType();
    if (type == kUrlEncodedType) {
        const FormFieldList fields = MakeFormFieldList(request);
        for (int64_t i = 0; i < fields.GetCount(); ++i)
            items.Add(fields.NameAt(i), fields.ValueAt(i));
        return;
    }
    XStr boundary;
    if (GetMultipartBoundary(type, boundary))
        ParseMultipartBody(items, request, boundary);
}

// Scans the line once from left to right. 'Content-Disposition: form-data; name="a;b"; filename=c'
// returns "form-data" and adds name as "a;b" and filename as "c".
XStr ParseHeaderParameters(const XStr& line, FormFieldList& parameters)
{
    const std::u16string_view text = line.View();
    size_t at = text.find(u':');
    if (at == std::u16string_view::npos)
        return XStr();
    ++at;
    while (at < text.size() && text[at] == u' ')
        ++at;
    const size_t semicolon = text.find(u';', at);
    if (semicolon == std::u16string_view::npos)
        return XStr();
    const XStr main(text.substr(at, semicolon - at));
    at = semicolon + 1;
    size_t added = 0;
    while (at < text.size() && added < kMaxFormFields) {
        while (at < text.size() && text[at] == u' ')
            ++at;
        const size_t equals = text.find(u'=', at);
        if (equals == std::u16string_view::npos)
            break;
        const std::u16string_view name = text.substr(at, equals - at);
        std::u16string value;
        bool quoted = false;
        size_t i = equals + 1;
        for (; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'"') {
                // A quote only switches the state, so a ";" inside quotes is kept as text. A quote
                // left open takes in the rest of the line.
                quoted = !quoted;
                continue;
            }
            if (c == u';' && !quoted)
                break;
            value.push_back(c);
        }
        if (!name.empty()) {
            parameters.Add(XStr(name)) = UrlDecode(XStr(std::u16string_view(value)));
            ++added;
        }
        // Steps past the ";", or beyond the end of the text, which ends the loop.
        at = i + 1;
    }
    return main;
}

// ParseFormFields does not decode names, so a "+" sent as "%2B" would stay that way, while letters
// arrive unchanged: "M4A+ALAC" travels as "M4APlUsALAC". The text must not hold "PlUs" itself, as
// UnescapePlus would make it a "+".
XStr EscapePlus(const XStr& text)
{
    XStr out(text.View());
    out.Replace(u"+", u"PlUs");
    return out;
}

XStr UnescapePlus(const XStr& text)
{
    XStr out(text.View());
    out.Replace(u"PlUs", u"+");
    return out;
}

bool IsInvertedSettingName(const XStr& key)
{
    // A key that is just "INV" counts as well. The second setting has to be named because its key
    // is inverted without relying on the suffix.
    return (key.GetLength() >= 3 && key.EndsWith(u"INV")) || key.Equals(SettingKey(Setting::TundoNoUpStreamArt));
}
