#pragma once

// Event subscriptions of one device's services and the delivery of their
// notifications.
//
// A subscriber's callback must be an http URL on the subscriber's own
// address: a server that posted notifications wherever a request told it to
// could be made to send traffic to any third party. Each service keeps at
// most kMaxPerAddress subscriptions of one address (a new one replaces the
// oldest) and kMaxPerService in all (then new ones get 503). Deliveries run
// on their own threads, never on the HTTP tasks, and each is bounded
// (connect kConnectMs, the whole exchange kExchangeMs).

#include "kit/NptHttp.h"
#include "kit/PltService.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KT {
class threadPool;
}

namespace kit::internal {

class GenaPublisher : public PLT_ServiceEventSink {
public:
    static constexpr size_t kMaxPerAddress = 16;
    static constexpr size_t kMaxPerService = 128;
    static constexpr unsigned kMinTimeout = 60;
    static constexpr unsigned kMaxTimeout = 1800;
    static constexpr int kConnectMs = 2000;
    // The first notification is offered this many times, this far apart.
    static constexpr int kInitialAttempts = 4;
    static constexpr int kInitialRetryMs = 250;
    static constexpr int kExchangeMs = 5000;
    // Notifications waiting for one subscriber; older ones are dropped.
    static constexpr size_t kMaxQueued = 32;

    GenaPublisher();
    ~GenaPublisher() override;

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
    using Clock = std::chrono::steady_clock;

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
    struct Subscription {
        std::string sid;
        PLT_Service* service;
        uint32_t remoteAddress;
        std::vector<Callback> callbacks;
        Clock::time_point expires;
        Clock::time_point created;
        uint32_t nextSeq = 0;
        bool initialSent = false;
        bool busy = false;
        std::deque<Message> queue;
    };
    struct Moderated {
        PLT_Service* service;
        std::string variable;
        Clock::time_point due;
    };

    void TimerLoop();
    // Queues body for every live subscriber of the service (lock held).
    void QueueForServiceLocked(PLT_Service& service, const std::string& body);
    void QueueLocked(const std::shared_ptr<Subscription>& subscription, const std::string& body);
    void Drain(std::shared_ptr<Subscription> subscription);
    // Waits before offering a first notification again; false once stopping.
    bool PauseBeforeRetry();
    bool Deliver(const Subscription& subscription, const Callback& callback, const Message& message);
    void RemoveExpiredLocked();
    std::string MakeBody(const std::vector<std::pair<NPT_String, NPT_String>>& values) const;

    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<const PLT_Service*, std::shared_ptr<Subscription>> subscriptions_;
    std::vector<Moderated> moderated_;
    std::unique_ptr<KT::threadPool> deliveries_;
    std::thread timer_;
    bool running_ = false;
};

} // namespace kit::internal
