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

// How long a request waits for the user's files when no call of its own on
// them answers: longer than the disks of a network store take to spin up (5
// to 12 s). A request whose calls do answer, however slowly (a share that
// answers each call in a tenth of a second), waits on until
// kUserFileRequestLimit.
inline constexpr std::chrono::milliseconds kUserFileWaitLimit{15000};
// How long a request waits for the user's files in all, from its start:
// shorter than the 30 s a control point waits for its answer.
inline constexpr std::chrono::milliseconds kUserFileRequestLimit{25000};
// A call on the user's files that has not answered for this long holds its
// request: the request leaves its class's count of the HTTP server's tasks,
// so the next request in line starts, and waits on as one of at most 32
// held requests of its class (see KT::callDetached). It fails then instead
// when those are taken, or when its share has a call left behind (a share
// that stopped answering: see UserFileWait). A client that ended its side of
// the connection is not waited for past it. A disk that answers takes
// milliseconds; one spinning up or busy, seconds.
inline constexpr std::chrono::milliseconds kUserFileGrace{1000};

// The calls on one share (one mount) that may wait at once. Calls on a share
// that answers end within milliseconds, so only calls on a share that hangs
// ever reach it; past it, a request that needs one more fails at once rather
// than leave a thread behind. It is more than all the requests the device
// processes at once, so a share that answers never reaches it.
inline constexpr size_t kMaxCallsPerShare = 32;

// The end of a request's wait for the user's files in all.
using UserFileDeadline = std::chrono::steady_clock::time_point;

// The deadline of a request that starts now: kUserFileRequestLimit from now
// (the test's limit times 5/3 when a test set one).
UserFileDeadline UserFileDeadlineFromNow();
// Makes the requests that start from now wait limit rather than
// kUserFileWaitLimit for a call that does not answer, and limit times 5/3 in
// all (0: the constants again). For tests.
void SetTestUserFileWaitLimit(std::chrono::milliseconds limit);
// The wait of a call on the user's files of a request with this deadline.
// A call given up counts against its share as one left behind (a share that
// stopped answering: its requests are refused at the grace, and it is asked
// nothing a request can do without) only once it has been silent for the
// wait limit (kUserFileWaitLimit, or the test's), by its last sign, and
// until it ends: whether it was given up at that silence, or sooner (a
// question a request can do without at the grace, a request whose client
// left or that found no held place, a request at its deadline whose call
// still got on). So a slow disk, whose calls go on answering, never counts
// as one that stopped answering, and a share that did is refused within the
// grace once one of its calls has been silent for the wait limit.
KT::detachedWait UserFileWait(UserFileDeadline deadline);

// The share that a call on the user's files is counted against: the mount
// that the real path of the place it reads lies on (a folder; or a file,
// whose real path lies in its real folder), found from the mount table
// without a call on the share. A place reached through a symlink into
// another mount counts against that mount, never against the one its listed
// text lies on; a place that is not there counts against the mount where it
// was found missing. So every request that touches one mount, whatever its
// kind, counts against that mount's one ceiling (kMaxCallsPerShare).
//
// The real path of a place is looked up the first time the place is needed
// (and again when it was looked up long ago), and kept (at most
// kMaxKeptRealPaths places; past them the least recently used is
// forgotten). The look-up walks the path one mount at a time (MountWalks),
// as LookUpPlaceAnywhere does: the steps that read one mount (its mount point's
// own step included) are made on a thread counted against that mount. So a
// share mounted or linked inside a music folder that stops answering holds
// only the look-ups of its own places, never those of the music folder's
// other albums.
//
// The shares of places, in their order, from one reading of the mount table
// (a request asks about many files at once). The look-ups of the places not
// known are made first, the steps of all of them that read one mount in one
// call, waited for as UserFileWait(deadline) says: std::nullopt when one of
// them did not answer in time, or its mount's calls were at their ceiling
// (the request then fails as when its own call did not).
std::optional<std::vector<const KT::detachedCallLimit*>> UserFileShares(const std::vector<XStr>& places,
                                                                        UserFileDeadline deadline);

// Makes folder count as a mount point of its own in the mount table the
// shares are told by, as the mount of a network share would (for tests; an
// empty list takes them away). Set before the calls start.
void SetTestMountPoints(std::vector<std::string> folders);

