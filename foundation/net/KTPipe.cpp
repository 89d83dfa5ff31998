#include "foundation/net/KTPipe.h"

#include "foundation/core/KTException.h"
#include "platform/LocalSocket.h"
#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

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

winPipeServer::winPipeServer(const std::string& path, handler h)
    : thread("ControlPipe", ownAborter | abortOnDestroy), path_(path), handler_(std::move(h))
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

void winPipeServer::serve()
{
    aborter* abort = currentAborter();
    const uid_t self = ::geteuid();
    for (;;) {
        platform::UniqueFd client;
        switch (platform::AcceptLocalClient(listen_.Get(), abort ? abort->fd() : -1, -1, client)) {
        case platform::WaitResult::Ready:
            break;
        case platform::WaitResult::Aborted:
            throw user_abort();
        case platform::WaitResult::TimedOut:
        case platform::WaitResult::Failed:
            throw std::runtime_error("could not connect pipe");
        }
        // Only processes of this user may command the supervisor: the
        // commands restart children and delete databases.
        uid_t peer = 0;
        if (!platform::GetPeerUid(client.Get(), peer) || peer != self)
            continue;
        streamInOverlapped in(client.Get(), kClientReadLimitSeconds);
        streamOutOverlapped out(client.Get(), kClientReadLimitSeconds);
        try {
            handler_(in, out);
        } catch (const user_abort&) {
            throw;
        } catch (const std::exception&) {
            // One misbehaving client must not leave the channel without a
            // server; the next client is served.
        }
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
