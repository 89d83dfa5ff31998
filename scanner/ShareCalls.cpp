/*
 * Keeps track of calls on music folders that outlasted their wait. Calls are noted under text keys
 * for a root or a share; while one noted under a key still runs, Unanswered returns it and
 * CallWaiting starts no new thread for that key. The mark from NewMark, set when the call's work
 * is destroyed, ends that state without anyone joining the thread.
 */
#include "scanner/ShareCalls.h"

#include "platform/MountPoints.h"
#include "platform/RealPathWalk.h"
#include "server/common/MountWalks.h"
#include "server/common/UserFileCalls.h"

// The prefixes keep both kinds of key apart in one map: id 5 gives "folder:5", mount point
// "/mnt/a" gives "share:/mnt/a".
std::string RootKey(int64_t rootFolderId)
{
    return "folder:" + std::to_string(rootFolderId);
}

std::string ShareKey(const std::string& mountPoint)
{
    return "share:" + mountPoint;
}

ShareCalls::ShareCalls(std::chrono::milliseconds waitLimit, ShareFinder shareOf)
    : waitLimit_(waitLimit)
    , shareOf_(std::move(shareOf))
    , limit_(kMaxCallsRunning)
{
}

std::string ShareCalls::ReadMountTable() const
{
    // ShareOf ignores the table when a finder was given, so reading it would be wasted.
    return shareOf_ ? std::string() : platform::ReadMountTable();
}

std::string ShareCalls::ShareOf(const std::string& table, const std::string& realPath) const
{
    return ShareKey(shareOf_ ? shareOf_(realPath) : platform::MountPointHoldingPath(table, realPath));
}

std::optional<ShareCalls::RealPlace> ShareCalls::LookUpRealPath(const std::string& place,
                                                                CallLeftBehind& notAnswered)
{
    MountWalks::MountFinder mountOf = shareOf_;
    if (!mountOf) {
        // The closure owns its copy of the table, as a step left behind may use it after this
        // method has returned.
        mountOf = [table = platform::ReadMountTable()](const std::string& path) {
            return platform::MountPointHoldingPath(table, path);
        };
    }
    MountWalks walks(std::move(mountOf), {place});
    // The mount of the call made last: the one that did not answer, when one
    // did not.
    std::string lastMount;
    const bool walked = walks.Run(
        [this, &lastMount](const std::string& mount, MountWalks::Work work) {
            lastMount = mount;
            return Call<std::vector<platform::RealPathWalk>>({ShareKey(mount)}, std::move(work));
        },
        TestPlaceLookUpHook());
    if (!walked) {
        notAnswered = Unanswered({ShareKey(lastMount)});
        return std::nullopt;
    }
    RealPlace found;
    found.realPath = walks.Walk(0).Found();
    found.error = walks.Walk(0).Error();
    found.share = ShareKey(walks.MountOf(0));
    return found;
}

CallLeftBehind ShareCalls::Unanswered(const std::vector<std::string>& keys)
{
    std::lock_guard guard(lock_);
    for (const std::string& key : keys) {
        const auto found = leftBehind_.find(key);
        if (found == leftBehind_.end())
            continue;
        std::vector<CallLeftBehind>& calls = found->second;
        // Ended calls go first, so that front() below is one still running.
        std::erase_if(calls, [](const CallLeftBehind& call) { return Ended(call); });
        if (!calls.empty())
            return calls.front();
        leftBehind_.erase(found);
    }
    return nullptr;
}

// Several calls can gather under one key: CallWaiting checks and notes under separate locks, so
// two threads may both find the key answering and both time out.
void ShareCalls::Note(const std::vector<std::string>& keys, const CallLeftBehind& call)
{
    std::lock_guard guard(lock_);
    // The key answers once every call noted under it has ended.
    for (const std::string& key : keys)
        leftBehind_[key].push_back(call);
}

std::pair<std::shared_ptr<std::atomic<bool>>, std::shared_ptr<void>> ShareCalls::NewMark()
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // A null pointer with a deleter: the deleter runs when the last copy
    // goes, which is when the call's thread lets go of its work.
    std::shared_ptr<void> guard(nullptr, [ended](void*) { ended->store(true, std::memory_order_release); });
    // The guard must be moved into the work; a copy kept elsewhere would hold the mark at false
    // after the call has ended.
    return {std::move(ended), std::move(guard)};
}

