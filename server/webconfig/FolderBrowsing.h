#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/threads/XThread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The server-side folder browser of the folders page: what it lists, where a
// user may go and what a user may choose.
//
// Its roots are "/" and the mount points of the real file systems of this
// computer (from the mount table, never the kernel's virtual ones nor
// anything under /proc, /sys or /dev), and "\\" for the local network, which
// lists the servers whose shares are mounted here (cifs, smb3, nfs, nfs4);
// "\\<server>" lists the mount points of that server's shares.

// How a folder named by a user is checked: for browsing a folder that does
// not exist is shown as not found; for adding it must exist.
enum class FolderUse { Browsing, Adding };
enum class FolderCheck {
    Allowed,
    Missing, // browsing only: the path is well-formed but leads nowhere (yet)
    Refused,
    Unanswered, // the folder did not answer in time (see CheckServerFolderBy)
};
// A folder a user may browse or add: an absolute path of fewer than 4096
// bytes without empty, "." or ".." parts, whose real path (symbolic links
// resolved) is a folder outside /proc, /sys and /dev. Waits for the folder
// as long as it takes: the site's pages use CheckServerFolderBy.
FolderCheck CheckServerFolder(const XStr& path, FolderUse use);
// "Not an allowed folder: <path>".
XStr NotAllowedFolderText(const XStr& path);

// A folder on a share that stops answering (a network store spinning up, a
// server rebooting or gone for good) holds every call on it, and nothing can
// interrupt such a call. Pages run one at a time under the request mutex, so
// one request that waited for such a folder would hold every page, the
// status poll and the style sheet with it. So the site makes its calls on a
// user's folders on threads of their own and waits for them only until the
// request's deadline: all its checks and listings together wait at most
// kFolderWaitLimit. A folder's real path is looked up one mount at a time
// (LookUpPlaceAnywhere), and each call counts against the mount it reads,
// capped per mount (kMaxCallsPerShare) and, for mounts whose calls were
// given up on, in all (kMaxCallsLeftBehindAnywhere; see CallAnywhere): past
// a cap a call fails at once without a thread. So a share that stops
// answering holds only the checks and listings of its own folders, however
// often it is browsed, and the other folders answer meanwhile; a folder that
// holds its mount point lists it by its name, without a call on it.
inline constexpr std::chrono::milliseconds kFolderWaitLimit {5000};
using FolderDeadline = std::chrono::steady_clock::time_point;
// The deadline of a request's calls when it starts now: nine tenths of
// kFolderWaitLimit (or of the test's limit) from now, so that the request and
// the pages waiting for it are answered within the limit.
FolderDeadline FolderDeadlineFromNow();
// Makes the requests that start from now wait limit rather than
// kFolderWaitLimit (0: kFolderWaitLimit again). For tests.
void SetTestFolderWaitLimit(std::chrono::milliseconds limit);
// CheckServerFolder on a thread of its own, after the look-up of the
// folder's real path, waited for until deadline: Unanswered when the
// deadline passed first (or had passed already) or the calls on a share the
// check reads are at their cap.
FolderCheck CheckServerFolderBy(const XStr& path, FolderUse use, FolderDeadline deadline);
// "Folder did not answer in time: <path>": a folder whose check or listing
// did not end by its request's deadline. Nothing was changed for it.
XStr FolderUnansweredText(const XStr& path);

// What a test may hold: the check of a folder a user named, the listing of a
// folder for the browser.
enum class SiteFolderCall { Check, Listing };
// Called, when set, on the thread that makes the call, with the folder,
// before the call; and also with the path each step of the look-up of the
// folder's real path reads, before the step (with the kind of the call the
// look-up is made for), and, in a listing, with each entry it asks about,
// after it did (never a mount point of another file system). Each call
// takes a copy when it starts, so clearing it leaves the calls already made
// as they were.
std::function<void(SiteFolderCall call, const XStr& path)>& TestSiteFolderHook();

// Whether a text holds a UTF-16 surrogate without its partner: a file name
// whose bytes were not UTF-8. A browser could never send such a name back.
bool HasLoneSurrogate(const XStr& text);

// One server of the local network: its name and the mount points of its
// shares.
struct NetworkFolderNode {
    XStr name;
    XStrList shareNames; // the last component of each mount point
    XStrList sharePaths; // the mount points
};

// The text of the mount table (/proc/self/mountinfo in the program).
using MountTableReader = std::function<std::string()>;

// "/" and the mount points of the real local file systems of a mount table,
// in its order, each once.
XStrList ListDriveRoots(const std::string& mountTable);
// The servers of the network file systems a mount table holds, in the order
// met, each with its shares.
std::vector<NetworkFolderNode> ListNetworkServers(const std::string& mountTable);

// The cache of network servers: one worker thread reads the mount table at
// once and then every period, replacing the whole list in one step. Started
// by the first request of the folders page; stopped when destroyed.
class NetworkFolderList {
public:
    explicit NetworkFolderList(MountTableReader reader, std::chrono::milliseconds period = std::chrono::seconds(60));
    ~NetworkFolderList();
    NetworkFolderList(const NetworkFolderList&) = delete;
    NetworkFolderList& operator=(const NetworkFolderList&) = delete;

    // Starts the worker unless it runs already; never waits for it.
    void EnsureStarted();
    // A copy of the servers known now (none before the first pass).
    std::vector<NetworkFolderNode> Copy() const;

private:
    void Work(XEvent& stop);

    MountTableReader reader_;
    std::chrono::milliseconds period_;
    mutable std::mutex lock_;
    std::vector<NetworkFolderNode> nodes_;
    bool started_ = false;
    // Last, so it stops before the list goes.
    XThread worker_;
};

// The process-wide cache over the program's mount table.
NetworkFolderList& SiteNetworkFolders();

// What a folder listing found: the full paths of its folders and files (at
// most kMaxListedEntries of each), how many there were in all, and the
// error code of the listing (an errno value, 0 when it went well).
struct FolderListing {
    XStrList folders;
    XStrList files;
    uint32_t totalFolders = 0;
    uint32_t totalFiles = 0;
    int error = 0;
};
inline constexpr uint32_t kMaxListedEntries = 10000;

// Lists what the browser shows at path: "\\" the servers of the network
// cache, "\\<server>" the mount points of its shares, any other path the
// folder on a thread of its own, after the look-up of its real path (see
// above), waited for until deadline; a listing that did not end by then (or
// whose shares' calls are at their cap) has the code ETIMEDOUT and is left
// to end alone.
FolderListing ListServerFolder(const XStr& path, const NetworkFolderList& network, FolderDeadline deadline);
// The folder listing itself: names starting with a dot and the system
// folders of NAS systems ("@eaDir", "#recycle" ...) left out; a symbolic link
// to a folder counts as a folder. The entries named in otherMounts (mount
// points of other file systems, see MountPointsInFolder) are not asked
// about: each is a folder unless the listing says it is a file. Errors: the
// errno of the folder's opening or reading.
FolderListing ListLocalFolder(const XStr& path, const std::vector<std::string>& otherMounts = {});

// Whether a path names a whole server of the network: "\\" followed by a name
// without a further backslash.
bool IsNetworkServerPath(const XStr& path);
// The folder one level up for the browser: "/music" for "/music/jazz", "/"
// for "/music"; the empty text (the root list) for "/", "\\" and a server.
XStr GetBrowseParent(const XStr& path);