// The names of the entries of the folder whose real path is realFolder that
// are mount points in the mount table the shares are told by (the test's
// included), told without a call on the folder or on them. A listing of the
// folder leaves them undescribed (XFindFiles::SetOtherMounts), so that a
// share mounted there that stops answering holds no call of the folder's
// own share; what a request needs of such an entry it asks on the entry's
// own share.
std::vector<std::string> MountPointsInFolder(const std::string& realFolder);
// Where the symlinks of one folder lead, told without a call on another
// mount than the folder's own (but on the folders above the folder, which
// every call on its files looks up, and the root of a mount made since the
// mount table was read, whose attributes tell it): a listing follows only the links whose whole
// chain stays on the folder's own mount (XFindFiles::SetLinksLeftOnOtherMounts),
// and what a request needs of one that leaves it is asked on the share of the
// mount it leads to. The chain is read step by step on the folder's own disk
// (platform::RealPathWalk: each link's text, relative texts from the link's
// own folder, and each step's attributes, at most 40 links), and stops,
// without a call, at the first step that lies on another mount of the mount
// table (the test's included, read once), or that found the root of a mount
// the table does not know yet. So a link through a local link to a share's
// mount point ("nas/album/t.flac", with "nas" a link to the mount point) is
// never followed on the folder's disk. Each step is a call on the folder's
// own disk: ask only on a thread that makes the folder's calls (its listing).
class LinksToOtherMounts {
public:
    // The links of the folder whose real path is realFolder (empty when it
    // is not known: then no link counts as leading elsewhere).
    explicit LinksToOtherMounts(std::string realFolder);

    // Where a link of the folder whose chain leaves the folder's mount
    // leads: the rest of the chain, from the step where it left, with its
    // "." and ".." parts taken away as text (links beyond are not followed),
    // and the mount point of the mount that text lies on (the mount the
    // chain entered, when the text leads back to the folder's own).
    struct Place {
        std::string path;
        std::string mountPoint;
    };
    // The place a link of the folder with this target text leads to, when
    // its chain leaves the folder's mount; std::nullopt when it stays there
    // (found there, or ended there by a step that failed: a link to nothing,
    // a loop). The chain of the last target asked is kept, so that a
    // listing and its caller read it once.
    std::optional<Place> Elsewhere(const std::string& target) const;

private:
    std::string realFolder_;
    std::string table_;
    std::string folderMount_;
    struct Judged {
        std::string target;
        std::optional<Place> place;
    };
    mutable std::optional<Judged> judged_;
};

// The real path of a place: the one kept for it (see UserFileShares) when it
// was found lately, else looked up now on the calling thread (every step of
// the walk: a call on the place's share and the mounts above it), and kept;
// empty when the place is not there.
std::string UserFileRealPath(const XStr& place);
// Keeps realPath as the real path of place, found without a call (a listing
// found place to be a mount point of the mount table, or a folder that is no
// symlink): its calls count against that mount from now on, without a
// look-up. An empty realPath forgets what was kept of place.
void KeepUserFileRealPath(const XStr& place, const std::string& realPath);
// The places whose real paths are kept at most (see UserFileShares).
inline constexpr size_t kMaxKeptRealPaths = 4096;
// Forgets every real path kept: each place is looked up again when it is
// next needed. For tests.
void ForgetUserFileRealPaths();
// Called, when set, on the thread of each step of the look-ups that
// UserFileShares makes, and of the scanner's look-ups of its music folders'
// real paths, with the path the step reads (for tests, which may hold it as
// a share that stops answering holds it). Set it before the look-ups start;
// clear it only once every call it holds has ended (UserFileCallsRunning,
// and the scanner's ShareCalls::Running).
std::function<void(const std::string& path)>& TestPlaceLookUpHook();

