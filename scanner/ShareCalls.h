#pragma once

#include "foundation/threads/KTDetachedCall.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The scanner's calls on the user's files: listing a music folder, looking a
// file up, reading a folder picture, opening an audio file for its errors-log
// record. A music folder may lie on a network share whose server stops
// answering, for seconds or for good, and nothing interrupts a call on it: a
// thread that made one can neither be stopped nor joined until the share
// answers. So the scan thread and the tag readers make these calls on threads
// of their own and wait for each only up to a limit; a call that did not end
// by then is left behind to end by itself.
//
// What such a call stood for is then "not answering" until the call has
// ended: the media folder whose walk made it, and the share (the mount its
// real folder lies on). No further call is made for either meanwhile (none
// starts a thread), so a share that hangs holds at most one call of each
// thread that asks, and the scan goes on with everything else at once. The
// call left behind tells when the share answers again: the folders it held
// back are scanned again then (the main loop asks Ended()).

// Stands for a call left behind: set once the call has ended.
using CallLeftBehind = std::shared_ptr<const std::atomic<bool>>;

// Whether the call left behind has ended (a null one counts as ended).
inline bool Ended(const CallLeftBehind& call)
{
    return !call || call->load(std::memory_order_acquire);
}

// What a call is noted under: a music folder, by the PathHash of its text as
// listed; a share, by its mount point (the one that holds a real path).
std::string RootKey(int64_t rootFolderId);
std::string ShareKey(const std::string& mountPoint);

class ShareCalls {
public:
    // How many of these calls may run at once in the process, those left
    // behind included: more than all the threads that make them (the scan
    // thread, the tag readers, the watch set-ups), each of which leaves at
    // most one behind per share before the share counts as not answering. It
    // is never reached while the shares answer.
    static constexpr size_t kMaxCallsRunning = 64;

    // The mount point that holds a real path (of a folder or a file); the
    // process's mount table tells when none is given. It goes with the calls
    // of LookUpRealPath, which may outlive the object: it must own what it
    // uses.
    using ShareFinder = std::function<std::string(const std::string& realPath)>;

    ShareCalls(std::chrono::milliseconds waitLimit, ShareFinder shareOf);
    ShareCalls(const ShareCalls&) = delete;
    ShareCalls& operator=(const ShareCalls&) = delete;

    std::chrono::milliseconds WaitLimit() const { return waitLimit_; }

    // The share key of a real path. table is the text of the mount table
    // (platform::ReadMountTable), read once for many questions.
    std::string ShareOf(const std::string& table, const std::string& realPath) const;
    // The text of the mount table, or nothing when a finder was given.
    std::string ReadMountTable() const;

    // Where a place really lies, as LookUpRealPath found it.
    struct RealPlace {
        // The real path; after an error, the real folder where it was not
        // found.
        std::string realPath;
        // The errno of the part that was not found (ENOENT, ENOTDIR, EACCES,
        // ELOOP ...); 0 when the place is there.
        int error = 0;
        // The share key of the mount the real path lies on, or, after an
        // error, of the mount where it was not found.
        std::string share;
    };
    // Looks the real path of place (an absolute path) up one mount at a time,
    // as the server child does (MountWalks): the steps that read one mount,
    // its mount point's own step included, are one call under that mount's
    // share key. So the look-up waits for a share that stops answering no
    // longer than any call does, a share known not to answer is not asked at
    // all, and a link on the local disk into a share counts against the
    // share. std::nullopt when a step did not answer in time or its share
    // does not answer: notAnswered is then the call left behind (null when it
    // ended meanwhile). The steps run the hook of the server child's look-ups
    // (TestPlaceLookUpHook).
    std::optional<RealPlace> LookUpRealPath(const std::string& place, CallLeftBehind& notAnswered);

    // The call left behind under one of keys that has not ended, or null
    // when they all answer.
    CallLeftBehind Unanswered(const std::vector<std::string>& keys);

    // Runs work, a call on the user's files below keys, on a thread of its
    // own and waits for it up to the wait limit. work must own what it uses
    // (capture by value) and write nothing another thread reads (see
    // KT::callDetached); it may check KT::checkAbort() between its calls,
    // which throws once nobody waits for it any more. Returns work's result;
    // std::nullopt at once when one of keys does not answer (no thread is
    // started), or when the call did not end in time: it is then left behind
    // under every key. Throws what work threw, and KT::user_abort when the
    // calling thread is cancelled.
    template <typename T>
    std::optional<T> Call(const std::vector<std::string>& keys, std::function<T()> work);
    // Call, waiting for work up to wait rather than the wait limit.
    template <typename T>
    std::optional<T> CallWaiting(std::chrono::milliseconds wait, const std::vector<std::string>& keys,
                                 std::function<T()> work);

    // Notes a call left behind that was made elsewhere under keys.
    void Note(const std::vector<std::string>& keys, const CallLeftBehind& call);

    // The calls whose threads still run (for tests).
    size_t Running() const { return limit_.running(); }

private:
    // A fresh mark, and the guard whose last copy sets it: made part of a
    // call's work, it is set when the call's thread has ended, or at once when
    // no thread could be started for it.
    static std::pair<std::shared_ptr<std::atomic<bool>>, std::shared_ptr<void>> NewMark();

    const std::chrono::milliseconds waitLimit_;
    const ShareFinder shareOf_;
    KT::detachedCallLimit limit_;
    std::mutex lock_;
    std::map<std::string, std::vector<CallLeftBehind>> leftBehind_;
};

template <typename T>
std::optional<T> ShareCalls::Call(const std::vector<std::string>& keys, std::function<T()> work)
{
    return CallWaiting<T>(waitLimit_, keys, std::move(work));
}

template <typename T>
std::optional<T> ShareCalls::CallWaiting(std::chrono::milliseconds wait, const std::vector<std::string>& keys,
                                         std::function<T()> work)
{
    if (Unanswered(keys))
        return std::nullopt;
    auto [ended, guard] = NewMark();
    std::optional<T> result = KT::callDetached<T>(
        [work = std::move(work), guard = std::move(guard)] { return work(); },
        std::chrono::steady_clock::now() + wait, limit_);
    if (!result && !Ended(ended))
        Note(keys, ended);
    return result;
}
