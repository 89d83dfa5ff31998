#pragma once

// Test support of the device tests: SOAP calls and description requests over
// real sockets, and the answers read back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kittest {
class RawClient;
}

namespace devicetest {

// What a SOAP call answered: the HTTP status, the output arguments (names as
// sent) with their XML escapes undone, or the fault's UPnP error.
struct SoapAnswer {
    int status = 0;
    std::map<std::string, std::string> out;
    int errorCode = 0;
    std::string errorDescription;
    std::string body;

    std::string Out(const std::string& name) const
    {
        auto i = out.find(name);
        return i == out.end() ? "(absent)" : i->second;
    }
};

using Arguments = std::vector<std::pair<std::string, std::string>>;

// Posts one action to a control URL of the server on 127.0.0.1:port, with
// the extra request headers given ("Name: value").
SoapAnswer CallAction(uint16_t port, const std::string& controlUrl, const std::string& serviceType,
                      const std::string& action, const Arguments& arguments,
                      const std::vector<std::string>& headers = {});
// The request CallAction sends, for a connection of the test's own.
std::string SoapRequest(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                        const Arguments& arguments, const std::vector<std::string>& headers = {});
// Reads the answer to an action from the connection (as CallAction does).
SoapAnswer ReadSoapAnswer(kittest::RawClient& client, const std::string& action);

// The text of the first element of that name in xml (escapes undone), or
// "(absent)".
std::string ElementText(const std::string& xml, const std::string& name);
// Whether xml holds an element of that name.
bool HasElement(const std::string& xml, const std::string& name);
// XML character references and the five named entities undone.
std::string XmlUnescape(const std::string& text);
// Text escaped for an XML element.
std::string XmlEscape(const std::string& text);

// The number of tracks in a media database; -1 while it cannot be read.
int CountTracks(const std::filesystem::path& database);
// Waits up to limit until the media database has held count tracks and the
// server child takes connections on 127.0.0.1:port (its start may end after
// a small scan); false when either never came.
bool WaitForTracksAndServer(const std::filesystem::path& database, int count, uint16_t port,
                            std::chrono::seconds limit);

// Arguments of a Browse.
Arguments BrowseArguments(const std::string& objectId, const std::string& flag, const std::string& start = "0",
                          const std::string& count = "0", const std::string& sort = "",
                          const std::string& filter = "*");
// Arguments of a Search.
Arguments SearchArguments(const std::string& containerId, const std::string& criteria, const std::string& start = "0",
                          const std::string& count = "0", const std::string& sort = "",
                          const std::string& filter = "*");

} // namespace devicetest
