#include "server/common/UserFileCalls.h"

#include "platform/MountPoints.h"
#include "platform/RealPathWalk.h"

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

// Walks of the real paths of places, advanced mount by mount: each step is
// made on a thread counted against the mount it reads (the mount point's own
// step included: it reads the mount), so that a share that stops answering
// holds only steps of its own, whichever path or link leads there. The walks
// whose next steps read one mount go on together in one call, each as long
// as its steps read that mount, and then wait for the next mount's call.
class MountWalks {
public:
    // A call on a share, which gives the walks back as they went on, or
    // std::nullopt when the share did not answer in time or refused the call.
    using Call = std::function<std::optional<std::vector<platform::RealPathWalk>>(
        const KT::detachedCallLimit& share, std::function<std::vector<platform::RealPathWalk>()> work)>;

    MountWalks(std::string table, const std::vector<std::string>& places) : table_(std::move(table))
    {
        for (const std::string& place : places)
            walks_.emplace_back(place);
        lastMounts_.assign(places.size(), "/");
    }

    // Walks until each walk is done; beforeStep, when set, is called on the
    // thread of each step with the path the step reads. False when a call
    // did not answer in time or was refused.
    bool Run(const Call& call, const std::function<void(const std::string& path)>& beforeStep)
    {
        for (;;) {
            // The mount that the first walk not done reads next, and every
            // walk whose next step reads it.
            std::string mount;
            std::vector<size_t> group;
            for (size_t i = 0; i < walks_.size(); ++i) {
                const std::string next = walks_[i].NextPath();
                if (next.empty())
                    continue;
                const std::string nextMount = platform::MountPointHoldingPath(table_, next);
                if (mount.empty())
                    mount = nextMount;
                if (nextMount == mount)
                    group.push_back(i);
            }
            if (group.empty())
                return true;
            std::vector<platform::RealPathWalk> walks;
            for (const size_t i : group)
                walks.push_back(walks_[i]);
            std::optional<std::vector<platform::RealPathWalk>> walked = call(
                ShareOfMount(mount), [walks, mount, table = table_, beforeStep]() mutable {
                    for (platform::RealPathWalk& walk : walks) {
                        for (std::string path = walk.NextPath();
                             !path.empty() && platform::MountPointHoldingPath(table, path) == mount;
                             path = walk.NextPath()) {
                            if (beforeStep)
                                beforeStep(path);
                            walk.Step();
                            KT::noteDetachedProgress();
                        }
                    }
                    return walks;
                });
            if (!walked)
                return false;
            for (size_t k = 0; k < group.size(); ++k) {
                walks_[group[k]] = std::move((*walked)[k]);
                lastMounts_[group[k]] = mount;
            }
        }
    }

    const platform::RealPathWalk& Walk(size_t i) const { return walks_[i]; }
    // The mount that walk i's calls on its place count against: the mount
    // its real path lies on, or, after an error, the mount of the step that
    // failed (the last one it made).
    std::string MountOf(size_t i) const
    {
        return walks_[i].Error() != 0 ? lastMounts_[i] : platform::MountPointHoldingPath(table_, walks_[i].Found());
    }

private:
    std::string table_;
    std::vector<platform::RealPathWalk> walks_;
    std::vector<std::string> lastMounts_;
};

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
        MountWalks walks(table, lookUps);
        const std::function<void(const std::string&)> hook = TestPlaceLookUpHook();
        const bool walked = walks.Run(
            [deadline](const KT::detachedCallLimit& share, std::function<std::vector<platform::RealPathWalk>()> work) {
                return CallOnShare<std::vector<platform::RealPathWalk>>(share, std::move(work), deadline);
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
        const KnownPlace* known = RecentPlace(shares, key, Clock::now());
        if (known && !known->realPath.empty())
            return known->realPath;
    }
    const std::string table = MountTable();
    // A mount point of the table is its own real path.
    if (platform::MountPointHoldingPath(table, key) == key)
        return key;
    // Every step on this thread.
    MountWalks walks(table, {key});
    (void)walks.Run(
        [](const KT::detachedCallLimit&, const std::function<std::vector<platform::RealPathWalk>()>& work) {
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
    MountWalks walks(MountTable(), {place.ToUtf8()});
    const bool walked = walks.Run(
        [deadline](const KT::detachedCallLimit& share, std::function<std::vector<platform::RealPathWalk>()> work) {
            return CallAnywhere<std::vector<platform::RealPathWalk>>(share, std::move(work), deadline);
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
