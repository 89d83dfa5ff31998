#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class XBuffer;
namespace KT {
class threadPool;
}

// Makes the browse copies of new main images on worker threads of idle
// priority while the scan thread goes on with the next files: resizing is the
// one costly step of storing art, and a copy's bytes do not depend on when or
// where it is made. The scan takes the finished copies at its next flush,
// before anything is written, so every image lands in the flush it would have
// landed in had the copies been made in turn.
class BrowseArtMaker {
public:
    // A copy as it was made: the browse image's bytes, or none when the main
    // image serves as browse picture (it could not be resized, or the copy
    // was not shorter).
    struct Made {
        uint64_t main = 0;
        std::vector<uint8_t> bytes;
    };

    // Up to workers threads (at least 1).
    explicit BrowseArtMaker(size_t workers);
    // Waits for the copies being made; they are dropped.
    ~BrowseArtMaker();
    BrowseArtMaker(const BrowseArtMaker&) = delete;
    BrowseArtMaker& operator=(const BrowseArtMaker&) = delete;

    // Starts making the browse copy of the main image main from its bytes,
    // which the copy takes over (bytes is left empty): the scanner's
    // ResizeImageBuffer to size pixels as type, kept when it is shorter than
    // the main image. Made on the calling thread when no worker can be
    // started.
    void Start(uint64_t main, XBuffer&& bytes, int32_t size, int32_t type);
    // Whether the copy of main was started and not yet taken.
    bool IsMaking(uint64_t main) const;
    // How many copies were started and not yet taken.
    size_t Count() const;
    // Waits until every copy started is made and takes them all, in the
    // order they were started.
    std::vector<Made> TakeAll();

private:
    struct Job;
    static void Make(Job& job);

    mutable std::mutex lock_;
    std::condition_variable done_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::set<uint64_t> making_;
    std::unique_ptr<KT::threadPool> pool_;
};
