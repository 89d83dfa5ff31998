#pragma once

// Event subscriptions of one device's services and the delivery of their
// notifications.
//
// A subscriber's callback must be an http URL on the subscriber's own
// address: a server that posted notifications wherever a request told it to
// could be made to send traffic to any third party. Each service keeps at
// most kMaxPerAddress subscriptions of one address (a new one replaces the
// oldest) and kMaxPerService in all (then a new one replaces the oldest of
// the address that holds the most, so that a few addresses cannot lock every
// other control point out).
//
// Deliveries never wait on each other: one thread drives every subscriber's
// notification at once over non-blocking sockets, each subscriber with its
// own queue and at most one notification in flight, each callback bounded
// (kConnectMs to connect, kAnswerMs from then on for the exchange). A
// subscriber that took none of kMaxFailedInRow notifications in a row is
// cancelled.

#include "kit/NptHttp.h"
#include "kit/PltEventClock.h"
#include "kit/PltService.h"

#include "platform/EventFd.h"
#include "platform/NetSockets.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kit::internal {

class LoopFaults;

// Sets a function that the event thread of every publisher calls at the
// start of each of its rounds, holding the publisher's lock: a test's way to
// make a round fail. Null unsets it.
void SetGenaRoundHookForTesting(void (*hook)());

class GenaPublisher : public PLT_ServiceEventSink {
public:
    static constexpr size_t kMaxPerAddress = 16;
    static constexpr size_t kMaxPerService = 128;
    static constexpr unsigned kMinTimeout = 60;
    static constexpr unsigned kMaxTimeout = 1800;
    // The first notification waits until the SUBSCRIBE answer is written and
    // this long after the request was answered: a control point that gets it
    // before it has read that answer does not know the SID yet, and some
    // (GUPnP 1.6) then answer 200 OK and drop it.
    static constexpr int kInitialDelayMs = 100;
    // A refused first notification is offered again, this many times in
    // all, this far apart.
    static constexpr int kInitialAttempts = 4;
    static constexpr int kInitialRetryMs = 250;
    // One callback gets this long to take the connection, and then this long
    // to take the request and answer it.
    static constexpr int kConnectMs = 1000;
    static constexpr int kAnswerMs = 3000;
    // Notifications waiting for one subscriber; older ones are dropped.
    static constexpr size_t kMaxQueued = 32;
    // Notifications in a row that no callback of a subscriber took before it
    // is cancelled.
    static constexpr unsigned kMaxFailedInRow = 3;

    GenaPublisher();
    ~GenaPublisher() override;

    // The clock to go by (default: the steady clock); set it before Start.
    void SetClock(std::shared_ptr<PLT_EventClock> clock);
    void Start();
    // Stops timers and deliveries and forgets every subscription.
    void Stop();

    // SUBSCRIBE (new or renewal) and UNSUBSCRIBE on a service's event URL.
    void HandleSubscribe(PLT_Service& service, const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                         NPT_HttpResponse& response);
    void HandleUnsubscribe(PLT_Service& service, const NPT_HttpRequest& request, NPT_HttpResponse& response);

    void OnStateVariableChanged(PLT_Service& service, const PLT_StateVariable& variable) override;

    // The count of live subscriptions of a service (for tests).
    size_t CountSubscriptions(const PLT_Service& service);

private:
    using TimePoint = PLT_EventClock::TimePoint;

    struct Callback {
        uint32_t address;
        uint16_t port;
        std::string path;
        std::string host; // "a.b.c.d:port"
    };
    struct Message {
        uint32_t seq;
        std::string body;
    };
    // One NOTIFY exchange with one callback.
    struct Delivery {
        enum class Phase { Connecting, Sending, Reading };
        uint64_t key; // this exchange's key in the poll set
        platform::UniqueFd socket;
        Phase phase = Phase::Connecting;
        std::string request;
        size_t sent = 0;
        std::string answer;
        TimePoint deadline;
    };
    struct Subscription {
        std::string sid;
        PLT_Service* service;
        uint32_t remoteAddress;
        std::vector<Callback> callbacks;
        TimePoint expires;
        uint64_t order; // younger subscriptions have higher numbers
        uint32_t nextSeq = 0;
        // The first notification goes out once the SUBSCRIBE answer is
        // written and its time has come.
        TimePoint initialDue;
        bool answerWritten = false;
        bool initialQueued = false;
        std::deque<Message> queue;
        // The notification being offered: the attempt (a pass over every
        // callback), the callback being tried, and when the next attempt
        // may start.
        std::optional<Message> current;
        int attempt = 0;
        size_t callback = 0;
        TimePoint retryAt {};
        std::unique_ptr<Delivery> delivery;
        unsigned failedInRow = 0;
        bool cancelled = false;
    };
    struct Moderated {
        PLT_Service* service;
        std::string variable;
        TimePoint due;
    };
    using SubscriptionMap = std::multimap<const PLT_Service*, std::shared_ptr<Subscription>>;

    // The event thread's body: RunRounds behind the loop's exception
    // boundary.
    void Run();
    void RunRounds(LoopFaults& faults);
    // The pause after a round that failed: waits pause (lock not held) and
    // gives true, or false as soon as the publisher stops.
    bool PauseRounds(std::chrono::milliseconds pause);
    // Everything that became due: moderated changes, first notifications,
    // time-outs and the next deliveries (lock held).
    void TickLocked();
    TimePoint NextDueLocked(TimePoint now) const;
    void Wake() const;
    // Queues body for every live subscriber of the service (lock held).
    void QueueForServiceLocked(PLT_Service& service, const std::string& body);
    void QueueLocked(Subscription& subscription, const std::string& body);
    // Starts the subscriber's next exchange when nothing is in flight and
    // something may go.
    void StartNextLocked(Subscription& subscription, TimePoint now);
    bool ConnectLocked(Subscription& subscription, TimePoint now);
    void OnSocketLocked(Subscription& subscription, uint32_t events, TimePoint now);
    void CallbackFailedLocked(Subscription& subscription, TimePoint now);
    void MessageDoneLocked(Subscription& subscription, bool delivered);
    void EraseLocked(SubscriptionMap::iterator which);
    void RemoveExpiredLocked();
    std::string MakeBody(const std::vector<std::pair<NPT_String, NPT_String>>& values) const;

    std::mutex lock_;
    std::shared_ptr<PLT_EventClock> clock_;
    SubscriptionMap subscriptions_;
    std::vector<Moderated> moderated_;
    platform::Poller poller_;
    platform::EventFd wake_;
    std::thread thread_;
    uint64_t nextOrder_ = 0;
    uint64_t nextKey_ = 1; // 0 is the wake event's
    bool running_ = false;
};

} // namespace kit::internal
