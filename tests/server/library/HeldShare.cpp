/*
 * Blocks threads inside the server's test hooks for as long as a test wants a share to look dead.
 * The hooks pass each path to Hold, which counts the call by kind and sleeps on released_ if the
 * path lies in a held folder. The same condition variable wakes the test in WaitUntilHeld, and
 * Release opens the gate for good. The counts and flags are guarded by lock_; folders_ is filled
 * before the hooks are set and only read afterwards.
 */
#include "tests/server/library/HeldShare.h"

#include "server/common/MediaFolderBounds.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <algorithm>

namespace sharetest {

HeldShare::HeldShare(const std::filesystem::path& folder) : HeldShare(std::vector<std::filesystem::path> {folder}) {}

HeldShare::HeldShare(const std::vector<std::filesystem::path>& folders)
{
    for (const std::filesystem::path& folder : folders)
        folders_.push_back(folder.u16string());
    TestUserFileHook() = [this](UserFileCall call, const XStr& path) {
        switch (call) {
        case UserFileCall::FolderRead:
            Hold(Call::FolderRead, std::u16string(path.View()));
            return;
        case UserFileCall::PlaylistRead:
            Hold(Call::PlaylistRead, std::u16string(path.View()));
            return;
        case UserFileCall::FolderArt:
            Hold(Call::FolderArt, std::u16string(path.View()));
            return;
        case UserFileCall::StreamFile:
            Hold(Call::StreamFile, std::u16string(path.View()));
            return;
        case UserFileCall::FileRead:
            // Only the scanner makes it.
            return;
        }
    };
    TestMediaFolderLookupHook() = [this](const XStr& folder) { Hold(Call::MediaFolder, std::u16string(folder.View())); };
}

HeldShare::~HeldShare()
{
    // Comes before the wait, as a held thread is still inside its call and would keep the count of
    // running calls above zero.
    Release();
    EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }))
        << "a call on the user's files is still running";
    // The hooks capture this, so they are cleared before the object goes.
    TestUserFileHook() = nullptr;
    TestMediaFolderLookupHook() = nullptr;
    TestPlaceLookUpHook() = nullptr;
}

void HeldShare::HoldPlaceLookUps()
{
    TestPlaceLookUpHook() = [this](const std::string& path) {
        Hold(Call::PlaceLookUp, std::u16string(XStr(path.c_str(), true).View()));
    };
}

void HeldShare::Hold(Call call, const std::u16string& path)
{
    // The slash check keeps siblings out: for the folder /share, /share/a matches and /share2/a
    // does not.
    const auto below = [&path](const std::u16string& folder) {
        return path == folder ||
               (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'/');
    };
    if (std::none_of(folders_.begin(), folders_.end(), below))
        return;
    std::unique_lock lock(lock_);
    if (release_)
        return;
    ++held_[call];
    // Asked on the calling thread before it sleeps, and never reset once true.
    underBrowseMutex_ = underBrowseMutex_ || BrowseMutex.IsHeldByThisThread();
    // Wakes the test in WaitUntilHeld; held threads wake too, find release_ false and sleep on.
    released_.notify_all();
    released_.wait(lock, [this] { return release_; });
}

bool HeldShare::WaitUntilHeld(Call call, int count)
{
    std::unique_lock lock(lock_);
    return released_.wait_for(lock, std::chrono::seconds(30), [&] { return held_[call] >= count; });
}

int HeldShare::HeldInAll()
{
    std::lock_guard lock(lock_);
    int all = 0;
    for (const auto& [call, count] : held_)
        all += count;
    return all;
}

bool HeldShare::HeldUnderBrowseMutex()
{
    std::lock_guard lock(lock_);
    return underBrowseMutex_;
}

void HeldShare::Release()
{
    {
        std::lock_guard lock(lock_);
        release_ = true;
    }
    released_.notify_all();
}

} // namespace sharetest
