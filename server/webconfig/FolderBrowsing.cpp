#include "server/webconfig/FolderBrowsing.h"

#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "platform/MountPoints.h"
#include "server/common/UserFileCalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

constexpr std::u16string_view kNetworkRoot = u"\\\\";
// PATH_MAX: no longer path can be opened.
constexpr size_t kMaxPathBytes = 4096;

// The kernel's own file systems and the images and overlays of packaging
// and containers: nothing a user keeps music on.
constexpr std::array<std::string_view, 31> kVirtualFileSystems = {
    "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "overlay", "squashfs", "erofs",
    "securityfs", "debugfs", "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
    "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "nfsd", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal",
    "fuse.lxcfs", "rootfs"};
constexpr std::array<std::string_view, 4> kNetworkFileSystems = {"cifs", "smb3", "nfs", "nfs4"};
// The kernel's interfaces, whatever is mounted there.
constexpr std::array<std::u16string_view, 3> kSystemTrees = {u"/proc", u"/sys", u"/dev"};

template <size_t N>
bool IsIn(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool LiesInSystemTree(std::u16string_view path)
{
    for (std::u16string_view tree : kSystemTrees) {
        if (path.substr(0, tree.size()) == tree && (path.size() == tree.size() || path[tree.size()] == u'/'))
            return true;
    }
    return false;
}

// An absolute path whose parts are neither empty nor "." or "..".
bool IsCleanAbsolutePath(std::u16string_view path)
{
    if (path.empty() || path.front() != u'/')
        return false;
    if (path == u"/")
        return true;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find(u'/', start);
        const std::u16string_view part = path.substr(start, slash == std::u16string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == u"." || part == u"..")
            return false;
        if (slash == std::u16string_view::npos)
            return true;
        start = slash + 1;
    }
}

std::vector<platform::MountInfoEntry> ParseMountTable(const std::string& table)
{
    std::vector<platform::MountInfoEntry> entries;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        platform::MountInfoEntry entry;
        if (platform::ParseMountInfoLine(line, entry))
            entries.push_back(std::move(entry));
    }
    return entries;
}

// The server a network mount's source names: "nas" of "//nas/music" (cifs)
// and of "nas:/export" (nfs); an address in brackets stays whole.
std::string ServerOfSource(const std::string& source, const std::string& type)
{
    if (type == "cifs" || type == "smb3") {
        std::string_view rest = source;
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find_first_of("/\\")));
    }
    if (!source.empty() && source.front() == '[') {
        const size_t close = source.find(']');
        return close == std::string::npos ? std::string() : source.substr(0, close + 1);
    }
    const size_t colon = source.find(':');
    return colon == std::string::npos ? std::string() : source.substr(0, colon);
}

XStr Text(const std::string& utf8)
{
    return XStr(utf8.c_str(), true);
}

// The one text of a folder that did not answer in time, in the notices of
// the folders page, the browser's status row and the list editors.
constexpr const char16_t* kFolderUnansweredFormat = u"Folder did not answer in time: %s";

// A test's wait in milliseconds; 0: kFolderWaitLimit.
std::atomic<int64_t> testWaitLimitMs {0};

// The test hook as a call takes it: a copy the call's thread owns, since the
// thread may outlive the request.
using SiteFolderHook = std::function<void(SiteFolderCall call, const XStr& path)>;

void RunHook(const SiteFolderHook& hook, SiteFolderCall call, const XStr& path)
{
    if (hook)
        hook(call, path);
}

// The hook as the steps of a look-up of a place's real path call it, with the
// path each step reads (the look-up is the first part of the call).
std::function<void(const std::string& path)> StepHook(const SiteFolderHook& hook, SiteFolderCall call)
{
    if (!hook)
        return {};
    return [hook, call](const std::string& path) { hook(call, XStr(path.c_str(), true)); };
}

// Lists path: ListLocalFolder, with the hook called for every entry it asks
// about.
FolderListing ListFolder(const XStr& path, const std::vector<std::string>& otherMounts, const SiteFolderHook& hook)
{
    FolderListing listing;
    XFindFiles find(u"*", path);
    find.SetOtherMounts(otherMounts);
    while (find.Next()) {
        const XFindData& data = find.findData;
        if (data.IsHidden() || IsSkippedSystemFolder(find.entryPath))
            continue;
        // A mount point is a folder unless the listing says it is a file.
        bool folder = data.IsOnOtherMount() ? !data.IsRegularFile() : data.IsFolder();
        if (!data.IsOnOtherMount()) {
            RunHook(hook, SiteFolderCall::Listing, find.entryPath);
            if (!folder && (data.dwFileAttributes & XFindData::kReparsePoint) != 0) {
                bool target = false;
                folder = PathExists(find.entryPath, &target) && target;
            }
        }
        if (folder) {
            if (listing.totalFolders++ < kMaxListedEntries)
                listing.folders.Add(find.entryPath.GetText());
        } else if (listing.totalFiles++ < kMaxListedEntries) {
            listing.files.Add(find.entryPath.GetText());
        }
    }
    listing.error = find.GetListingError();
    return listing;
}

} // namespace

