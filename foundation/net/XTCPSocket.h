#pragma once

#include "foundation/core/XStr.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace KT {
class waitable;
}

// The socket layer's own error codes. They keep the numbers the rest of the
// system knows them by; any other failure leaves the errno value of the call
// that failed.
enum XSocketError : int {
    kSocketInvalid = 10022,      // a TLS fault
    kSocketWouldBlock = 10035,   // retried inside SendAll, never left for a caller
    kSocketAborted = 10053,      // the abort event or the throttle ended the wait
    kSocketReset = 10054,        // the connection broke
    kSocketTimedOut = 10060,     // a wait ran out of time
    kSocketRefused = 10061,      // nobody listens at the address
    kSocketHostNotFound = 11001, // the host name has no IPv4 address
};

namespace KT {
// The calling thread's last socket error code (XSocketError or errno).
int lastSocketError();
void setLastSocketError(int code);
// Throws KT::network_error with the text "network error (<code>)".
[[noreturn]] void throwNetworkError(int code);
} // namespace KT

// The hook that every send and receive of every socket passes through. The
// base class counts nothing and never refuses; one instance is the throttle
// of every socket.
class XNetThrottle {
public:
    virtual ~XNetThrottle() = default;
    // After every send that placed bytes, with their count.
    virtual void OnSent(int64_t bytes);
    // After every receive that returned at least one byte.
    virtual void OnReceived(int64_t bytes);
    // Before every send chunk and every receive: sleeps the given milliseconds
    // when not 0; false ends the operation with kSocketAborted.
    virtual bool Gate(uint32_t milliseconds);

    static XNetThrottle& Default();
};

// A TCP client socket that behaves like a blocking socket for its caller but
// runs non-blocking underneath: every wait is bounded by the socket's timeout
// and ends early when the abort event, or the calling thread's KT aborter, is
// signalled. Failures return false (or -1 from a receive) and leave the code
// in KT::lastSocketError(). IPv4 only.
class XTCPSocketStd {
public:
    static constexpr uint32_t kWaitForever = std::numeric_limits<uint32_t>::max();
    static constexpr int32_t kDefaultTimeoutMs = 20000;
    static constexpr int32_t kMinSendChunk = 8192;

    XTCPSocketStd();
    virtual ~XTCPSocketStd();
    XTCPSocketStd(const XTCPSocketStd&) = delete;
    XTCPSocketStd& operator=(const XTCPSocketStd&) = delete;

    virtual void ShutdownSend();
    virtual void ShutdownReceive();
    // Closes the socket when one is open.
    virtual void Close();
    // Places up to length bytes: the count (at least 1), 0 when the peer closed
    // the connection, -1 on failure. abortEvent may be null.
    virtual int32_t Receive(void* buffer, int32_t length, const KT::waitable* abortEvent);
    virtual bool Send(const void* data, int32_t length);
    // Switches the connected socket to its working mode (non-blocking, send chunk).
    virtual bool StartSession(bool server);

    // Resolves host (UTF-8) to an IPv4 address, connects, then StartSession.
    // Resolution and connect are bounded by the socket's timeout and cut short
    // by the calling thread's aborter.
    [[nodiscard]] bool ConnectTo(const char* host, int32_t port);
    // Waits until the socket is readable or writable (either out pointer may be
    // null: that condition is not waited for). timeoutMs kWaitForever means no
    // limit; a socket timeout above 0 caps every wait.
    [[nodiscard]] bool WaitReady(bool* readable, bool* writable, const KT::waitable* abortEvent,
                                 uint32_t timeoutMs);
    [[nodiscard]] bool SendAll(const void* data, int64_t length);
    int32_t ReceiveSome(void* buffer, int32_t length, const KT::waitable* abortEvent);

    // The most bytes one send() is given: the socket's send buffer size, at
    // least kMinSendChunk.
    static int32_t SendChunkFor(int sendBufferBytes)
    {
        return sendBufferBytes > kMinSendChunk ? sendBufferBytes : kMinSendChunk;
    }

    int32_t GetTimeout() const { return timeout; }
    // Milliseconds; 0 or less means no bound. Set before connecting.
    void SetTimeout(int32_t milliseconds) { timeout = milliseconds; }
    // One point in time that no wait of the socket passes from now on (name
    // resolution, connect, TLS, sends and receives all count against it),
    // besides the timeout of each wait; a wait that reaches it fails with
    // kSocketTimedOut. kNoDeadline (the default) sets none.
    static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();
    void SetDeadline(std::chrono::steady_clock::time_point until) { deadline = until; }
    std::chrono::steady_clock::time_point GetDeadline() const { return deadline; }
    const XStr& GetHostName() const { return hostName; }
    int32_t GetPort() const { return port; }
    int32_t GetSendChunk() const { return sendChunk; }
    bool IsOpen() const { return socket.IsValid(); }
    // While set, SendAll fails with kSocketAborted as soon as the peer sends.
    void SetWatchIncoming(bool on) { watchIncoming = on; }
    // While set, ConnectTo refuses (EACCES) a host that resolves to this
    // machine or to an address no outside server has: loopback, unspecified,
    // link-local, multicast, reserved and broadcast addresses. For addresses
    // that outside text picked.
    void SetPublicAddressesOnly(bool on) { publicAddressesOnly = on; }
    void SetThrottle(XNetThrottle& value) { throttle = &value; }

protected:
    int Fd() const { return socket.Get(); }

private:
    // The milliseconds a wait may take under the timeout and the deadline:
    // at most limit (kWaitForever: no limit of its own).
    uint32_t WaitLimitMs(uint32_t limit) const;

    int32_t sendChunk = kMinSendChunk;
    int32_t timeout = kDefaultTimeoutMs;
    std::chrono::steady_clock::time_point deadline = kNoDeadline;
    XStr hostName;
    int32_t port = 0;
    platform::UniqueFd socket;
    XNetThrottle* throttle;
    bool watchIncoming = false;
    bool publicAddressesOnly = false;
};
