#pragma once

#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "platform/UniqueFd.h"

#include <functional>
#include <stdexcept>
#include <string>

// The control channel's transport: a local stream socket in the per-user
// runtime folder. One server end serves its clients one at a time on a thread
// of its own; every blocking step watches the thread's aborter.
namespace KT {

// "TundoUPnPControlServer" in the runtime folder. Throws the KT exception of
// the system's error when the runtime folder cannot be used.
std::string controlPipePath();

// What winPipeServer throws when it cannot create the server end: the text
// is "pipe creation failure"; code() gives the reason, EADDRINUSE when a live
// server already holds the path.
class pipe_creation_failure : public std::runtime_error {
public:
    explicit pipe_creation_failure(int code) : std::runtime_error("pipe creation failure"), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class winPipeServer : public thread {
public:
    using handler = std::function<void(streamIn&, streamOut&)>;

    // How long one read of a client may wait: a client that stays silent is
    // dropped instead of blocking the channel for everyone else.
    static constexpr double kClientReadLimitSeconds = 2.0;

    // Creates the server end at path and starts serving with h. Throws
    // pipe_creation_failure (a std::runtime_error, "pipe creation failure")
    // when the socket cannot be made or another live server already holds
    // the path.
    winPipeServer(const std::string& path, handler h);
    // Stops: signals the serve thread's aborter, joins it, closes the socket
    // and removes its file.
    ~winPipeServer() override;

private:
    void serve();

    std::string path_;
    platform::UniqueFd listen_;
    handler handler_;
};

// The client end: a connected stream to a server end, with a time limit in
// seconds for each wait (0 or less: none).
class winPipeClient : public streamIn, public streamOut {
public:
    explicit winPipeClient(double timeLimitSeconds = 0) : timeLimit_(timeLimitSeconds) {}

    // Connects to the server at path. False when no server listens there.
    [[nodiscard]] bool open(const std::string& path);
    bool isOpen() const { return fd_.IsValid(); }
    void close() { fd_.Reset(); }

    std::size_t read(void* buffer, std::size_t count) override;
    void write(const void* buffer, std::size_t count) override;

private:
    double timeLimit_;
    platform::UniqueFd fd_;
};

} // namespace KT
