/*
 * Runs the discovery (SSDP) side of a set of UPnP devices and starts and stops the devices with
 * it. Start opens one multicast listening socket, joins the group on each usable interface, then
 * starts the devices and two threads. The listener thread hands searches to the devices, which
 * queue their answers through ScheduleAnswers, and sends each queued answer when it is due. The
 * announcer thread refreshes the interfaces and repeats the alive messages at a fixed interval.
 * One stop event ends both threads, after which Stop says goodbye for the devices and stops them.
 */
#include "kit/PltUPnP.h"

#include "kit/internal/HttpParser.h"
#include "kit/internal/LoopFaults.h"
#include "kit/internal/Ssdp.h"
#include "kit/internal/SsdpResponder.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace kit::internal;

namespace {

// Multicast hops of discovery messages: enough for a home network's
// switches and access points, never beyond.
constexpr int kMulticastTtl = 4;
// Search answers waiting for their time; a flood of searches cannot make the
// engine hold more.
constexpr size_t kMaxPendingAnswers = 256;

// The announcer's real clock. A wait is cut into pieces of at most 1,000,000 ms so that the count
// fits the int of the poll: 2,500,000 ms takes two full pieces and one of 500,000. A readable stop
// event ends it early with false, and less than a millisecond left counts as reached.
class SteadyAnnounceClock : public PLT_AnnounceClock {
public:
    Clock::time_point Now() override { return Clock::now(); }
    bool WaitUntil(Clock::time_point at, int stopFd) override
    {
        for (;;) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
            if (ms <= 0)
                return true;
            if (platform::WaitReadable(stopFd, static_cast<int>(std::min<long long>(ms, 1000000))))
                return false;
        }
    }
};

// The sender socket is shared between copies, so a thread sending from a copied list keeps it open
// even when RefreshInterfaces drops the interface meanwhile.
struct Interface {
    uint32_t index;
    uint32_t address;
    uint32_t netmask;
    std::shared_ptr<platform::UniqueFd> sender;
};

// Holds the local address rather than a socket; the interface is looked up at sending time, since
// it may have gone by then.
struct PendingAnswer {
    Clock::time_point due;
    uint32_t localAddress;
    uint32_t to;
    uint16_t port;
    std::string datagram;
};

} // namespace

// Locks are taken in the order lock, interfaceLock, answerLock: Start and AddDevice announce while
// holding lock, and Stop takes answerLock inside interfaceLock. Code holding a later one must not
// ask for an earlier one, or two threads can block each other.
struct PLT_UPnP::Impl : SsdpResponder {
    mutable std::mutex lock; // devices and running
    std::vector<PLT_DeviceHostReference> devices;
    bool running = false;
    std::shared_ptr<PLT_AnnounceClock> clock = std::make_shared<SteadyAnnounceClock>();
    std::function<void()> listenRoundHook; // for tests; set before the start

    platform::UniqueFd listenFd;
    // Stays signalled until Start resets it, so one signal reaches both loops and also any pause
    // after a failed round.
    platform::EventFd stop;
    std::thread listener;
    std::thread announcer;

    std::mutex interfaceLock;
    std::vector<Interface> interfaces;

    std::mutex answerLock;
    std::vector<PendingAnswer> answers;
    // Used under answerLock, since the generator is not safe for concurrent calls.
    std::mt19937 random {std::random_device {}()};

    void ScheduleAnswers(uint32_t localAddress, uint32_t to, uint16_t port, int mxSeconds,
                         std::vector<std::string> datagrams) override
    {
        std::lock_guard guard(answerLock);
        // The answers to one search are queued together or not at all: with 250 waiting, 6 more
        // fit, but 7 are all dropped.
        if (answers.size() + datagrams.size() > kMaxPendingAnswers)
            return;
        // Spread over MX so that many devices do not answer at the same
        // instant, but keep a margin so the last answer is in time.
        const int spreadMs = std::max(0, mxSeconds * 1000 - 250);
        // An MX of 3 gives delays from 0 to 2750 ms, drawn separately for each datagram. With an
        // MX of 0 the spread would be -250, so it is raised to 0, because the distribution needs
        // an upper bound not below the lower one.
        std::uniform_int_distribution<int> pick(0, spreadMs);
        const auto now = Clock::now();
        for (std::string& d : datagrams)
            answers.push_back({now + std::chrono::milliseconds(pick(random)), localAddress, to, port, std::move(d)});
    }

    std::vector<Interface> Interfaces()
    {
        std::lock_guard guard(interfaceLock);
        return interfaces;
    }

