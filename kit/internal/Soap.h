#pragma once

// SOAP control messages: reading an action request and writing its answer
// or fault.

#include "kit/NptStreams.h"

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

// The answer of an action with its output arguments (name, value), written
// into a text allocated once at its final size.
std::string FormatSoapResponse(const std::string& serviceType, const std::string& actionName,
                               const std::vector<std::pair<std::string_view, std::string_view>>& outputs);

// Answers of more bytes than this are sent as a SoapResponseStream (a Browse
// page of 200 items); shorter ones go out from memory with their head.
constexpr size_t kStreamedSoapResponseBytes = 256 * 1024;

// The same answer as FormatSoapResponse, escaped as it is read: the answer
// to a Browse of hundreds of kilobytes is sent without an escaped copy of
// the whole Result being made beside the Result itself. The stream owns the
// values; its size is known from the start.
class SoapResponseStream final : public NPT_InputStream {
public:
    SoapResponseStream(const std::string& serviceType, const std::string& actionName,
                       std::vector<std::pair<std::string, std::string>> outputs);

    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead = nullptr) override;
    NPT_Result Seek(NPT_Position offset) override;
    NPT_Result Tell(NPT_Position& offset) override;
    NPT_Result GetSize(NPT_LargeSize& size) override;
    NPT_Result GetAvailable(NPT_LargeSize& available) override;
    bool IsHeldInMemory() const override { return true; }

private:
    struct Piece {
        std::string text;
        bool escaped = false; // a value, escaped as it is read
    };
    // Writes up to room bytes from the current place on into out.
    size_t Produce(char* out, size_t room);

    std::vector<Piece> pieces_;
    size_t size_ = 0;     // the bytes of the whole answer
    size_t position_ = 0; // bytes read so far
    size_t piece_ = 0;    // the piece being read
    size_t offset_ = 0;   // in that piece's text
    // An entity cut by the end of a read: the bytes of it still to come.
    char held_[8] = {};
    size_t heldLength_ = 0;
    size_t heldAt_ = 0;
};
std::string FormatSoapFault(unsigned int code, const std::string& description);

} // namespace kit::internal