// ---------------------------------------------------------------------------
// Checks

FolderCheck CheckServerFolder(const XStr& path, FolderUse use)
{
    if (!IsCleanAbsolutePath(path.View()) || HasLoneSurrogate(path) || path.ToUtf8().size() >= kMaxPathBytes)
        return FolderCheck::Refused;
    XStr real;
    if (!GetRealPath(path, real)) {
        const int error = errno;
        // Left for the listing to report ("Folder not found", "Access ...
        // denied"); nothing can be added there.
        if (use == FolderUse::Browsing && (error == ENOENT || error == ENOTDIR || error == EACCES))
            return FolderCheck::Missing;
        return FolderCheck::Refused;
    }
    if (LiesInSystemTree(real.View()))
        return FolderCheck::Refused;
    bool isFolder = false;
    if (!PathExists(real, &isFolder) || !isFolder)
        return use == FolderUse::Browsing ? FolderCheck::Missing : FolderCheck::Refused;
    return FolderCheck::Allowed;
}

XStr NotAllowedFolderText(const XStr& path)
{
    return XStr::Formatted(u"Not an allowed folder: %s", path);
}

FolderDeadline FolderDeadlineFromNow()
{
    const int64_t test = testWaitLimitMs.load();
    const std::chrono::milliseconds limit = test > 0 ? std::chrono::milliseconds(test) : kFolderWaitLimit;
    // The calls are given up a tenth of the limit early, so that the request
    // has written its answer, and the pages that waited for the request
    // mutex meanwhile theirs, within the limit.
    return std::chrono::steady_clock::now() + limit - limit / 10;
}

void SetTestFolderWaitLimit(std::chrono::milliseconds limit)
{
    testWaitLimitMs.store(limit.count());
}

FolderCheck CheckServerFolderBy(const XStr& path, FolderUse use, FolderDeadline deadline)
{
    // What needs no call on the folder is decided here, without a thread.
    if (!IsCleanAbsolutePath(path.View()) || HasLoneSurrogate(path) || path.ToUtf8().size() >= kMaxPathBytes)
        return FolderCheck::Refused;
    const SiteFolderHook hook(TestSiteFolderHook());
    const std::optional<PlaceAnywhere> place =
        LookUpPlaceAnywhere(path, deadline, StepHook(hook, SiteFolderCall::Check));
    if (!place)
        return FolderCheck::Unanswered;
    const std::optional<FolderCheck> check = CallAnywhere<FolderCheck>(
        *place->share,
        [path, use, hook] {
            RunHook(hook, SiteFolderCall::Check, path);
            return CheckServerFolder(path, use);
        },
        deadline);
    return check.value_or(FolderCheck::Unanswered);
}

XStr FolderUnansweredText(const XStr& path)
{
    return XStr::Formatted(kFolderUnansweredFormat, path);
}

std::function<void(SiteFolderCall call, const XStr& path)>& TestSiteFolderHook()
{
    static std::function<void(SiteFolderCall call, const XStr& path)> hook;
    return hook;
}

