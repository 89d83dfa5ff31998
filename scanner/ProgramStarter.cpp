/*
 * Hands program starts from any calling thread to one worker thread through a queue guarded by
 * lock_. The caller queues a request that lives on its own stack and sleeps until the worker marks
 * it done. Without a worker the caller does the start itself.
 */
#include "scanner/ProgramStarter.h"

#include "platform/Thread.h"

#include <cerrno>

ProgramStarter::ProgramStarter()
{
    running_ = platform::StartThread(thread_, [this] { Body(); });
}

ProgramStarter::~ProgramStarter()
{
    if (!running_)
        return;
    {
        // Set under the lock, so Body cannot miss it between its test and its sleep; the lock is
        // released before join because Body needs it to end.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool ProgramStarter::Spawn(const std::vector<std::string>& argv, platform::ChildProcess& out)
{
    if (!running_)
        return platform::ChildProcess::Spawn(argv, out);
    Request request;
    request.argv = &argv;
    request.out = &out;
    std::unique_lock lock(lock_);
    requests_.push_back(&request);
    wake_.notify_one();
    answered_.wait(lock, [&request] { return request.done; });
    // errno is kept per thread, so the worker's value is carried over.
    errno = request.error;
    return request.ok;
}

void ProgramStarter::Body()
{
    platform::SetCurrentThreadName("Ferndex starter");
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
        if (requests_.empty())
            return;
        Request& request = *requests_.front();
        requests_.pop_front();
        lock.unlock();
        try {
            request.ok = platform::ChildProcess::Spawn(*request.argv, *request.out);
            request.error = request.ok ? 0 : errno;
        } catch (...) {
            // Spawn only throws when it cannot copy the arguments.
            request.ok = false;
            request.error = ENOMEM;
        }
        lock.lock();
        // Once the lock is released the caller may return and its request is gone, so this is the
        // last use of it.
        request.done = true;
        answered_.notify_all();
    }
}
