/*
 * Turns a host and service into address records with getaddrinfo, retrying only temporary
 * failures. A timeout of 0 allows one attempt, a negative one retries without limit, and a
 * positive one bounds the retries. An abort is noticed between attempts, not during a lookup, and
 * records stays untouched unless a lookup succeeds.
 */
#include "foundation/net/KTTcpResolver.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <span>

namespace KT {

namespace {

struct AddrInfoOwner {
    addrinfo* list = nullptr;
    ~AddrInfoOwner()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// The abortable pause between attempts: throws KT::user_abort when the
// thread's aborter is signalled meanwhile.
void Pause(double seconds)
{
    waitAny(std::span<waitable* const>(), seconds);
}

} // namespace

void tcpResolver::resolve(const char* host, const char* service)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol avoids repeated entries for one address.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    std::optional<std::chrono::steady_clock::time_point> firstTemporaryFailure;
    AddrInfoOwner result;
    for (;;) {
        checkAbort();
        int rc = getaddrinfo(host, service, &hints, &result.list);
        if (rc == 0)
            break;
        // A failed call may leave the pointer unspecified, and the owner's destructor would free
        // it.
        result.list = nullptr;
        if (rc != EAI_AGAIN)
            throw network_error();
        if (timeout == 0)
            throw network_error_timeout();
        if (timeout > 0) {
            auto now = std::chrono::steady_clock::now();
            // Time counts from the first temporary failure, so that lookup's own duration is
            // excluded.
            if (!firstTemporaryFailure)
                firstTemporaryFailure = now;
            else if (std::chrono::duration<double>(now - *firstTemporaryFailure).count() > timeout)
                throw network_error_timeout();
        }
        // Short limits poll every millisecond, since a half-second pause would overshoot a timeout
        // of 0.2.
        Pause(timeout < 0 || timeout > 1 ? 0.5 : 0.001);
    }

    size_t count = 0;
    for (const addrinfo* item = result.list; item; item = item->ai_next)
        ++count;
    if (count == 0)
        throw network_error();
    records.resize(count);
    size_t i = 0;
    for (const addrinfo* item = result.list; item; item = item->ai_next, ++i) {
        record& r = records[i];
        r.flags = item->ai_flags;
        r.family = item->ai_family;
        r.socketType = item->ai_socktype;
        r.protocol = item->ai_protocol;
        const auto* bytes = reinterpret_cast<const uint8_t*>(item->ai_addr);
        // The bytes are copied because the list is freed on return.
        r.address.assign(bytes, bytes + item->ai_addrlen);
    }
}

} // namespace KT
