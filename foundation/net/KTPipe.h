#pragma once

#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The control channel's transport: a local stream socket in the per-user
// runtime folder. One server end serves its clients on a thread of its own;
// every blocking step watches the thread's aborter.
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

// The server end. Clients send fixed-size messages of kMessageBytes; all
// connected clients are read at once on the serve thread, and the handler is
// called on that thread with each client's complete messages as they arrive,
// at most messagesPerTurn of one client at a time before the other clients
// get their turn, so a slow, silent or flooding client never holds back
// another's command. What the handler writes back goes out only when it fits
// at once: the write never waits, and a client whose socket is full (it
// leaves its answers unread) is closed once the handler returns. Each message
// must arrive whole within its own time limit, a connection lives for a
// bounded time, and the number of clients served at once is capped (the
// oldest connection makes room for a new one). A trailing part of a message
// shorter than kMessageBytes is dropped.
class winPipeServer : public thread {
public:
    using handler = std::function<void(streamIn&, streamOut&)>;

    static constexpr std::size_t kMessageBytes = 8;

    struct limits {
        // One whole message must arrive within this time, counted from the
        // connection's acceptance or from the end of the message before it.
        double messageSeconds = 2.0;
        // A connection is closed this long after it was accepted.
        double connectionSeconds = 10.0;
        // Connections served at once.
        std::size_t maxClients = 32;
        // Messages of one client handed to the handler in one turn (1 to
        // kMaxMessagesPerTurn): each may run a command that stops a child, so
        // one per turn keeps every other client's wait at one command.
        std::size_t messagesPerTurn = 1;
    };
    static constexpr std::size_t kMaxMessagesPerTurn = 64;

    // Creates the server end at path and starts serving with h. Throws
    // pipe_creation_failure (a std::runtime_error, "pipe creation failure")
    // when the socket cannot be made or another live server already holds
    // the path.
    winPipeServer(const std::string& path, handler h);
    winPipeServer(const std::string& path, handler h, limits l);
    // Stops: signals the serve thread's aborter, joins it, closes the socket
    // and removes its file.
    ~winPipeServer() override;

private:
    struct client;

    void serve();
    // Accepts every client waiting to connect.
    void acceptClients(std::vector<std::unique_ptr<client>>& clients);
    // Reads what the client has sent, up to messagesPerTurn messages, and
    // hands its complete messages to the handler; false when the client is
    // to be closed (it ended, broke off, the handler failed, or an answer
    // did not fit in its socket).
    bool readClient(client& c);

    std::string path_;
    platform::UniqueFd listen_;
    handler handler_;
    limits limits_;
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
    // Tells the server that nothing more will be written, leaving the
    // stream open for reading its answer.
    void finishWriting();

    std::size_t read(void* buffer, std::size_t count) override;
    void write(const void* buffer, std::size_t count) override;

private:
    double timeLimit_;
    platform::UniqueFd fd_;
};

} // namespace KT
