#pragma once

// Test support: a client of a local stream socket that the test drives byte
// by byte, to play silent, trickling or crowding clients of a server.

#include <chrono>
#include <string>

namespace testsupport {

class RawLocalClient {
public:
    // Connects to the socket at path. A full backlog refuses for a moment
    // (longer on a loaded machine): the connect is tried again for up to 30 s.
    explicit RawLocalClient(const std::string& path);
    ~RawLocalClient();
    RawLocalClient(const RawLocalClient&) = delete;
    RawLocalClient& operator=(const RawLocalClient&) = delete;

    bool Connected() const { return connected_; }
    // Sends all bytes at once; false when the connection is gone.
    bool Send(const std::string& bytes) const;
    // True when the server closed the connection (end of data or reset)
    // within limit.
    bool ClosedByServerWithin(std::chrono::milliseconds limit) const;
    // True when the server closed the connection within limit, reading
    // nothing of what the server sent before (a client that leaves its
    // answers unread).
    bool HungUpByServerWithin(std::chrono::milliseconds limit) const;

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace testsupport