// A place that may lie anywhere, as the site's folder browser names any
// folder of the machine, is looked up the same way, one mount at a time
// (platform::RealPathWalk): the steps that read one mount (the mount point
// itself included) are made on a thread counted against that mount, so that
// a share that stops answering holds only calls of its own, whichever path
// or link leads there. Nothing is kept: the next call looks up again.
//
// What such a look-up found.
struct PlaceAnywhere {
    // The real path; after an error, the real folder where it was not found.
    std::string realPath;
    // The errno of the part that was not found (ENOENT, ENOTDIR, EACCES,
    // ELOOP ...); 0 when the place is there.
    int error = 0;
    // The share the calls on the place count against: the mount its real
    // path lies on, or, after an error, the mount where it was not found.
    const KT::detachedCallLimit* share = nullptr;
};
// Looks up place's real path mount by mount (see above), each mount's steps
// waited for as UserFileWait(deadline) says and limited as CallAnywhere
// says; beforeStep, when set, is called on the thread of each step with the
// path the step reads (for tests: it must own what it uses). std::nullopt
// when a step did not answer in time or its share refused it.
std::optional<PlaceAnywhere> LookUpPlaceAnywhere(const XStr& place, UserFileDeadline deadline,
                                                 const std::function<void(const std::string& path)>& beforeStep = {});

// The calls on places anywhere that are left behind by their callers, in
// every share together, past which a call on a share that has calls left
// behind fails at once (a share whose calls answer is never refused by it):
// a last guard on the threads that shares which stopped answering hold, far
// above what a user browsing by hand makes (each share stops at
// kMaxCallsPerShare first). The wait of a call on a place anywhere is the
// whole of its caller's (the site's kFolderWaitLimit, shorter than a
// request's wait limit): a call it gives up counts as left behind at once,
// so that the guard counts every thread left behind.
inline constexpr size_t kMaxCallsLeftBehindAnywhere = 64;
// The calls on the user's files that count as left behind (see
// KT::detachedCallLimit::leftBehind and UserFileWait), in every share.
size_t UserFileCallsLeftBehind();
// CallOnShare for a call on a place anywhere, with the guard above.
template <typename T>
std::optional<T> CallAnywhere(const KT::detachedCallLimit& share, std::function<T()> work, UserFileDeadline deadline);

// Runs work, which reads the user's files at place (a folder, or a file;
// pass a file's folder for the calls of many files of one folder), on a
// thread of its own and waits for it as UserFileWait says. work must own
// everything it uses (capture by value) and touch no object with static
// storage that may end before it (see KT::callDetached): it may outlive the
// request and the library object. Returns work's result, or std::nullopt
// when the wait ended first: the deadline passed, no call of the request's
// answered for the wait limit, the share's calls are at their limit, the
// request would be held and its class has no held place left or its share
// has a call that ran out of its wait, or its client went. Never called with BrowseMutex held (asserted in debug
// builds). Throws what work threw, and KT::user_abort when the calling
// thread's aborter is signalled.
template <typename T>
std::optional<T> CallOnUserFiles(const XStr& place, std::function<T()> work, UserFileDeadline deadline);
// The same for work on a share found before (UserFileShares). work may tell
// the wait that it got on (KT::noteDetachedProgress) between its steps: the
// wait limit counts from there.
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
// stream's own file (sent as it is, or through a decoder), the scanner's
// reading of a file's first byte to tell whether its share answers. The
// look-up of a media folder's real path has a hook of its own
// (TestMediaFolderLookupHook).
enum class UserFileCall { FolderRead, PlaylistRead, FolderArt, StreamFile, FileRead };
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
    return KT::callDetached<T>(std::move(work), UserFileWait(deadline), share);
}

template <typename T>
std::optional<T> CallAnywhere(const KT::detachedCallLimit& share, std::function<T()> work, UserFileDeadline deadline)
{
    if (share.leftBehind() > 0 && UserFileCallsLeftBehind() >= kMaxCallsLeftBehindAnywhere)
        return std::nullopt;
    AssertNotUnderBrowseMutex("the user's files");
    KT::detachedWait wait = UserFileWait(deadline);
    wait.leftBehindAfter = {};
    return KT::callDetached<T>(std::move(work), wait, share);
}

template <typename T>
std::optional<T> CallOnUserFiles(const XStr& place, std::function<T()> work, UserFileDeadline deadline)
{
    const std::optional<std::vector<const KT::detachedCallLimit*>> shares = UserFileShares({place}, deadline);
    if (!shares)
        return std::nullopt;
    return CallOnShare<T>(*shares->front(), std::move(work), deadline);
}