bool HasLoneSurrogate(const XStr& text)
{
    const std::u16string_view units = text.View();
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Roots

XStrList ListDriveRoots(const std::string& mountTable)
{
    XStrList roots;
    roots.Add(u"/");
    for (const platform::MountInfoEntry& entry : ParseMountTable(mountTable)) {
        if (IsIn(kVirtualFileSystems, entry.fileSystemType) || IsIn(kNetworkFileSystems, entry.fileSystemType))
            continue;
        const XStr point = Text(entry.mountPoint);
        if (!IsCleanAbsolutePath(point.View()) || LiesInSystemTree(point.View()) || roots.Contains(point.GetText(), false))
            continue;
        roots.Add(point.GetText());
    }
    return roots;
}

std::vector<NetworkFolderNode> ListNetworkServers(const std::string& mountTable)
{
    std::vector<NetworkFolderNode> nodes;
    for (const platform::MountInfoEntry& entry : ParseMountTable(mountTable)) {
        if (!IsIn(kNetworkFileSystems, entry.fileSystemType))
            continue;
        const XStr server = Text(ServerOfSource(entry.source, entry.fileSystemType));
        const XStr point = Text(entry.mountPoint);
        if (server.IsEmpty() || server.FindChar(u'\\') > 0 || !IsCleanAbsolutePath(point.View()))
            continue;
        auto node = std::find_if(nodes.begin(), nodes.end(), [&](const NetworkFolderNode& n) { return n.name == server; });
        if (node == nodes.end()) {
            nodes.push_back({server, {}, {}});
            node = nodes.end() - 1;
        }
        if (node->sharePaths.Contains(point.GetText(), false))
            continue;
        node->shareNames.Add(GetFileName(point).GetText());
        node->sharePaths.Add(point.GetText());
    }
    return nodes;
}

// ---------------------------------------------------------------------------
// The network cache

NetworkFolderList::NetworkFolderList(MountTableReader reader, std::chrono::milliseconds period)
    : reader_(std::move(reader)), period_(period)
{
}

NetworkFolderList::~NetworkFolderList()
{
    worker_.Stop();
}

void NetworkFolderList::EnsureStarted()
{
    std::lock_guard guard(lock_);
    if (started_)
        return;
    // A worker that cannot start now is tried again by the next request.
    started_ = worker_.StartFunction([this](XEvent& stop) { Work(stop); }, 2000);
}

std::vector<NetworkFolderNode> NetworkFolderList::Copy() const
{
    std::lock_guard guard(lock_);
    return nodes_;
}

void NetworkFolderList::Work(XEvent& stop)
{
    for (int pass = 0;; ++pass) {
        if (stop.IsSet())
            return;
        std::vector<NetworkFolderNode> found = ListNetworkServers(reader_ ? reader_() : std::string());
        {
            // One complete pass replaces the list in one step.
            std::lock_guard guard(lock_);
            nodes_ = std::move(found);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(period_).count();
        if (stop.Wait(static_cast<int>(std::min<int64_t>(wait, INT32_MAX))))
            return;
    }
}

NetworkFolderList& SiteNetworkFolders()
{
    static NetworkFolderList list([] { return platform::ReadMountTable(); });
    return list;
}

// ---------------------------------------------------------------------------
// Listings

FolderListing ListLocalFolder(const XStr& path, const std::vector<std::string>& otherMounts)
{
    return ListFolder(path, otherMounts, nullptr);
}

FolderListing ListServerFolder(const XStr& path, const NetworkFolderList& network, FolderDeadline deadline)
{
    FolderListing listing;
    if (path.View() == kNetworkRoot) {
        for (const NetworkFolderNode& node : network.Copy()) {
            XStr entry(kNetworkRoot);
            entry += node.name;
            listing.folders.Add(entry.GetText());
        }
    } else if (IsNetworkServerPath(path)) {
        const XStr name(path.View().substr(kNetworkRoot.size()));
        for (const NetworkFolderNode& node : network.Copy()) {
            if (node.name == name)
                listing.folders.AddAll(node.sharePaths);
        }
    } else {
        const SiteFolderHook hook(TestSiteFolderHook());
        const std::optional<PlaceAnywhere> place =
            LookUpPlaceAnywhere(path, deadline, StepHook(hook, SiteFolderCall::Listing));
        std::optional<FolderListing> local;
        if (place) {
            // The shares mounted in the folder are listed by their names
            // alone: one that stopped answering holds none of this call.
            std::vector<std::string> otherMounts;
            if (place->error == 0)
                otherMounts = MountPointsInFolder(place->realPath);
            local = CallAnywhere<FolderListing>(
                *place->share,
                [path, otherMounts, hook] {
                    RunHook(hook, SiteFolderCall::Listing, path);
                    return ListFolder(path, otherMounts, hook);
                },
                deadline);
        }
        if (!local) {
            FolderListing late;
            late.error = ETIMEDOUT;
            return late;
        }
        return std::move(*local);
    }
    listing.totalFolders = static_cast<uint32_t>(listing.folders.GetCount());
    return listing;
}

bool IsNetworkServerPath(const XStr& path)
{
    const std::u16string_view text = path.View();
    return text.size() > kNetworkRoot.size() && text.substr(0, kNetworkRoot.size()) == kNetworkRoot
        && text.find(u'\\', kNetworkRoot.size()) == std::u16string_view::npos;
}

XStr GetBrowseParent(const XStr& path)
{
    const std::u16string_view text = path.View();
    if (text == u"/" || text.substr(0, kNetworkRoot.size()) == kNetworkRoot)
        return XStr();
    std::u16string_view parent = text;
    while (!parent.empty() && parent.back() == u'/')
        parent.remove_suffix(1);
    const size_t slash = parent.rfind(u'/');
    if (slash == std::u16string_view::npos)
        return XStr();
    parent = parent.substr(0, slash);
    while (!parent.empty() && parent.back() == u'/')
        parent.remove_suffix(1);
    return parent.empty() ? XStr(u"/") : XStr(parent);
}
