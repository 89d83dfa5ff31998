#include "server/common/UserFileCalls.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "platform/MountPoints.h"
#include "platform/RealPathWalk.h"
#include "server/common/FolderText.h"
#include "server/common/LineListFile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whether the calling thread holds BrowseMutex.
thread_local bool tUnderBrowseMutex = false;

// A test's wait in milliseconds; 0: kUserFileWaitLimit.
std::atomic<int64_t> testWaitLimitMs{0};

// A real path known is looked up again after this long (a symlink may lead
// elsewhere since); the call that does it counts against the share it was
// known on meanwhile.
constexpr auto kKnownPlaceAge = std::chrono::minutes(5);
// Real paths kept at most; beyond it they are forgotten and looked up again
// as they are needed (a client may ask for the art of any folder).
constexpr size_t kMaxKnownPlaces = 4096;
// The share of the places under no media folder nor playlist folder, until
// their real paths are known.
constexpr std::string_view kOutsideListedFolders = "?outside the listed folders";

struct KnownPlace {
    std::string realPath; // empty: the place was not there
    Clock::time_point when;
};

// One limit per share met so far; never removed (a machine has few mounts,
// and the listed folders are few), so the references handed out stay valid.
// A mount is keyed by its mount point, a share not known yet by its listed
// folder with a '?' in front (a mount point is an absolute path).
struct Shares {
    std::mutex lock;
    std::map<std::string, KT::detachedCallLimit> limits;
    std::unordered_map<std::string, KnownPlace> known; // place as given -> its real path
    std::string testMountLines;                        // lines added to the mount table
};

Shares& TheShares()
{
    // Never destroyed: a request may still look a limit up while the process
    // ends, and a call left behind keeps what it looked up here. The counts
    // themselves are co-owned by the calls' threads.
    static Shares* const shares = new Shares;
    return *shares;
}

