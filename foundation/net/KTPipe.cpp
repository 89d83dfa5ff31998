#include "foundation/net/KTPipe.h"

#include "foundation/core/KTException.h"
#include "platform/LocalSocket.h"
#include "platform/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KT {

std::string controlPipePath()
{
    int fd = -1;
    std::filesystem::path folder;
    if (!platform::OpenRuntimeFolder(fd, folder))
        throwLastError();
    return (folder / "TundoUPnPControlServer").string();
}

winPipeServer::winPipeServer(const std::string& path, handler h) : winPipeServer(path, std::move(h), limits{}) {}

winPipeServer::winPipeServer(const std::string& path, handler h, limits l)
    : thread("ControlPipe", ownAborter | abortOnDestroy), path_(path), handler_(std::move(h)), limits_(l)
{
    switch (platform::ListenLocalSocket(path_, listen_)) {
    case platform::LocalListenResult::Listening:
        break;
    case platform::LocalListenResult::InUse:
        throw pipe_creation_failure(EADDRINUSE);
    case platform::LocalListenResult::Failed:
        throw pipe_creation_failure(errno);
    }
    start([this] { serve(); });
}

winPipeServer::~winPipeServer()
{
    if (aborter* a = getAborter())
        a->signal();
    join();
    listen_.Reset();
    ::unlink(path_.c_str());
}

namespace {

using clock = std::chrono::steady_clock;

clock::duration secondsOf(double seconds)
{
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

struct winPipeServer::client {
    platform::UniqueFd fd;
    clock::time_point closeAt;
    clock::time_point messageDue;
    // The part of a message received so far.
    unsigned char partial[kMessageBytes] = {};
    std::size_t filled = 0;
};

namespace {

// The answers to a client's messages. A write goes out only when it fits in
// the client's socket at once, so that the serve thread never waits for a
// client: one that leaves its answers unread fills its socket, the write
// fails (KT::network_error_timeout) and the client is marked full, to be
// closed. A client that has gone fails the write as any descriptor does.
class answerOut : public streamOut {
public:
    explicit answerOut(int fd) : fd_(fd) {}

    void write(const void* buffer, std::size_t count) override
    {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        while (count > 0) {
            if (full_)
                throw network_error_timeout();
            const ssize_t put = ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0) {
                bytes += put;
                count -= static_cast<std::size_t>(put);
            } else if (put < 0 && errno == EINTR) {
                continue;
            } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                full_ = true; // a part written now leaves the answers broken too
            } else {
                throwErrno(put < 0 ? errno : EIO);
            }
        }
    }

    bool full() const { return full_; }

private:
    int fd_;
    bool full_ = false;
};

} // namespace

bool winPipeServer::readClient(client& c)
{
    // One turn: at most messagesPerTurn messages, then the other clients.
    unsigned char buffer[kMaxMessagesPerTurn * kMessageBytes];
    const std::size_t room = std::clamp<std::size_t>(limits_.messagesPerTurn, 1, kMaxMessagesPerTurn) * kMessageBytes;
    std::memcpy(buffer, c.partial, c.filled);
    std::size_t have = c.filled;
    bool ended = false;
    while (have < room) {
        const ssize_t got = ::recv(c.fd.Get(), buffer + have, room - have, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            // The client ended (a part of a message is dropped) or broke
            // off: the whole messages it sent before are still carried out.
            ended = true;
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    const std::size_t whole = have - have % kMessageBytes;
    c.filled = have - whole;
    std::memcpy(c.partial, buffer + whole, c.filled);
    if (whole > 0) {
        c.messageDue = clock::now() + secondsOf(limits_.messageSeconds);
        fileInMemRef in(buffer, whole);
        answerOut out(c.fd.Get());
        try {
            handler_(in, out);
        } catch (const user_abort&) {
            throw;
        } catch (const std::exception&) {
            return false; // this client is done; the others are served on
        }
        if (out.full())
            return false;
    }
    return !ended;
}

void winPipeServer::acceptClients(std::vector<std::unique_ptr<client>>& clients)
{
    const uid_t self = ::geteuid();
    // Bounded, so that a flood of connections cannot keep the thread from
    // the clients it has.
    const std::size_t most = 4 * std::max<std::size_t>(limits_.maxClients, 1);
    for (std::size_t taken = 0; taken < most; ++taken) {
        platform::UniqueFd fd;
        if (platform::AcceptLocalClient(listen_.Get(), -1, 0, fd) != platform::WaitResult::Ready)
            return;
        // Only processes of this user may command the supervisor: the
        // commands restart children and delete databases.
        uid_t peer = 0;
        if (!platform::GetPeerUid(fd.Get(), peer) || peer != self)
            continue;
        auto c = std::make_unique<client>();
        c->fd = std::move(fd);
        const clock::time_point now = clock::now();
        c->closeAt = now + secondsOf(limits_.connectionSeconds);
        c->messageDue = now + secondsOf(limits_.messageSeconds);
        // A client usually wrote its message before it was accepted: it is
        // carried out now, before the next client is taken.
        if (!readClient(*c))
            continue;
        clients.push_back(std::move(c));
        // The oldest connection makes room: it has had the longest time.
        if (clients.size() > std::max<std::size_t>(limits_.maxClients, 1))
            clients.erase(clients.begin());
    }
}

void winPipeServer::serve()
{
    aborter* abort = currentAborter();
    std::vector<std::unique_ptr<client>> clients;
    std::vector<pollfd> fds;
    for (;;) {
        // One wait for the aborter, new clients and every connected client,
        // until the nearest time limit of a client.
        fds.clear();
        fds.push_back({abort ? abort->fd() : -1, POLLIN, 0});
        fds.push_back({listen_.Get(), POLLIN, 0});
        clock::time_point next = clock::time_point::max();
        for (const auto& c : clients) {
            fds.push_back({c->fd.Get(), POLLIN, 0});
            next = std::min({next, c->messageDue, c->closeAt});
        }
        int timeoutMs = -1;
        if (next != clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 3600 * 1000));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            throw std::runtime_error("could not connect pipe");
        if (fds[0].revents & POLLIN)
            throw user_abort();

        // Clients with data first, then the time limits: a client whose
        // message has arrived is carried out even when its time ran out
        // while another's command ran.
        const clock::time_point now = clock::now();
        std::vector<std::unique_ptr<client>> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            client& c = *clients[i];
            const bool ready = fds[i + 2].revents != 0;
            const bool late = now >= c.messageDue || now >= c.closeAt;
            if ((ready || late) && !readClient(c))
                continue;
            const clock::time_point after = clock::now();
            if (after >= c.closeAt || (late && after >= c.messageDue))
                continue; // its message did not arrive whole in time, or its time is up
            kept.push_back(std::move(clients[i]));
        }
        clients = std::move(kept);
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP))
            acceptClients(clients);
    }
}

bool winPipeClient::open(const std::string& path)
{
    platform::UniqueFd fd;
    if (!platform::ConnectLocalSocket(path, fd))
        return false;
    fd_ = std::move(fd);
    return true;
}

void winPipeClient::finishWriting()
{
    if (fd_)
        (void)::shutdown(fd_.Get(), SHUT_WR);
}

std::size_t winPipeClient::read(void* buffer, std::size_t count)
{
    if (!fd_)
        throw file_access_error();
    return readOverlapped(fd_.Get(), buffer, count, transferLimitMs(timeLimit_));
}

void winPipeClient::write(const void* buffer, std::size_t count)
{
    if (!fd_)
        throw file_access_error();
    writeOverlapped(fd_.Get(), buffer, count, transferLimitMs(timeLimit_));
}

} // namespace KT
