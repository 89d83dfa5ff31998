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
// live server answers gives InUse, so at most one server runs. On Failed,
// errorNumber holds the errno value.
LocalListenResult ListenLocalSocket(const std::string& path, UniqueFd& out, int& errorNumber);

enum class WaitResult { Ready, Aborted, TimedOut, Failed };

// Waits for a client and accepts it. abortFd (-1 for none) is an event
// descriptor that ends the wait when readable; timeoutMs < 0 waits without
// limit. The accepted socket is close-on-exec and blocking.
WaitResult AcceptLocalClient(int listenFd, int abortFd, int timeoutMs, UniqueFd& out);

// The user id of the process at the other end of a connected local socket, or
// false when the system cannot tell.
[[nodiscard]] bool GetPeerUid(int fd, uid_t& uid);

// Connects to the server at path. False (errorNumber set) when no server
// listens there.
[[nodiscard]] bool ConnectLocalSocket(const std::string& path, UniqueFd& out, int& errorNumber);

} // namespace platform
