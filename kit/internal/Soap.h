#pragma once

// SOAP control messages: reading an action request and writing its answer
// or fault.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::internal {

struct SoapRequest {
    std::string serviceType; // the namespace of the action element
    std::string actionName;  // its local name
    std::vector<std::pair<std::string, std::string>> arguments; // in the order sent, values decoded
};

// Bounds on what one request may hold. Real control points send a handful of
// arguments (ContentDirectory's Search takes six) and declare a few namespace
// prefixes (the envelope's, the service's, sometimes a data-type one per
// argument), while a body of the HTTP server's 1 MiB could carry a quarter of
// a million of either. A request beyond these is refused as invalid arguments.
constexpr size_t kMaxSoapArguments = 256;
// Declarations in force at once on the envelope, its Body, the action and an
// argument (those inside an argument's value name nothing the request uses
// and are not kept).
constexpr size_t kMaxSoapNamespaces = 256;

// What reading a request body found.
enum class SoapRead {
    Request,      // an envelope with an action, read whole
    NoAction,     // no action to be found: not XML, not an envelope, no Body or nothing in it, or a
                  // document that declares a document type
    BadArguments, // the action's name and service type are in the request, but what follows its
                  // start tag is not well-formed, or the request holds more arguments or
                  // namespace declarations than the bounds above (no argument is given then)
};

// Reads an envelope: Envelope, then Body, then its first element (the action)
// with one element per argument, whose value is all the character data
// inside it. Any well-formed XML is read, whatever quotes, prefixes, comments,
// processing instructions or blanks it uses; a body declared ISO-8859-1 is
// read as such, any other as UTF-8. A document type is never read (entities
// are never defined, so none expands or pulls in outside text): only the five
// predefined entities and character references are decoded.
SoapRead ParseSoapRequest(std::string_view body, SoapRequest& out);

std::string FormatSoapResponse(const std::string& serviceType, const std::string& actionName,
                               const std::vector<std::pair<std::string, std::string>>& outputs);
std::string FormatSoapFault(unsigned int code, const std::string& description);

} // namespace kit::internal
