/*
 * Polls the local address list on its own thread and asks for a restart when two consecutive
 * readings have no usable address in common. The loop takes one reading as its baseline, then
 * waits a period, reads again and compares. Stop signals the thread's aborter, which ends the wait
 * with an exception, and then joins.
 */
#include "server/supervisor/AddressWatcher.h"

#include "foundation/core/KTException.h"
#include "foundation/net/XLocalAddresses.h"
#include "server/common/ControlCommands.h"

bool AddressesCallForRestart(const XStrList& previous, const XStrList& current)
{
    bool currentUsable = false;
    for (int64_t i = 0; i < current.GetCount(); ++i)
        currentUsable = currentUsable || !current.IsLoopbackAt(i);
    if (!currentUsable)
        return false;
    for (int64_t i = 0; i < previous.GetCount(); ++i) {
        if (!previous.IsLoopbackAt(i) && current.Contains(previous.At(i).GetText(), false))
            return false;
    }
    return true;
}

AddressWatcher::AddressWatcher()
    : AddressWatcher(Options{std::chrono::milliseconds(15000), [] { return GetLocalIPv4Addresses(); },
                             [] { PostControlMessage('r', -1); }})
{
}

AddressWatcher::AddressWatcher(Options options)
    : options_(std::move(options)), thread_("AddressWatcher", KT::thread::ownAborter)
{
}

void AddressWatcher::Start()
{
    thread_.start([this] { WatchLocalAddresses(); });
}

void AddressWatcher::Stop()
{
    if (KT::aborter* a = thread_.getAborter())
        a->signal();
    thread_.join();
}

void AddressWatcher::WatchLocalAddresses()
{
    XStrList previous = options_.read();
    const double seconds = std::chrono::duration<double>(options_.period).count();
    try {
        for (;;) {
            // Nothing to wait for but the thread's own aborter: the stop.
            KT::waitAny({}, seconds);
            XStrList current = options_.read();
            if (AddressesCallForRestart(previous, current))
                options_.restart();
            previous = current;
        }
    } catch (const KT::user_abort&) {
    }
}
