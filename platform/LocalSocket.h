#pragma once

#include "platform/UniqueFd.h"

#include <string>

#include <sys/types.h>

// Unix-domain stream sockets for the control channel between the processes of
// one user.
namespace platform {

enum class LocalListenResult { Listening, InUse, Failed };

// Binds and listens on a socket at path (an absolute path in a private folder).
// A socket file left by a server that has ended is reclaimed; a path where a
// live server answers gives InUse, so at most one server runs. Failed comes
// with errno set.
[[nodiscard]] LocalListenResult ListenLocalSocket(const std::string& path, UniqueFd& out);

enum class WaitResult { Ready, Aborted, TimedOut, Failed };

// Waits for a client and accepts it. abortFd (-1 for none) is an event
// descriptor that ends the wait when readable; timeoutMs < 0 waits without
// limit. The accepted socket is close-on-exec and blocking. Failed comes with
// errno set.
[[nodiscard]] WaitResult AcceptLocalClient(int listenFd, int abortFd, int timeoutMs, UniqueFd& out);

// The user id of the process at the other end of a connected local socket;
// false (errno set) when the system cannot tell.
[[nodiscard]] bool GetPeerUid(int fd, uid_t& uid);

// Connects to the server at path. False (errno set; ECONNREFUSED or ENOENT
// when no server listens there) on failure.
[[nodiscard]] bool ConnectLocalSocket(const std::string& path, UniqueFd& out);

} // namespace platform
