#pragma once

#include "platform/RealPathWalk.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Walks of the real paths of places, advanced mount by mount: each step is
// made on a thread counted against the mount it reads (the mount point's own
// step included: it reads the mount), so that a share that stops answering
// holds only steps of its own, whichever path or link leads there. The walks
// whose next steps read one mount go on together in one call, each as long
// as its steps read that mount, and then wait for the next mount's call.
// Both programs find real paths this way: the server child for the places of
// its requests, the scanner for its music folders.
class MountWalks {
public:
    // The mount point of the mount that holds an absolute path, told without
    // a call on the path (from the text of a mount table). A copy of it goes
    // with every call's work, which may outlive the walks: it must own what
    // it uses.
    using MountFinder = std::function<std::string(const std::string& path)>;
    // The steps of one call: gives the walks back as they went on.
    using Work = std::function<std::vector<platform::RealPathWalk>()>;
    // A call on the mount at mountPoint: runs work on a thread counted against
    // that mount, and gives back what it gave, or std::nullopt when the mount
    // did not answer in time or refused the call.
    using Call = std::function<std::optional<std::vector<platform::RealPathWalk>>(const std::string& mountPoint,
                                                                                  Work work)>;

    // Walks of places (absolute paths), none of them begun.
    MountWalks(MountFinder mountOf, const std::vector<std::string>& places);

    // Walks until each walk is done; beforeStep, when set, is called on the
    // thread of each step with the path the step reads (it must own what it
    // uses). Each step tells its call's wait that the call got on
    // (KT::noteDetachedProgress). False when a call did not answer in time or
    // was refused: the walks keep what they found before it.
    bool Run(const Call& call, const std::function<void(const std::string& path)>& beforeStep);

    const platform::RealPathWalk& Walk(size_t i) const { return walks_[i]; }
    // The mount point of the mount that walk i's calls on its place count
    // against: the mount its real path lies on, or, after an error, the mount
    // of the step that failed (the last one it made).
    std::string MountOf(size_t i) const;

private:
    MountFinder mountOf_;
    std::vector<platform::RealPathWalk> walks_;
    std::vector<std::string> lastMounts_;
};
