#pragma once

// Test support of the kit's tests: a raw HTTP client over a real socket, a
// reader of responses, input split at random places, and private network
// namespaces for tests that run the engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kittest {

struct RawResponse {
    bool complete = false; // a whole response was read
    std::string protocol;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string Header(const std::string& lowerName) const
    {
        auto i = headers.find(lowerName);
        return i == headers.end() ? std::string() : i->second;
    }
    bool Has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// A blocking TCP client of 127.0.0.1 (or another address) with bounded waits.
class RawClient {
public:
    // sourceAddress (optional) is the local address the connection comes from.
    explicit RawClient(uint16_t port, const char* address = "127.0.0.1", const char* sourceAddress = nullptr);
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    bool Send(const std::string& bytes);
    // Sends bytes in pieces cut at random places (seed printed by the caller),
    // with a short pause between pieces so that they arrive apart.
    bool SendSplit(const std::string& bytes, uint32_t seed);
    // Reads one response (a HEAD response has no body when headOnly is set).
    RawResponse Read(int timeoutMs = 5000, bool headOnly = false);
    // True when the server closes the connection within the time (bytes that
    // arrive first are dropped).
    bool WaitClosed(int timeoutMs = 3000);
    // Reads whatever arrives until the server closes or the time runs out.
    std::string ReadAll(int timeoutMs = 3000);
    void Close();

private:
    bool Fill(int timeoutMs);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// A request head and body as raw bytes.
std::string MakeRequest(const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers = {}, const std::string& body = {},
                        const std::string& protocol = "HTTP/1.1");

// Runs body on a new thread inside a new network namespace that has loopback
// up with multicast and, with withVeth, a veth pair whose end "vk0" has the
// address 192.0.2.1/24. Threads and processes the body starts live in that
// namespace too. False (with the reason in why) when it cannot be made.
bool RunInNetworkNamespace(const std::function<void()>& body, bool withVeth, std::string& why);

// Waits until predicate holds, checking every 10 ms, for at most timeout.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

} // namespace kittest
