#pragma once

// SOAP control messages: reading an action request and writing its answer
// or fault.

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

// Reads an envelope: Envelope, then Body, then its first element (the action)
// with one element per argument. False for a document that is not such an
// envelope, that is malformed, or that declares a document type.
bool ParseSoapRequest(std::string_view body, SoapRequest& out);

std::string FormatSoapResponse(const std::string& serviceType, const std::string& actionName,
                               const std::vector<std::pair<std::string, std::string>>& outputs);
std::string FormatSoapFault(unsigned int code, const std::string& description);

} // namespace kit::internal