// A place as a key: its text without trailing '/' ("/" stays).
std::string PlaceKey(const XStr& place)
{
    std::string text = place.ToUtf8();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The mount table the shares are told by: the process's, and the test's
// mount points.
std::string MountTable()
{
    std::string table = platform::ReadMountTable();
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    table += shares.testMountLines;
    return table;
}

// A field of a mount table line, with the kernel's octal escapes.
std::string EscapeMountField(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The listed folders a place not known yet may lie under: the media folders
// and the playlist folders, as their files list them.
std::vector<std::string> ListedFolders()
{
    std::vector<std::string> folders;
    for (const char16_t* name : {u"MediaFoldersWatch.txt", u"PlaylistFoldersWatch.txt"}) {
        const XStrList list = LoadLineList(name);
        for (int64_t i = 0; i < list.GetCount(); ++i) {
            if (!list.At(i).IsEmpty())
                folders.push_back(list.At(i).ToUtf8());
        }
    }
    return folders;
}

// The key of the share of a place whose real path is not known: the longest
// listed folder that holds its text, else the share of all such places.
std::string UnknownPlaceKey(const std::vector<std::string>& listed, const std::string& place)
{
    const std::string* best = nullptr;
    for (const std::string& folder : listed) {
        if (IsAtOrBelowFolder<char>(folder, place) && (!best || folder.size() > best->size()))
            best = &folder;
    }
    return best ? "?" + *best : std::string(kOutsideListedFolders);
}

// A count of every share's calls, added up.
size_t SumOverShares(size_t (KT::detachedCallLimit::*count)() const)
{
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    size_t sum = 0;
    for (const auto& [key, limit] : shares.limits)
        sum += (limit.*count)();
    return sum;
}

// The limit of the calls on the mount at mountPoint.
const KT::detachedCallLimit& ShareOfMount(const std::string& mountPoint)
{
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    return shares.limits.try_emplace(mountPoint, kMaxCallsPerShare).first->second;
}

// Looks up and keeps the real paths of places, on the thread of a call on
// their share.
void LookUpPlaces(const std::vector<XStr>& places)
{
    for (const XStr& place : places) {
        XStr real;
        // A place that is not there is kept as such (an empty real path):
        // its calls count against its listed folder's share until it is
        // looked up again.
        if (!GetRealPath(place, real))
            real = XStr();
        KT::noteDetachedProgress();
        KeepUserFileRealPath(place, real.ToUtf8());
    }
}

} // namespace

UserFileDeadline UserFileDeadlineFromNow()
{
    const int64_t test = testWaitLimitMs.load();
    return Clock::now() + (test > 0 ? std::chrono::milliseconds(test * 5 / 3) : kUserFileRequestLimit);
}

void SetTestUserFileWaitLimit(std::chrono::milliseconds limit)
{
    testWaitLimitMs.store(limit.count());
}

KT::detachedWait UserFileWait(UserFileDeadline deadline)
{
    const int64_t test = testWaitLimitMs.load();
    KT::detachedWait wait;
    wait.until = deadline;
    wait.silence = test > 0 ? std::chrono::milliseconds(test) : kUserFileWaitLimit;
    wait.requestGrace = kUserFileGrace;
    return wait;
}

std::optional<std::vector<const KT::detachedCallLimit*>> UserFileShares(const std::vector<XStr>& places,
                                                                        UserFileDeadline deadline)
{
    std::vector<std::string> keys;
    keys.reserve(places.size());
    for (const XStr& place : places)
        keys.push_back(PlaceKey(place));
    Shares& shares = TheShares();
    // Twice at most: the places not known, then the same places looked up.
    for (int round = 0;; ++round) {
        const std::string table = MountTable();
        const Clock::time_point now = Clock::now();
        // The share of each place known; the places to look up.
        std::vector<std::string> shareKeys(places.size());
        std::vector<bool> lookUp(places.size(), false);
        bool unknown = false;
        {
            std::lock_guard guard(shares.lock);
            for (size_t i = 0; i < places.size(); ++i) {
                const auto found = shares.known.find(keys[i]);
                if (found == shares.known.end()) {
                    // A mount point of the table is its own real path.
                    if (platform::MountPointHoldingPath(table, keys[i]) == keys[i])
                        shareKeys[i] = keys[i];
                    else
                        lookUp[i] = unknown = true;
                    continue;
                }
                lookUp[i] = now - found->second.when > kKnownPlaceAge;
                if (found->second.realPath.empty())
                    unknown = true; // not there: counted as a place not known
                else
                    shareKeys[i] = platform::MountPointHoldingPath(table, found->second.realPath);
            }
        }
        if (unknown) {
            // The listed folders, read from the instance's files without the lock.
            const std::vector<std::string> listed = ListedFolders();
            for (size_t i = 0; i < places.size(); ++i) {
                if (shareKeys[i].empty())
                    shareKeys[i] = UnknownPlaceKey(listed, keys[i]);
            }
        }
        std::vector<const KT::detachedCallLimit*> limits(places.size());
        {
            std::lock_guard guard(shares.lock);
            for (size_t i = 0; i < places.size(); ++i)
                limits[i] = &shares.limits.try_emplace(shareKeys[i], kMaxCallsPerShare).first->second;
        }
        // After the look-ups every place is known, or known not to be there.
        if (round > 0 || std::find(lookUp.begin(), lookUp.end(), true) == lookUp.end())
            return limits;
        // One look-up per share the places to look up count against.
        std::vector<bool> asked(places.size(), false);
        for (size_t i = 0; i < places.size(); ++i) {
            if (!lookUp[i] || asked[i])
                continue;
            std::vector<XStr> group;
            for (size_t j = i; j < places.size(); ++j) {
                if (lookUp[j] && !asked[j] && limits[j] == limits[i]) {
                    group.push_back(places[j]);
                    asked[j] = true;
                }
            }
            if (!CallOnShare<bool>(
                     *limits[i],
                     [group] {
                         LookUpPlaces(group);
                         return true;
                     },
                     deadline))
                return std::nullopt;
        }
    }
}

std::vector<std::string> MountPointsInFolder(const std::string& realFolder)
{
    std::vector<std::string> names;
    if (realFolder.empty() || realFolder.front() != '/')
        return names;
    const std::string prefix = realFolder == "/" ? realFolder : realFolder + "/";
    platform::ForEachMountPoint(MountTable(), [&](const std::string& mountPoint) {
        if (mountPoint.size() <= prefix.size() || !mountPoint.starts_with(prefix))
            return;
        std::string name = mountPoint.substr(prefix.size());
        if (name.find('/') == std::string::npos && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    });
    return names;
}

LinksToOtherMounts::LinksToOtherMounts(std::string realFolder) : realFolder_(std::move(realFolder))
{
    if (realFolder_.empty() || realFolder_.front() != '/')
        return;
    table_ = MountTable();
    folderMount_ = platform::MountPointHoldingPath(table_, realFolder_);
}

std::optional<LinksToOtherMounts::Place> LinksToOtherMounts::Elsewhere(const std::string& target) const
{
    if (folderMount_.empty() || target.empty())
        return std::nullopt;
    const std::string joined = target.front() == '/' ? target : realFolder_ + "/" + target;
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < joined.size();) {
        size_t end = joined.find('/', at);
        if (end == std::string::npos)
            end = joined.size();
        const std::string_view part(joined.data() + at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    Place place;
    for (const std::string_view part : parts) {
        place.path += '/';
        place.path += part;
    }
    if (place.path.empty())
        place.path = "/";
    place.mountPoint = platform::MountPointHoldingPath(table_, place.path);
    if (place.mountPoint == folderMount_)
        return std::nullopt;
    return place;
}

std::string UserFileRealPath(const XStr& place)
{
    const std::string key = PlaceKey(place);
    Shares& shares = TheShares();
    {
        std::lock_guard guard(shares.lock);
        const auto found = shares.known.find(key);
        if (found != shares.known.end() && !found->second.realPath.empty() &&
            Clock::now() - found->second.when <= kKnownPlaceAge)
            return found->second.realPath;
    }
    // A mount point of the table is its own real path.
    if (platform::MountPointHoldingPath(MountTable(), key) == key)
        return key;
    LookUpPlaces({place});
    std::lock_guard guard(shares.lock);
    const auto found = shares.known.find(key);
    return found == shares.known.end() ? std::string() : found->second.realPath;
}

void KeepUserFileRealPath(const XStr& place, const std::string& realPath)
{
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    if (shares.known.size() >= kMaxKnownPlaces)
        shares.known.clear();
    shares.known[PlaceKey(place)] = KnownPlace{realPath, Clock::now()};
}

std::optional<PlaceAnywhere> LookUpPlaceAnywhere(const XStr& place, UserFileDeadline deadline,
                                                 const std::function<void(const std::string& path)>& beforeStep)
{
    const std::string table = MountTable();
    platform::RealPathWalk walk(place.ToUtf8());
    std::string lastMount = "/";
    // One call per mount the walk reaches: its steps while they read that
    // mount; the walk goes on from where the call left it.
    for (std::string next = walk.NextPath(); !next.empty(); next = walk.NextPath()) {
        const std::string mount = platform::MountPointHoldingPath(table, next);
        std::optional<platform::RealPathWalk> walked = CallAnywhere<platform::RealPathWalk>(
            ShareOfMount(mount),
            [walk, mount, table, beforeStep]() mutable {
                for (std::string path = walk.NextPath();
                     !path.empty() && platform::MountPointHoldingPath(table, path) == mount; path = walk.NextPath()) {
                    if (beforeStep)
                        beforeStep(path);
                    walk.Step();
                    KT::noteDetachedProgress();
                }
                return walk;
            },
            deadline);
        if (!walked)
            return std::nullopt;
        walk = std::move(*walked);
        lastMount = mount;
    }
    PlaceAnywhere found;
    found.realPath = walk.Found();
    found.error = walk.Error();
    found.share = &ShareOfMount(found.error != 0 ? lastMount : platform::MountPointHoldingPath(table, found.realPath));
    return found;
}

size_t UserFileCallsLeftBehind()
{
    return SumOverShares(&KT::detachedCallLimit::leftBehind);
}

void SetTestMountPoints(std::vector<std::string> folders)
{
    std::string lines;
    int id = 90000;
    for (const std::string& folder : folders) {
        const std::string field = EscapeMountField(folder);
        lines += std::to_string(id++) + " 1 0:999 / " + field + " rw,relatime shared:999 - tmpfs test rw\n";
    }
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    shares.testMountLines = std::move(lines);
}

void NoteBrowseMutexHeld(bool held)
{
    tUnderBrowseMutex = held;
}

void AssertNotUnderBrowseMutex([[maybe_unused]] const char* what)
{
#ifndef NDEBUG
    if (tUnderBrowseMutex) {
        std::fprintf(stderr, "Waiting for %s while holding BrowseMutex\n", what);
        std::abort();
    }
#endif
}

std::function<void(UserFileCall call, const XStr& path)>& TestUserFileHook()
{
    static std::function<void(UserFileCall call, const XStr& path)> hook;
    return hook;
}

void RunTestUserFileHook(UserFileCall call, const XStr& path)
{
    if (const auto& hook = TestUserFileHook())
        hook(call, path);
}

size_t UserFileCallsRunning()
{
    return SumOverShares(&KT::detachedCallLimit::running);
}
