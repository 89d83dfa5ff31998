// Feeds arbitrary bodies to the SOAP envelope reader of the control URLs.
#include "kit/internal/Soap.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kit::internal::SoapRequest request;
    (void)kit::internal::ParseSoapRequest(std::string_view(reinterpret_cast<const char*>(data), size), request);
    return 0;
}
