#include "server/common/UserFileCalls.h"

#include "platform/MountPoints.h"
#include "platform/RealPathWalk.h"
#include "server/common/MountWalks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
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
// elsewhere since); meanwhile the place's calls count against the mount it
// lay on.
constexpr auto kKnownPlaceAge = std::chrono::minutes(5);

struct KnownPlace {
    // The real path; empty: the place was not there.
    std::string realPath;
    // For a place that was not there, the mount where the look-up found it
    // missing: its calls count against that mount.
    std::string missingOn;
    Clock::time_point when;
    // Its entry in Shares::uses.
    std::list<std::string>::iterator use;
};

// One limit per share met so far, keyed by its mount point; never removed (a
// machine has few mounts), so the references handed out stay valid.
struct Shares {
    std::mutex lock;
    std::map<std::string, KT::detachedCallLimit> limits;
    std::unordered_map<std::string, KnownPlace> known; // place as given -> its real path
    // The places of known, the most recently used first.
    std::list<std::string> uses;
    std::string testMountLines; // lines added to the mount table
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

// Keeps what a look-up found of place (key): its real path, or, when it was
// not there (realPath empty), the mount where it was found missing; the
// place becomes the most recently used. When kMaxKeptRealPaths are kept, the
// least recently used goes. Under shares.lock.
void KeepPlace(Shares& shares, const std::string& key, const std::string& realPath, const std::string& missingOn)
{
    const auto found = shares.known.find(key);
    if (found != shares.known.end()) {
        found->second.realPath = realPath;
        found->second.missingOn = missingOn;
        found->second.when = Clock::now();
        shares.uses.splice(shares.uses.begin(), shares.uses, found->second.use);
        return;
    }
    if (shares.known.size() >= kMaxKeptRealPaths) {
        shares.known.erase(shares.uses.back());
        shares.uses.pop_back();
    }
    shares.uses.push_front(key);
    shares.known.emplace(key, KnownPlace{realPath, missingOn, Clock::now(), shares.uses.begin()});
}

// What is kept of place (key) when it was looked up lately, which it makes
// the most recently used; null when it must be looked up. Under shares.lock.
const KnownPlace* RecentPlace(Shares& shares, const std::string& key, Clock::time_point now)
{
    const auto found = shares.known.find(key);
    if (found == shares.known.end() || now - found->second.when > kKnownPlaceAge)
        return nullptr;
    shares.uses.splice(shares.uses.begin(), shares.uses, found->second.use);
    return &found->second;
}

// Finds the mount of a path from the text of a mount table (kept by the
// finder, which goes with each call's work).
MountWalks::MountFinder MountsOf(std::string table)
{
    return [table = std::move(table)](const std::string& path) {
        return platform::MountPointHoldingPath(table, path);
    };
}

// An absolute path with its "." and ".." parts taken away as text ("/"
// for none).
std::string WithoutDotParts(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// Whether path is folder or a folder above it (both real paths).
bool IsAtOrAbove(std::string_view path, std::string_view folder)
{
    if (path == folder || path == "/")
        return true;
    return folder.size() > path.size() && folder.starts_with(path) && folder[path.size()] == '/';
}

// Where a link whose chain left the folder's mount at step leads: the rest
// of the chain's text, and the mount that text lies on; when it leads back
// to the folder's own mount ("nas/../x"), the mount the chain entered.
LinksToOtherMounts::Place PlaceLeftAt(const std::string& table, const std::string& folderMount,
                                      const platform::RealPathWalk& walk, const std::string& step)
{
    LinksToOtherMounts::Place place;
    place.path = WithoutDotParts(walk.Rest());
    place.mountPoint = platform::MountPointHoldingPath(table, place.path);
    if (place.mountPoint == folderMount)
        place.mountPoint = platform::MountPointHoldingPath(table, step);
    return place;
}

// Follows the chain of a link of the folder realFolder (on folderMount)
// whose text is target, one step at a time on the folder's own mount (the
// link texts and the steps' attributes: calls on the folder's own disk
// alone), as far as it stays there. std::nullopt when the chain ends there:
// found, or ended by a step that failed (a link to nothing, a loop), which
// the listing's own look-up of the link meets in the same way on the same
// disk. Else the place where it goes on, without a call there: the first
// step whose path lies on another mount of the table, or that found the
// root of a mount the table does not know yet (mounted since).
std::optional<LinksToOtherMounts::Place> FollowOnFolderMount(const std::string& table, const std::string& realFolder,
                                                             const std::string& folderMount, const std::string& target)
{
    platform::RealPathWalk walk(realFolder, target);
    for (std::string next = walk.NextPath(); !next.empty(); next = walk.NextPath()) {
        // The folders above the folder (its mount point among them) are
        // looked up by every call on the folder's files alike.
        const bool onTheWay = IsAtOrAbove(next, realFolder);
        if (!onTheWay && platform::MountPointHoldingPath(table, next) != folderMount)
            return PlaceLeftAt(table, folderMount, walk, next);
        walk.Step();
        if (!onTheWay && walk.FoundMountRoot())
            return PlaceLeftAt(table, folderMount, walk, next);
    }
    return std::nullopt;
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
    wait.leftBehindAfter = wait.silence;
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
    const std::string table = MountTable();
    // The mount of each place known; the places to look up, each once.
    std::vector<std::string> mounts(places.size());
    std::vector<std::string> lookUps;
    {
        std::lock_guard guard(shares.lock);
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < places.size(); ++i) {
            if (const KnownPlace* known = RecentPlace(shares, keys[i], now)) {
                mounts[i] = known->realPath.empty() ? known->missingOn
                                                    : platform::MountPointHoldingPath(table, known->realPath);
            } else if (platform::MountPointHoldingPath(table, keys[i]) == keys[i]) {
                // A mount point of the table is its own real path.
                mounts[i] = keys[i];
            } else if (std::find(lookUps.begin(), lookUps.end(), keys[i]) == lookUps.end()) {
                lookUps.push_back(keys[i]);
            }
        }
    }
    if (!lookUps.empty()) {
        MountWalks walks(MountsOf(table), lookUps);
        const std::function<void(const std::string&)> hook = TestPlaceLookUpHook();
        const bool walked = walks.Run(
            [deadline](const std::string& mount, MountWalks::Work work) {
                return CallOnShare<std::vector<platform::RealPathWalk>>(ShareOfMount(mount), std::move(work), deadline);
            },
            hook);
        // The places found are kept, also when the look-up of another one
        // did not answer.
        std::lock_guard guard(shares.lock);
        for (size_t j = 0; j < lookUps.size(); ++j) {
            if (!walks.Walk(j).Done())
                continue;
            const std::string mount = walks.MountOf(j);
            if (walks.Walk(j).Error() != 0)
                KeepPlace(shares, lookUps[j], std::string(), mount);
            else
                KeepPlace(shares, lookUps[j], walks.Walk(j).Found(), std::string());
            for (size_t i = 0; i < places.size(); ++i) {
                if (keys[i] == lookUps[j])
                    mounts[i] = mount;
            }
        }
        if (!walked)
            return std::nullopt;
    }
    std::vector<const KT::detachedCallLimit*> limits(places.size());
    std::lock_guard guard(shares.lock);
    for (size_t i = 0; i < places.size(); ++i)
        limits[i] = &shares.limits.try_emplace(mounts[i], kMaxCallsPerShare).first->second;
    return limits;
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
    // A listing asks this of a link, and its caller then asks for the
    // place: the chain is read once.
    if (!judged_ || judged_->target != target)
        judged_ = Judged{target, FollowOnFolderMount(table_, realFolder_, folderMount_, target)};
    return judged_->place;
}

std::string UserFileRealPath(const XStr& place)
{
    const std::string key = PlaceKey(place);
    Shares& shares = TheShares();
    {
        std::lock_guard guard(shares.lock);
        const KnownPlace* known = RecentPlace(shares, key, Clock::now());
        if (known && !known->realPath.empty())
            return known->realPath;
    }
    const std::string table = MountTable();
    // A mount point of the table is its own real path.
    if (platform::MountPointHoldingPath(table, key) == key)
        return key;
    // Every step on this thread.
    MountWalks walks(MountsOf(table), {key});
    (void)walks.Run(
        [](const std::string&, const MountWalks::Work& work) {
            return std::optional<std::vector<platform::RealPathWalk>>(work());
        },
        {});
    const platform::RealPathWalk& walk = walks.Walk(0);
    const std::string realPath = walk.Error() != 0 ? std::string() : walk.Found();
    std::lock_guard guard(shares.lock);
    KeepPlace(shares, key, realPath, realPath.empty() ? walks.MountOf(0) : std::string());
    return realPath;
}

void KeepUserFileRealPath(const XStr& place, const std::string& realPath)
{
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    const std::string key = PlaceKey(place);
    if (!realPath.empty()) {
        KeepPlace(shares, key, realPath, std::string());
        return;
    }
    // Not there, and where it went missing not known: looked up as needed.
    const auto found = shares.known.find(key);
    if (found != shares.known.end()) {
        shares.uses.erase(found->second.use);
        shares.known.erase(found);
    }
}

void ForgetUserFileRealPaths()
{
    Shares& shares = TheShares();
    std::lock_guard guard(shares.lock);
    shares.known.clear();
    shares.uses.clear();
}

std::function<void(const std::string& path)>& TestPlaceLookUpHook()
{
    static std::function<void(const std::string& path)> hook;
    return hook;
}

std::optional<PlaceAnywhere> LookUpPlaceAnywhere(const XStr& place, UserFileDeadline deadline,
                                                 const std::function<void(const std::string& path)>& beforeStep)
{
    MountWalks walks(MountsOf(MountTable()), {place.ToUtf8()});
    const bool walked = walks.Run(
        [deadline](const std::string& mount, MountWalks::Work work) {
            return CallAnywhere<std::vector<platform::RealPathWalk>>(ShareOfMount(mount), std::move(work), deadline);
        },
        beforeStep);
    if (!walked)
        return std::nullopt;
    PlaceAnywhere found;
    found.realPath = walks.Walk(0).Found();
    found.error = walks.Walk(0).Error();
    found.share = &ShareOfMount(walks.MountOf(0));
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
