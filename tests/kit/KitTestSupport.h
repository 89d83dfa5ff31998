#pragma once

// Test support of the kit's tests: a raw HTTP client over a real socket, a
// reader of responses, input split at random places, and the network
// namespace of tests that run the engine.

#include "kit/NptErrorSink.h"
#include "kit/PltEventClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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
    // sourceAddress (optional) is the local address the connection comes from;
    // receiveBuffer (bytes, 0: the system's) sizes the socket's receive
    // buffer before it connects, as a client that takes little at a time.
    explicit RawClient(uint16_t port, const char* address = "127.0.0.1", const char* sourceAddress = nullptr,
                       int receiveBuffer = 0);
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
    RawResponse Read(int timeoutMs = 30000, bool headOnly = false);
    // Takes the bytes that have arrived, waiting up to timeoutMs for the
    // first, and keeps them for Read (a player that takes the start of a
    // stream and then pauses). False when nothing came.
    bool ReadSome(int timeoutMs);
    // True when the server closes the connection within the time (bytes that
    // arrive first are dropped).
    bool WaitClosed(int timeoutMs = 30000);
    // Reads whatever arrives until the server closes or the time runs out.
    std::string ReadAll(int timeoutMs = 30000);
    void Close();
    // Ends the sending side (the server sees the end of the stream) while
    // answers can still be read.
    void ShutdownWrite();
    // Resets the connection (the server sees an error, not an orderly end).
    void Reset();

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

// Takes the kit's error lines while it lives; the sink it replaced gets them
// again after. (Lines no test takes go to standard error, where the output of
// a failing test shows them.)
class ErrorLines {
public:
    ErrorLines();
    ~ErrorLines();
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    // The lines taken so far, in order.
    std::vector<std::string> Taken() const;
    // Waits until at least count lines were taken (a bound against hanging
    // only); false when they did not come.
    bool WaitFor(size_t count) const;

private:
    struct State {
        mutable std::mutex lock;
        mutable std::condition_variable changed;
        std::vector<std::string> lines;
    };
    // Shared with the sink, which a report under way may still hold.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    NPT_ErrorSink previous_;
};

// An eventing clock that moves only when the test moves it.
class ManualEventClock : public PLT_EventClock {
public:
    TimePoint Now() const override;
    void SetOnJump(std::function<void()> wake) override;
    void Advance(std::chrono::milliseconds by);

private:
    mutable std::mutex lock_;
    TimePoint now_ = std::chrono::steady_clock::now();
    std::function<void()> wake_;
};

// An event callback that takes every connection and never answers: a
// subscriber gone dead in the worst way. It listens on address (port 0,
// read back) and keeps what it accepted open until the other side closes.
class HangingCallback {
public:
    explicit HangingCallback(const char* address);
    ~HangingCallback();
    HangingCallback(const HangingCallback&) = delete;
    HangingCallback& operator=(const HangingCallback&) = delete;

    std::string Url(const std::string& path = "/cb") const;
    // Connections taken so far, and those of them the other side has not
    // closed.
    size_t Accepted() const { return accepted_; }
    size_t Open() const { return open_; }

private:
    void Run();

    std::string address_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::atomic<size_t> accepted_ {0};
    std::atomic<size_t> open_ {0};
    std::thread thread_;
};

// A test that runs the engine: its process moves into a private network
// namespace of its own, whose loopback is up and carries multicast (the
// engine listens for searches and announces on every such interface).
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Adds the veth pair "vk0" (192.0.2.1/24, up, in this namespace) and
    // "vk1" (its other end, up, without an address). False on failure.
    static bool AddVethPair();
};

} // namespace kittest
