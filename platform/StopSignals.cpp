#include "platform/StopSignals.h"

#include "platform/Event.h"

#include <atomic>
#include <cerrno>

#include <unistd.h>

namespace platform {

namespace {

struct StopRequest {
    Event event;
    int error = 0;

    StopRequest()
    {
        // An unnamed event: its eventfd stays readable once the handler has
        // written to it.
        if (!Event::Create(std::string(), event) || !event.SetOnTerminationSignals()) {
            error = errno;
            event = Event();
        }
    }
};

// Set once the handlers are in place; before that no stop was asked for.
std::atomic<const StopRequest*> installed{nullptr};

StopRequest& TheStopRequest()
{
    static StopRequest request;
    if (request.event.IsValid())
        installed.store(&request);
    return request;
}

} // namespace

int CatchStopSignals()
{
    StopRequest& request = TheStopRequest();
    if (!request.event.IsValid()) {
        errno = request.error;
        return -1;
    }
    return request.event.WaitFd();
}

bool IsStopSignalled()
{
    const StopRequest* request = installed.load();
    return request && request->event.IsSet();
}

void EndProcessNow(int exitCode)
{
    ::_exit(exitCode);
}

} // namespace platform
