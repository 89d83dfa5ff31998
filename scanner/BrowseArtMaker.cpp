/*
 * Resizes images on idle-priority pool threads and hands the results back in starting order. Start
 * lists a shared job before posting it, a worker fills it and marks it done, and TakeAll waits for
 * those marks before emptying the list. The lock guards the list, the keys and the marks, while
 * the image work runs outside it.
 */
#include "scanner/BrowseArtMaker.h"

#include "foundation/core/XBuffer.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/threads/KTThread.h"

#include <algorithm>
#include <exception>

struct BrowseArtMaker::Job {
    uint64_t main = 0;
    XBuffer source; // resized in place
    int32_t size = 0;
    int32_t type = 0;
    std::vector<uint8_t> made;
    bool done = false;
};

BrowseArtMaker::BrowseArtMaker(size_t workers)
    : pool_(std::make_unique<KT::threadPool>(std::max<size_t>(workers, 1), KT::threadPriorityIdle,
                                             KT::threadPool::abortPolicy::none, "Ferndex art"))
{
}

BrowseArtMaker::~BrowseArtMaker()
{
    (void)TakeAll();
    pool_.reset();
}

void BrowseArtMaker::Make(Job& job)
{
    // Taken first, as the resize changes source in place; a copy of equal length is dropped too.
    const uint64_t mainSize = job.source.GetSize();
    if (scanner::ResizeImageBuffer(job.source, job.size, job.type) && job.source.GetSize() < mainSize)
        job.made.assign(job.source.GetData(), job.source.GetData() + job.source.GetSize());
    // Frees the pixels' bytes now, since the job itself stays listed until TakeAll.
    job.source = XBuffer();
}

void BrowseArtMaker::Start(uint64_t main, XBuffer&& bytes, int32_t size, int32_t type)
{
    auto job = std::make_shared<Job>();
    job->main = main;
    job->source = std::move(bytes);
    job->size = size;
    job->type = type;
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(job);
        making_.insert(main);
    }
    const auto run = [this, job] {
        // A failed resize must still reach the done mark below, or TakeAll would wait forever.
        try {
            Make(*job);
        } catch (const std::exception&) {
            job->made.clear(); // out of memory: the main image serves
        }
        std::lock_guard guard(lock_);
        job->done = true;
        done_.notify_all();
    };
    bool posted = false;
    try {
        posted = pool_->post(run);
    } catch (const std::exception&) {
        posted = false; // no worker could be started
    }
    // run takes lock_ itself, so it may only be called here, after the block above released it.
    if (!posted)
        run();
}

bool BrowseArtMaker::IsMaking(uint64_t main) const
{
    std::lock_guard guard(lock_);
    return making_.count(main) != 0;
}

size_t BrowseArtMaker::Count() const
{
    std::lock_guard guard(lock_);
    return jobs_.size();
}

std::vector<BrowseArtMaker::Made> BrowseArtMaker::TakeAll()
{
    std::unique_lock guard(lock_);
    // With no jobs the condition holds at once.
    done_.wait(guard, [this] {
        return std::all_of(jobs_.begin(), jobs_.end(), [](const std::shared_ptr<Job>& job) { return job->done; });
    });
    std::vector<Made> made;
    made.reserve(jobs_.size());
    for (const std::shared_ptr<Job>& job : jobs_)
        made.push_back({job->main, std::move(job->made)});
    jobs_.clear();
    making_.clear();
    return made;
}
