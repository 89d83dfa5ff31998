#include "server/common/UserFileCalls.h"

#include "platform/MountPoints.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Whether the calling thread holds BrowseMutex.
thread_local bool tUnderBrowseMutex = false;

// A test's wait in milliseconds; 0: kUserFileWaitLimit.
std::atomic<int64_t> testWaitLimitMs{0};

// One limit per mount point met so far; never removed (a machine has few
// mounts), so the references handed out stay valid.
struct ShareLimits {
    std::mutex lock;
    std::map<std::string, KT::detachedCallLimit> limits;
};

ShareLimits& Limits()
{
    // Never destroyed: a request may still look a limit up while the
    // process ends. The counts themselves are co-owned by the calls' threads.
    static ShareLimits* const limits = new ShareLimits;
    return *limits;
}

} // namespace

UserFileDeadline UserFileDeadlineFromNow()
{
    const int64_t test = testWaitLimitMs.load();
    return std::chrono::steady_clock::now() + (test > 0 ? std::chrono::milliseconds(test) : kUserFileWaitLimit);
}

void SetTestUserFileWaitLimit(std::chrono::milliseconds limit)
{
    testWaitLimitMs.store(limit.count());
}

std::vector<const KT::detachedCallLimit*> UserFileCallLimits(const std::vector<XStr>& paths)
{
    const std::string table = platform::ReadMountTable();
    std::vector<const KT::detachedCallLimit*> found;
    found.reserve(paths.size());
    ShareLimits& shares = Limits();
    for (const XStr& path : paths) {
        const std::string mount = platform::MountPointHoldingPath(table, path.ToUtf8());
        std::lock_guard guard(shares.lock);
        found.push_back(&shares.limits.try_emplace(mount, kMaxCallsPerShare).first->second);
    }
    return found;
}

const KT::detachedCallLimit& UserFileCallLimit(const XStr& path)
{
    return *UserFileCallLimits({path}).front();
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
    ShareLimits& shares = Limits();
    std::lock_guard guard(shares.lock);
    size_t running = 0;
    for (const auto& [mount, limit] : shares.limits)
        running += limit.running();
    return running;
}
