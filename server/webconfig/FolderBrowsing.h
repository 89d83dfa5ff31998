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
};
// A folder a user may browse or add: an absolute path of fewer than 4096
// bytes without empty, "." or ".." parts, whose real path (symbolic links
// resolved) is a folder outside /proc, /sys and /dev.
FolderCheck CheckServerFolder(const XStr& path, FolderUse use);
// "Not an allowed folder: <path>".
XStr NotAllowedFolderText(const XStr& path);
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
// A folder whose listing takes longer (a mount that hangs) answers ETIMEDOUT.
inline constexpr std::chrono::milliseconds kListingTimeLimit {5000};

// Lists what the browser shows at path: "\\" the servers of the network
// cache, "\\<server>" the mount points of its shares, any other path the
// folder on a worker thread bounded to limit (after which the worker is left
// to finish alone and the code is ETIMEDOUT).
FolderListing ListServerFolder(const XStr& path, const NetworkFolderList& network,
                               std::chrono::milliseconds limit = kListingTimeLimit);
// The folder listing itself: names starting with a dot and the system
// folders of NAS systems ("@eaDir", "#recycle" ...) left out; a symbolic link
// to a folder counts as a folder. Errors: the errno of the folder's opening
// or reading.
FolderListing ListLocalFolder(const XStr& path);
// Runs work on a worker thread, waiting up to limit for its result; a worker
// that takes longer is abandoned and the result is a listing with ETIMEDOUT.
FolderListing RunBoundedListing(std::function<FolderListing()> work, std::chrono::milliseconds limit);

// Whether a path names a whole server of the network: "\\" followed by a name
// without a further backslash.
bool IsNetworkServerPath(const XStr& path);
// The folder one level up for the browser: "/music" for "/music/jazz", "/"
// for "/music"; the empty text (the root list) for "/", "\\" and a server.
XStr GetBrowseParent(const XStr& path);
