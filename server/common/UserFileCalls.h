#pragma once

#include "foundation/core/XStr.h"
#include "foundation/threads/KTDetachedCall.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The user's files: the music folders, the playlist folders and the files
// they list. Any of them may lie on a network share (cifs, smb3, nfs) whose
// server stops answering for a while (a disk spinning up, a server
// rebooting) or for good (a hard NFS mount whose server is gone): every call
// on the share then waits, for seconds or until the share comes back, and
// nothing can interrupt it. So a request of the server child that needs the
// user's files makes those calls on a thread of its own (CallOnUserFiles)
// and waits for them only until its deadline; a call it gave up on goes on
// alone and ends when the share answers. And no thread waits for them while
// it holds BrowseMutex, which every Browse, Search and stream start needs.

// How long a request waits for the user's files, from its first call on
// them: longer than the disks of a network store take to spin up (5 to 12 s),
// shorter than the 30 s a control point waits for its answer.
inline constexpr std::chrono::milliseconds kUserFileWaitLimit{15000};

// The calls on one share (one mount) that may wait at once. Calls on a share
// that answers end within milliseconds, so only calls on a share that hangs
// ever reach it; past it, a request that needs one more fails at once rather
// than leave a thread behind. It is more than all the requests the device
// processes at once, so a share that answers never reaches it.
inline constexpr size_t kMaxCallsPerShare = 32;

using UserFileDeadline = std::chrono::steady_clock::time_point;

// The deadline of a request that starts waiting for the user's files now:
// kUserFileWaitLimit from now, or the test's limit.
UserFileDeadline UserFileDeadlineFromNow();
// Makes the requests that start from now wait limit rather than
// kUserFileWaitLimit (0: kUserFileWaitLimit again). For tests.
void SetTestUserFileWaitLimit(std::chrono::milliseconds limit);

// The limit of the calls on the share (the mount) that holds path. The
// mount is found from the mount table alone.
const KT::detachedCallLimit& UserFileCallLimit(const XStr& path);
// The limits of the shares that hold paths, in their order, from one reading
// of the mount table (a request asks about many files at once).
std::vector<const KT::detachedCallLimit*> UserFileCallLimits(const std::vector<XStr>& paths);

// Runs work, which reads the user's files at or below path, on a thread of
// its own and waits for it until deadline. work must own everything it uses
// (capture by value) and touch no object with static storage that may end
// before it (see KT::callDetached): it may outlive the request and the
// library object. Returns work's result, or std::nullopt when the deadline
// passed first or the share's calls are at their limit. Never called with
// BrowseMutex held (asserted in debug builds). Throws what work threw, and
// KT::user_abort when the calling thread's aborter is signalled.
template <typename T>
std::optional<T> CallOnUserFiles(const XStr& path, std::function<T()> work, UserFileDeadline deadline);
// The same for work on the share whose limit is given (UserFileCallLimits).
template <typename T>
std::optional<T> CallOnShare(const KT::detachedCallLimit& share, std::function<T()> work, UserFileDeadline deadline);

// Kept by BrowseMutex (server/library/BrowseLock.h) for the thread that takes
// or lets go of it: whether the calling thread now holds it.
void NoteBrowseMutexHeld(bool held);
// In debug builds, aborts naming what when the calling thread holds
// BrowseMutex while it is about to make a call on the user's files (list a
// folder, resolve a media folder, read a file's tags). Nothing in release
// builds.
void AssertNotUnderBrowseMutex(const char* what);

// What a test may hold: a listing of one of the user's folders, the reading
// of a playlist file, the search of a folder's art, the opening of a
// stream's own file (sent as it is, or through a decoder). The look-up of a
// media folder's real path has a hook of its own (TestMediaFolderLookupHook).
enum class UserFileCall { FolderRead, PlaylistRead, FolderArt, StreamFile };
// Called, when set, on the thread that makes the call, with the folder or
// file, before the call. Set it before the requests start; clear it only once
// every call it holds has ended (UserFileCallsRunning).
std::function<void(UserFileCall call, const XStr& path)>& TestUserFileHook();
// Runs the hook of call for path when one is set.
void RunTestUserFileHook(UserFileCall call, const XStr& path);
// The calls on the user's files whose threads are still running, in every
// share (for tests).
size_t UserFileCallsRunning();

template <typename T>
std::optional<T> CallOnShare(const KT::detachedCallLimit& share, std::function<T()> work, UserFileDeadline deadline)
{
    AssertNotUnderBrowseMutex("the user's files");
    return KT::callDetached<T>(std::move(work), deadline, share);
}

template <typename T>
std::optional<T> CallOnUserFiles(const XStr& path, std::function<T()> work, UserFileDeadline deadline)
{
    return CallOnShare<T>(UserFileCallLimit(path), std::move(work), deadline);
}
