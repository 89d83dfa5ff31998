#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/FormFieldList.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class NPT_HttpRequest;
class XTagList;

// The input of the site's pages: the fields of a POST body, urlencoded (every
// form and the site script) or multipart (uploads). Readers are lenient:
// malformed pieces are dropped and a body they cannot read gives no fields.
// Pages never read the query string of a URL.

// A body holds at most this many fields or parts; the rest are dropped (a
// form of the site never has more than a few hundred).
inline constexpr size_t kMaxFormFields = 10000;

inline constexpr const char* kUrlEncodedType = "application/x-www-form-urlencoded";

// The bytes of a request's body, as the server received them; empty without
// a body. The body stays readable by the next reader.
class RequestBody {
public:
    explicit RequestBody(const NPT_HttpRequest& request);
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    bool IsPresent() const { return present_; }
    std::string_view Bytes() const { return bytes_; }

private:
    bool present_ = false;
    std::string loaded_;
    std::string_view bytes_;
};

// The body as text (UTF-8, up to its first NUL) when its Content-Type is
// exactly "application/x-www-form-urlencoded"; otherwise empty.
XStr GetFormBodyText(const NPT_HttpRequest& request);
// Appends the fields of an urlencoded text: pieces between "&" that hold
// exactly one "=" give a field whose name is taken as it is and whose value is
// URL-decoded ("+" as a space). Other pieces are dropped.
void ParseFormFields(FormFieldList& fields, const XStr& text);
void ReadFormFields(FormFieldList& fields, const NPT_HttpRequest& request);
FormFieldList MakeFormFieldList(const NPT_HttpRequest& request);

// One part of a multipart body that has a name.
struct MultipartPart {
    XStr name;
    XStr fileName;          // empty when the part has none
    std::string_view data;  // the bytes after the part's empty line
};

// Calls visit for every named part of a multipart body (delimiter "--" and
// the boundary), in order, until visit returns false.
void ForEachMultipartPart(std::string_view body, const XStr& boundary,
                          const std::function<bool(const MultipartPart&)>& visit);
// The boundary of a "multipart/form-data;" content type: everything after
// its first "boundary=", as written. False for any other type.
bool GetMultipartBoundary(std::string_view contentType, XStr& boundary);
// Appends one item per named part: name, file name as the value, the bytes
// as binary data.
void ParseMultipartBody(XTagList& items, const NPT_HttpRequest& request, const XStr& boundary);
// Appends one item per field of an urlencoded or multipart body; nothing for
// another type or without a body.
void ReadFormItems(XTagList& items, const NPT_HttpRequest& request);

// The main value of a header line "Name: value; a=1; b="x;y"" (the text
// between the colon and the first ";"; empty without either), and its
// parameters appended to parameters with URL-decoded values (double quotes
// group and are dropped).
XStr ParseHeaderParameters(const XStr& line, FormFieldList& parameters);

// Every "+" as "PlUs" (so a file extension such as "M4A+ALAC" can travel in a
// field name), and back (exact case).
XStr EscapePlus(const XStr& text);
XStr UnescapePlus(const XStr& text);
// A setting that stores the opposite of what its checkbox shows: a key ending
// in "INV" (case-sensitive), or TundoNoUpStreamArt.
bool IsInvertedSettingName(const XStr& key);