    // Returns a copy so that the loops call into devices without holding lock; the references keep
    // the devices alive for the round.
    std::vector<PLT_DeviceHostReference> Devices()
    {
        std::lock_guard guard(lock);
        return devices;
    }

    void RefreshInterfaces()
    {
        std::vector<platform::IPv4Interface> all;
        if (!platform::ListIPv4Interfaces(all))
            return; // keep the interfaces known so far until the system answers again
        std::vector<platform::IPv4Interface> listed;
        for (platform::IPv4Interface& i : all) {
            // Loopback is taken even without the multicast flag, so programs on the same machine
            // can find the devices.
            if (i.multicast || i.loopback)
                listed.push_back(std::move(i));
        }
        std::lock_guard guard(interfaceLock);
        std::vector<Interface> next;
        for (const platform::IPv4Interface& i : listed) {
            // Index and address must both match. An interface that got a new address is therefore
            // a new entry with its own membership and sender, and the old entry is left below.
            auto known = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& k) {
                return k.index == i.index && k.address == i.address;
            });
            if (known != interfaces.end()) {
                known->netmask = i.netmask;
                next.push_back(*known);
                continue;
            }
            if (!platform::JoinMulticastGroup(listenFd.Get(), kSsdpGroup, i.address))
                continue;
            platform::UniqueFd sender;
            if (!platform::OpenMulticastSender(i.address, kMulticastTtl, sender)) {
                // Undoes the join, so that the next refresh starts afresh with this interface; a
                // membership left behind would make the repeated join fail.
                platform::LeaveMulticastGroup(listenFd.Get(), kSsdpGroup, i.address);
                continue;
            }
            next.push_back({i.index, i.address, i.netmask, std::make_shared<platform::UniqueFd>(std::move(sender))});
        }
        for (const Interface& old : interfaces) {
            const bool kept = std::any_of(next.begin(), next.end(), [&](const Interface& n) {
                return n.index == old.index && n.address == old.address;
            });
            // The membership belongs to the listening socket, which outlives the interface list,
            // so it has to be given up explicitly.
            if (!kept)
                platform::LeaveMulticastGroup(listenFd.Get(), kSsdpGroup, old.address);
        }
        interfaces = std::move(next);
    }

    void Announce(PLT_DeviceHost& device, bool alive)
    {
        const std::vector<SsdpTarget> targets = DeviceTargets(device);
        const std::string server = NPT_HttpDefaults::GetServerHeader();
        for (const Interface& i : Interfaces()) {
            // The location differs per interface, because each network has to be given the address
            // by which it reaches this host. With 2 interfaces and 5 targets, one round sends 10
            // datagrams.
            const std::string location = "http://" + platform::FormatIPv4Address(i.address) + ":"
                + std::to_string(device.GetPort()) + device.GetDescriptionUrlPath();
            for (const SsdpTarget& t : targets) {
                const std::string text = alive ? FormatAlive(t, location, device.GetLeaseTime(), server) : FormatByeBye(t);
                // Datagrams may be lost anyway; the next round repeats them.
                (void)platform::SendDatagram(i.sender->Get(), text.data(), text.size(), kSsdpGroup, kSsdpPort);
            }
        }
    }

    // The device is started before it is announced, since the location contains its port. One that
    // fails to start is not announced and is passed over by the loops, which check IsStarted.
    void StartDevice(PLT_DeviceHost& device)
    {
        if (device.Start(*this) == NPT_SUCCESS)
            Announce(device, true);
    }

    void SendDueAnswers()
    {
        std::vector<PendingAnswer> due;
        {
            std::lock_guard guard(answerLock);
            const auto now = Clock::now();
            // Moves the answers not yet due to the front and the due ones to the back, where they
            // are taken out in one piece. Sending happens after the lock is released, so
            // ScheduleAnswers does not wait for the network.
            auto split = std::partition(answers.begin(), answers.end(), [&](const PendingAnswer& a) { return a.due > now; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(answers.end()));
            answers.erase(split, answers.end());
        }
        if (due.empty())
            return;
        const std::vector<Interface> list = Interfaces();
        for (const PendingAnswer& a : due) {
            // Answers leave through the interface the search came in on; if that has gone
            // meanwhile, the answer is dropped.
            auto i = std::find_if(list.begin(), list.end(), [&](const Interface& k) { return k.address == a.localAddress; });
            if (i != list.end())
                (void)platform::SendDatagram(i->sender->Get(), a.datagram.data(), a.datagram.size(), a.to, a.port);
        }
    }

    // The listener's wait in milliseconds: 2300 to go gives 1000, and an overdue answer gives 0,
    // so it is sent in the coming round. With nothing queued the wait is still limited to a
    // second.
    int MsToNextAnswer()
    {
        std::lock_guard guard(answerLock);
        if (answers.empty())
            return 1000;
        auto first = std::min_element(answers.begin(), answers.end(),
                                      [](const PendingAnswer& a, const PendingAnswer& b) { return a.due < b.due; });
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first->due - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
    }

    void OnDatagram(const char* data, const platform::Datagram& d)
    {
        const std::string_view text(data, d.length);
        SearchRequest search;
        if (!ParseSearchRequest(text, search))
            return;
        // The interface it came in on, and only from a requester of its subnets.
        const std::vector<Interface> list = Interfaces();
        const Interface* from = nullptr;
        for (const Interface& i : list) {
            // An interface with several addresses has several entries with the same index, so the
            // subnet test also picks the address that the requester can reach.
            if (i.index == d.interfaceIndex && InSubnet(d.sourceAddress, i.address, i.netmask)) {
                from = &i;
                break;
            }
        }
        if (!from)
            return;
        ParsedHead head;
        ParseRequestHead(text.substr(0, FindHeadEnd(text)), head);
        NPT_HttpUrl url;
        // A search names no resource; its request line carries "*" as the target.
        url.SetPath("*");
        NPT_HttpRequest request(url, head.method.c_str(), head.protocol.c_str());
        for (const auto& h : head.headers)
            request.GetHeaders().AddHeader(h.first.c_str(), h.second.c_str());
        // The local end is the matched interface's address, which belongs to the same list in
        // which SendDueAnswers looks up the sender.
        const NPT_HttpRequestContext context(NPT_SocketAddress(NPT_IpAddress(from->address), kSsdpPort),
                                             NPT_SocketAddress(NPT_IpAddress(d.sourceAddress), d.sourcePort));
        for (const PLT_DeviceHostReference& device : Devices()) {
            if (device->IsStarted())
                device->OnSsdpPacket(request, context);
        }
    }

    // The pause of a loop after a round that failed: false as soon as the
    // engine stops.
    bool PauseUnlessStopped(std::chrono::milliseconds pause) const
    {
        return !platform::WaitReadable(stop.Fd(), static_cast<int>(pause.count()));
    }

    // The pause given to LoopFaults waits on the stop event rather than sleeping, so Stop does not
    // have to sit out the pause after a failed round.
    void ListenLoop()
    {
        LoopFaults("the SSDP listener's round failed", [this](std::chrono::milliseconds pause) {
            return PauseUnlessStopped(pause);
        }).Run([this](LoopFaults& faults) { ListenRounds(faults); });
    }

    void ListenRounds(LoopFaults& faults)
    {
        char buffer[8192];
        for (;;) {
            if (listenRoundHook)
                listenRoundHook();
            const platform::WaitResult w =
                platform::WaitSocket(listenFd.Get(), platform::kWaitReadable, stop.Fd(), MsToNextAnswer());
            // Answers still queued are not sent once the engine stops; Stop discards them.
            if (w == platform::WaitResult::Woken)
                return;
            if (w == platform::WaitResult::Ready) {
                platform::Datagram d;
                // At most 64 datagrams are read per round, so a steady stream of them cannot hold
                // off the due answers or the look at the stop event.
                for (int n = 0; n < 64 && platform::ReceiveDatagram(listenFd.Get(), buffer, sizeof buffer, d); ++n)
                    OnDatagram(buffer, d);
            }
            SendDueAnswers();
            faults.RoundPassed();
        }
    }

    void AnnounceLoop()
    {
        LoopFaults("the SSDP announcer's round failed", [this](std::chrono::milliseconds pause) {
            return PauseUnlessStopped(pause);
        }).Run([this](LoopFaults& faults) { AnnounceRounds(faults); });
    }

    void AnnounceRounds(LoopFaults& faults)
    {
        for (;;) {
            // The wait comes first because StartDevice has already announced each device. The
            // interval is counted from the end of the previous round, so the time a round takes is
            // added to it.
            const auto next = clock->Now() + std::chrono::seconds(kAnnounceIntervalSeconds);
            if (!clock->WaitUntil(next, stop.Fd()))
                return;
            // Refreshing before announcing lets a network that appeared since the last round hear
            // the devices in this one, and joins the group there for searches.
            RefreshInterfaces();
            for (const PLT_DeviceHostReference& device : Devices()) {
                if (device->IsStarted())
                    Announce(*device, true);
            }
            faults.RoundPassed();
        }
    }
};

