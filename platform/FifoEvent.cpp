/*
 * Carries a manual-reset event between processes through a FIFO that is set while it holds at
 * least one byte. Create makes the FIFO and remembers its name, while Open joins an existing one
 * and leaves the name empty; that difference decides whether Remove unlinks the file. Moves hand
 * over the name with the descriptor, so one object at a time is responsible for unlinking.
 */
#include "platform/FifoEvent.h"

#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// With O_RDWR the open does not need a peer on Linux, and each handle counts as both reader and
// writer. When the other side closes, this one therefore sees neither end of file nor SIGPIPE.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

std::string FileName(const std::string& name)
{
    return "fifo." + name;
}

bool Refuse(int err)
{
    errno = err;
    return false;
}

// Opens the FIFO of name in the runtime folder and checks that it is one of
// this user's FIFOs, so nothing else can stand in for it.
bool OpenChecked(int folder, const std::string& name, UniqueFd& out)
{
    UniqueFd fd(::openat(folder, FileName(name).c_str(), kOpenFlags));
    // ELOOP means a symbolic link sits at the name; it is reported like any other file that is not
    // this user's FIFO.
    if (!fd)
        return errno == ELOOP ? Refuse(EPERM) : false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
        return Refuse(EPERM);
    out = std::move(fd);
    return true;
}

// The runtime folder, for a name that may name a file in it.
bool FolderFor(const std::string& name, int& folder)
{
    if (!IsValidObjectName(name))
        return Refuse(EINVAL);
    std::filesystem::path where;
    return OpenRuntimeFolder(folder, where);
}

} // namespace

FifoEvent::~FifoEvent()
{
    Remove();
}

// A moved-from string may keep its text, so exchange empties it explicitly; otherwise the source's
// destructor could unlink the FIFO that now belongs here.
FifoEvent::FifoEvent(FifoEvent&& other) noexcept
    : fd_(std::move(other.fd_))
    , name_(std::exchange(other.name_, std::string()))
{
}

FifoEvent& FifoEvent::operator=(FifoEvent&& other) noexcept
{
    // Without this test, assigning an event to itself would unlink its own FIFO.
    if (this != &other) {
        Remove();
        fd_ = std::move(other.fd_);
        name_ = std::exchange(other.name_, std::string());
    }
    return *this;
}

bool FifoEvent::Create(const std::string& name, FifoEvent& out)
{
    int folder = -1;
    if (!FolderFor(name, folder))
        return false;
    // An existing name fails here, before the local object takes the name, so a FIFO made by
    // someone else is not unlinked.
    if (::mkfifoat(folder, FileName(name).c_str(), 0600) != 0)
        return false;
    FifoEvent made;
    made.name_ = name; // from here on the FIFO goes with the object
    if (!OpenChecked(folder, name, made.fd_)) {
        const int err = errno;
        made.Remove();
        return Refuse(err);
    }
    out = std::move(made);
    return true;
}

bool FifoEvent::Open(const std::string& name, FifoEvent& out)
{
    int folder = -1;
    if (!FolderFor(name, folder))
        return false;
    FifoEvent opened;
    if (!OpenChecked(folder, name, opened.fd_))
        return false;
    out = std::move(opened);
    return true;
}

void FifoEvent::Set() const
{
    const char byte = 1;
    while (::write(fd_.Get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

void FifoEvent::Reset() const
{
    char bytes[64];
    while (true) {
        const ssize_t n = ::read(fd_.Get(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        // A short read means the FIFO was emptied: 70 bytes come as 64 and then 6, which ends the
        // loop. The cast keeps the comparison signed; unsigned, a result of -1 would look huge and
        // the loop would go on.
        if (n < static_cast<ssize_t>(sizeof bytes))
            return;
    }
}

bool FifoEvent::IsSet() const
{
    pollfd p{fd_.Get(), POLLIN, 0};
    while (true) {
        const int n = ::poll(&p, 1, 0);
        if (n >= 0)
            return n == 1 && (p.revents & POLLIN) != 0;
        if (errno != EINTR)
            return false;
    }
}

void FifoEvent::Remove()
{
    // Remove also runs from the destructor and on error paths, where the caller's errno must
    // survive.
    const int saved = errno;
    fd_.Reset();
    if (!name_.empty()) {
        int folder = -1;
        std::filesystem::path where;
        if (OpenRuntimeFolder(folder, where))
            ::unlinkat(folder, FileName(name_).c_str(), 0);
        // Cleared even when the folder could not be opened, so a second Remove does nothing and
        // cannot unlink a later FIFO of the same name.
        name_.clear();
    }
    errno = saved;
}

} // namespace platform
