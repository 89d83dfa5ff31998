/*
 * Advances several real-path walks in rounds until none has a next path. A round takes the mount
 * that the first unfinished walk reads next, hands copies of the walks waiting on that mount to
 * the caller's call, and stores the advanced copies back. A call without a result ends Run and
 * leaves that round's walks as they were.
 */
#include "server/common/MountWalks.h"

#include "foundation/threads/KTDetachedCall.h"

#include <utility>

MountWalks::MountWalks(MountFinder mountOf, const std::vector<std::string>& places) : mountOf_(std::move(mountOf))
{
    for (const std::string& place : places)
        walks_.emplace_back(place);
    lastMounts_.assign(places.size(), "/");
}

bool MountWalks::Run(const Call& call, const std::function<void(const std::string& path)>& beforeStep)
{
    for (;;) {
        // The mount that the first walk not done reads next, and every walk
        // whose next step reads it.
        std::string mount;
        std::vector<size_t> group;
        for (size_t i = 0; i < walks_.size(); ++i) {
            const std::string next = walks_[i].NextPath();
            if (next.empty())
                continue;
            const std::string nextMount = mountOf_(next);
            if (mount.empty())
                mount = nextMount;
            if (nextMount == mount)
                group.push_back(i);
        }
        if (group.empty())
            return true;
        // Copies, because the work may still be running after the call has given up on it and must
        // not touch walks_.
        std::vector<platform::RealPathWalk> walks;
        for (const size_t i : group)
            walks.push_back(walks_[i]);
        std::optional<std::vector<platform::RealPathWalk>> walked =
            call(mount, [walks, mount, mountOf = mountOf_, beforeStep]() mutable {
                for (platform::RealPathWalk& walk : walks) {
                    // The mount is asked for again before each step: a walk that crosses into
                    // another mount stops here and joins a later round.
                    for (std::string path = walk.NextPath(); !path.empty() && mountOf(path) == mount;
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
        // The work returns its walks in the order of group, so k pairs each one with its slot.
        for (size_t k = 0; k < group.size(); ++k) {
            walks_[group[k]] = std::move((*walked)[k]);
            lastMounts_[group[k]] = mount;
        }
    }
}

std::string MountWalks::MountOf(size_t i) const
{
    return walks_[i].Error() != 0 ? lastMounts_[i] : mountOf_(walks_[i].Found());
}