PLT_UPnP::PLT_UPnP() : impl_(std::make_unique<Impl>()) {}

PLT_UPnP::~PLT_UPnP()
{
    // The threads use the Impl and must be joined before it goes; destroying a std::thread that is
    // still joinable would end the process.
    Stop();
    std::lock_guard guard(impl_->lock);
    impl_->devices.clear();
}

NPT_Result PLT_UPnP::AddDevice(PLT_DeviceHostReference device)
{
    if (!device)
        return NPT_ERROR_INVALID_PARAMETERS;
    // Held across both the insertion and the start, so a concurrent Start either sees the device
    // in its own loop or has finished and leaves the starting to this call.
    std::lock_guard guard(impl_->lock);
    impl_->devices.push_back(device);
    if (impl_->running)
        impl_->StartDevice(*device);
    return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::Start()
{
    Impl& s = *impl_;
    std::lock_guard guard(s.lock);
    if (s.running)
        return NPT_SUCCESS;
    // The event is created once and kept across restarts.
    if (!s.stop.IsValid() && !platform::EventFd::Create(s.stop))
        return NPT_FAILURE;
    if (!platform::OpenMulticastListener(kSsdpPort, s.listenFd))
        return NPT_ERROR_BIND_FAILED;
    // The signal of an earlier Stop is still pending and would end the new loops at once.
    s.stop.Reset();
    // Has to precede the devices' start, whose first announcement goes to the interfaces found
    // here.
    s.RefreshInterfaces();
    if (!platform::StartThread(s.listener, [&s] {
            platform::SetCurrentThreadName("ssdp-listen");
            s.ListenLoop();
        })) {
        s.listenFd.Reset();
        return NPT_FAILURE;
    }
    s.running = true;
    for (const PLT_DeviceHostReference& device : s.devices)
        s.StartDevice(*device);
    // If this fails the thread object stays empty, which is why Stop tests joinable before
    // joining.
    if (!platform::StartThread(s.announcer, [&s] {
            platform::SetCurrentThreadName("ssdp-announce");
            s.AnnounceLoop();
        })) {
        // Without the cadence the devices still answer searches.
    }
    return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::Stop()
{
    Impl& s = *impl_;
    std::vector<PLT_DeviceHostReference> devices;
    {
        // The lock is released before the joins below: both loops take it in Devices, and waiting
        // for them while holding it would deadlock.
        std::lock_guard guard(s.lock);
        if (!s.running)
            return NPT_SUCCESS;
        s.running = false;
        devices = s.devices;
    }
    s.stop.Signal();
    if (s.listener.joinable())
        s.listener.join();
    if (s.announcer.joinable())
        s.announcer.join();
    // Every port goes before anything waits: a device's stop waits for its
    // requests, which may wait on a share that stopped answering, and a new
    // engine (a restarted process) may want the ports meanwhile.
    {
        // Both threads have ended, so nothing reads from the socket any more. Closing it also ends
        // its group memberships, so no separate leave is needed.
        std::lock_guard guard(s.interfaceLock);
        s.listenFd.Reset();
    }
    for (const PLT_DeviceHostReference& device : devices)
        device->StopAccepting();
    for (const PLT_DeviceHostReference& device : devices) {
        if (device->IsStarted()) {
            // The goodbye goes out through the interface senders, so the list must not be cleared
            // before this loop is done.
            s.Announce(*device, false);
            device->Stop();
        }
    }
    std::lock_guard guard(s.interfaceLock);
    // The next Start opens a new listening socket without memberships. Entries left here would
    // pass as known in RefreshInterfaces, and the group would not be joined for them.
    s.interfaces.clear();
    std::lock_guard answers(s.answerLock);
    s.answers.clear();
    return NPT_SUCCESS;
}

bool PLT_UPnP::IsRunning() const
{
    std::lock_guard guard(impl_->lock);
    return impl_->running;
}

// A null clock keeps the current one. Set it before Start, because the announcer reads the pointer
// without the lock.
void PLT_UPnP::SetAnnounceClockForTesting(std::shared_ptr<PLT_AnnounceClock> clock)
{
    std::lock_guard guard(impl_->lock);
    if (clock)
        impl_->clock = std::move(clock);
}

// An empty function removes the hook; otherwise it runs on the listener thread at the beginning of
// each round, before the wait.
void PLT_UPnP::SetListenRoundHookForTesting(std::function<void()> hook)
{
    std::lock_guard guard(impl_->lock);
    impl_->listenRoundHook = std::move(hook);
}
