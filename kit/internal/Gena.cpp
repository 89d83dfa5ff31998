/*
 * Accepts UPnP event subscriptions over HTTP and posts each variable change to the subscribers as
 * a NOTIFY request. Request handlers and variable changes only edit shared state under lock_ and
 * signal an event; a single event thread does the network work. Each round of that thread sleeps
 * until the next due time or a socket event, advances the exchanges that reported something, then
 * handles what fell due. A body passes from a subscription's queue to its current message and then
 * to a delivery, which ends in success, the next callback, a retry or a dropped message. Methods
 * ending in Locked expect the caller to hold lock_.
 */
#include "kit/internal/Gena.h"

#include "kit/internal/HttpParser.h"
#include "kit/internal/LoopFaults.h"
#include "kit/internal/XmlTree.h"

#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>

namespace kit::internal {

namespace {

// Exchanges take their poll keys from nextKey_, which starts at 1, so 0 can only mean the wake
// event.
constexpr uint64_t kWakeKey = 0;
// The longest the event thread sleeps without looking at the clock (so that
// expired subscriptions go even when nothing else happens).
constexpr int kLongestWaitMs = 1000;
// Bounds the bytes gathered from a subscriber that keeps sending without ever ending its status
// line.
constexpr size_t kMaxAnswerHead = 4096;

// Shared by every publisher in the process. Atomic because the event threads read it while another
// thread may set it.
std::atomic<void (*)()> roundHook{nullptr};

class SteadyEventClock : public PLT_EventClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Milliseconds from now until due, rounded up, within 0..kLongestWaitMs.
int MillisecondsUntil(PLT_EventClock::TimePoint now, PLT_EventClock::TimePoint due)
{
    // Also keeps a due time in the past from giving a negative wait.
    if (due <= now)
        return 0;
    // Rounding down would turn the last 0.4 ms into a wait of 0, and the event thread would spin
    // until the time came; rounded up it sleeps 1 ms and finds the work due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::min<long long>(ms, kLongestWaitMs));
}

// True when an answer's status line says 2xx; false for any other status;
// empty while the status line is not complete.
std::optional<bool> AnswerAccepted(const std::string& answer)
{
    // A status line may arrive in pieces, so nothing is judged before its newline is there.
    if (answer.find('\n') == std::string::npos)
        return std::nullopt;
    // In "HTTP/1.1 200" the version ends at index 7, the blank is at 8 and the first status digit
    // at 9; those 12 characters are the shortest line accepted.
    return answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0 && answer[9] == '2';
}

// Builds a random version 4 UUID from two 64-bit draws: the literal 4 is the version digit, and
// 0x8000 over 14 random bits sets the variant, so the fourth group starts with 8, 9, a or b.
std::string NewSid()
{
    // The generator is shared by all publishers, whose own locks don't exclude each other, so it
    // needs a lock of its own.
    static std::mutex lock;
    static std::mt19937_64 random(std::random_device {}());
    std::lock_guard guard(lock);
    const uint64_t a = random();
    const uint64_t b = random();
    // The text takes 41 characters ("uuid:" and 36 for the UUID) plus the terminator.
    char text[48];
    std::snprintf(text, sizeof text, "uuid:%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

// These answers carry no body; the explicit length of 0 tells the client not to wait for one.
void SetStatus(NPT_HttpResponse& response, int status, const char* reason)
{
    response.SetStatus(status, reason);
    if (NPT_HttpEntity* entity = response.GetEntity())
        entity->SetContentLength(0);
}

// "Second-N" clamped to the allowed range; "infinite", a missing or an
// unreadable value give the longest.
unsigned ReadTimeout(const NPT_String* header)
{
    if (!header)
        return GenaPublisher::kMaxTimeout;
    std::string_view text = NPT_TrimBlanks(*header);
    if (!NPT_StartsWithNoCase(text, "Second-"))
        return GenaPublisher::kMaxTimeout;
    // 7 is the length of "Second-", whose presence was just checked.
    text.remove_prefix(7);
    uint64_t value = 0;
    // At most 9 digits are read, so the value fits the cast to unsigned below. "Second-30" gives
    // 60, "Second-300" gives 300 and "Second-86400" gives 1800.
    if (text.size() > 9 || !ParseDecimal(text, value))
        return GenaPublisher::kMaxTimeout;
    return std::clamp(static_cast<unsigned>(value), GenaPublisher::kMinTimeout, GenaPublisher::kMaxTimeout);
}

// The granted time goes back to the subscriber, since clamping may have made it differ from the
// time asked for.
void SetSubscribedHeaders(NPT_HttpResponse& response, const std::string& sid, unsigned seconds)
{
    response.GetHeaders().SetHeader("SID", sid.c_str());
    response.GetHeaders().SetHeader("TIMEOUT", ("Second-" + std::to_string(seconds)).c_str());
}

} // namespace

// A clock is in place from the start and SetClock ignores null, so clock_ can be used without a
// check.
GenaPublisher::GenaPublisher() : clock_(std::make_shared<SteadyEventClock>()) {}

GenaPublisher::~GenaPublisher()
{
    Stop();
}

// Ignored while the publisher runs: due times already stored were taken from the old clock and
// would mean nothing on another.
void GenaPublisher::SetClock(std::shared_ptr<PLT_EventClock> clock)
{
    std::lock_guard guard(lock_);
    if (!running_ && clock)
        clock_ = std::move(clock);
}

void GenaPublisher::Start()
{
    std::lock_guard guard(lock_);
    if (running_)
        return;
    // Built as locals and moved into the members only once all three steps succeed, so a failed
    // start leaves the members as they were.
    platform::Poller poller;
    platform::EventFd wake;
    if (!platform::Poller::Create(poller) || !platform::EventFd::Create(wake)
        || !poller.Add(wake.Fd(), platform::Poller::kReadable, kWakeKey))
        return; // without a poll set nothing can be delivered; subscriptions get 503
    poller_ = std::move(poller);
    wake_ = std::move(wake);
    // Set before the thread exists, because the thread's loop ends as soon as it finds running_
    // false. The thread can't look before this method returns, as lock_ is held until then.
    running_ = true;
    if (!platform::StartThread(thread_, [this] {
            platform::SetCurrentThreadName("gena-events");
            Run();
        })) {
        running_ = false;
        return;
    }
    // After a clock jump the sleep in progress may be too long; the wake makes the thread work out
    // its wait anew.
    clock_->SetOnJump([this] { Wake(); });
}

// Can be called repeatedly, or without a successful Start: the wake event, the thread and the
// containers are each left alone or simply found empty.
void GenaPublisher::Stop()
{
    {
        std::lock_guard guard(lock_);
        // Cleared before the wake, so that a thread roused by it is sure to see the stop.
        running_ = false;
        if (wake_.IsValid())
            Wake();
    }
    clock_->SetOnJump({});
    // Joined without lock_, which the thread needs in order to notice the stop and leave its loop.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard guard(lock_);
    subscriptions_.clear(); // closes the sockets of every exchange
    moderated_.clear();
}

// Takes no lock, so it can be called with lock_ held or, as on a clock jump, without it. The event
// stays readable until reset, so a signal sent just before the thread starts waiting isn't lost.
void GenaPublisher::Wake() const
{
    wake_.Signal();
}

// Removes expired entries first, so the count doesn't depend on when the event thread last ran.
size_t GenaPublisher::CountSubscriptions(const PLT_Service& service)
{
    std::lock_guard guard(lock_);
    RemoveExpiredLocked();
    return subscriptions_.count(&service);
}

void GenaPublisher::EraseLocked(SubscriptionMap::iterator which)
{
    // The subscription's exchange closes with it; its weak references (the
    // answer's after-sent step) find nothing any more.
    which->second->cancelled = true;
    subscriptions_.erase(which);
}

// Also collects subscriptions marked cancelled. Must not be called while iterating over
// subscriptions_, since it may erase the element the caller stands on.
void GenaPublisher::RemoveExpiredLocked()
{
    const auto now = clock_->Now();
    for (auto i = subscriptions_.begin(); i != subscriptions_.end();) {
        // A subscription ends at the exact moment of its expiry. The iterator steps on before the
        // erase, which invalidates only the erased element.
        if (i->second->expires <= now || i->second->cancelled)
            EraseLocked(i++);
        else
            ++i;
    }
}

// Renews when a SID is given, otherwise creates a subscription. Expired entries go first, so a
// renewal that comes too late gets 412 and the dead ones don't count against the limits. The lock
// is held to the end, which makes the limit check and the insertion one step.
void GenaPublisher::HandleSubscribe(PLT_Service& service, const NPT_HttpRequest& request,
                                    const NPT_HttpRequestContext& context, NPT_HttpResponse& response)
{
    const NPT_HttpHeaders& headers = request.GetHeaders();
    const NPT_String* sid = headers.GetHeaderValue("SID");
    const NPT_String* nt = headers.GetHeaderValue("NT");
    const NPT_String* callback = headers.GetHeaderValue("CALLBACK");
    const unsigned seconds = ReadTimeout(headers.GetHeaderValue("TIMEOUT"));

    std::lock_guard guard(lock_);
    RemoveExpiredLocked();
    if (!running_) {
        SetStatus(response, 503, "Service Unavailable");
        return;
    }
    if (sid) {
        // Renewal: a SID together with NT or CALLBACK is a malformed request.
        if (nt || callback) {
            SetStatus(response, 400, "Bad Request");
            return;
        }
        auto range = subscriptions_.equal_range(&service);
        for (auto i = range.first; i != range.second; ++i) {
            if (i->second->sid == *sid) {
                // Counted from now, not added to the old expiry, so repeated renewals can't pile
                // up time beyond kMaxTimeout.
                i->second->expires = clock_->Now() + std::chrono::seconds(seconds);
                SetSubscribedHeaders(response, i->second->sid, seconds);
                SetStatus(response, 200, "OK");
                return;
            }
        }
        SetStatus(response, 412, "Precondition Failed");
        return;
    }
    if (!nt || *nt != "upnp:event" || !callback) {
        SetStatus(response, 412, "Precondition Failed");
        return;
    }
    // Every callback must lead back to the subscriber itself.
    const uint32_t remote = context.GetRemoteAddress().GetIpAddress().AsLong();
    std::vector<Callback> callbacks;
    std::string_view rest = *callback;
    // Takes one URL in angle brackets per pass. With "<a><b>", open is 0 and close 2, giving "a";
    // dropping 3 characters leaves "<b>" for the next pass.
    for (;;) {
        const size_t open = rest.find('<');
        if (open == std::string_view::npos)
            break;
        const size_t close = rest.find('>', open);
        if (close == std::string_view::npos) {
            // An unclosed bracket voids the whole list, including URLs already read, and leads to
            // the 412 below.
            callbacks.clear();
            break;
        }
        const NPT_Url url(std::string(rest.substr(open + 1, close - open - 1)).c_str());
        uint32_t address = 0;
        // The host must be a literal IPv4 address, since names aren't resolved here. One unfit URL
        // refuses the whole request.
        if (!url.IsValid() || url.GetScheme() != "http" || !platform::ParseIPv4Address(url.GetHost(), address)
            || address != remote) {
            SetStatus(response, 412, "Precondition Failed");
            return;
        }
        callbacks.push_back({address, url.GetPort(), url.ToRequestString(),
                             url.GetHost() + ":" + std::to_string(url.GetPort())});
        rest.remove_prefix(close + 1);
    }
    if (callbacks.empty()) {
        SetStatus(response, 412, "Precondition Failed");
        return;
    }
    // Room for the newcomer: one address keeps its newest subscriptions, and
    // a full service lets go of the oldest of the address that holds the
    // most (among equals, the one whose oldest is oldest).
    std::map<uint32_t, std::vector<SubscriptionMap::iterator>> byAddress;
    auto range = subscriptions_.equal_range(&service);
    size_t total = 0;
    for (auto i = range.first; i != range.second; ++i, ++total)
        byAddress[i->second->remoteAddress].push_back(i);
    auto oldestOf = [](const std::vector<SubscriptionMap::iterator>& held) {
        return *std::min_element(held.begin(), held.end(),
                                 [](auto a, auto b) { return a->second->order < b->second->order; });
    };
    // The lookup creates an empty entry for an address that holds nothing yet, hence the skip of
    // empty lists below. With 16 held, the oldest goes and the newcomer makes 16 again; the
    // service's total doesn't grow, so its own limit needs no check in this branch.
    if (byAddress[remote].size() >= kMaxPerAddress) {
        EraseLocked(oldestOf(byAddress[remote]));
        --total;
    } else if (total >= kMaxPerService) {
        const std::vector<SubscriptionMap::iterator>* most = nullptr;
        for (const auto& [address, held] : byAddress) {
            if (held.empty())
                continue;
            if (!most || held.size() > most->size()
                || (held.size() == most->size() && oldestOf(held)->second->order < oldestOf(*most)->second->order))
                most = &held;
        }
        // A full service has at least one address with subscriptions, so most is set here.
        EraseLocked(oldestOf(*most));
        --total;
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->sid = NewSid();
    subscription->service = &service;
    subscription->remoteAddress = remote;
    subscription->callbacks = std::move(callbacks);
    // Handed out under the lock and only ever rising, so the lowest order is the oldest
    // subscription even when two start at the same clock time.
    subscription->order = nextOrder_++;
    const auto now = clock_->Now();
    subscription->expires = now + std::chrono::seconds(seconds);
    subscription->initialDue = now + std::chrono::milliseconds(kInitialDelayMs);
    subscriptions_.emplace(&service, subscription);
    SetSubscribedHeaders(response, subscription->sid, seconds);
    SetStatus(response, 200, "OK");
    // The first notification (SEQ 0, every evented variable) follows the
    // answer, once that is written and a moment has passed for the
    // subscriber to read it.
    std::weak_ptr<Subscription> weak = subscription;
    // The step takes lock_ itself, so it must not run before this method has returned. Holding
    // only a weak pointer, it does nothing when the subscription was dropped before the answer
    // went out.
    response.SetAfterSent([this, weak] {
        std::lock_guard guard(lock_);
        std::shared_ptr<Subscription> s = weak.lock();
        if (!s || !running_)
            return;
        s->answerWritten = true;
        Wake();
    });
}

// The SID is looked up only among this service's subscriptions; one that is missing, unknown,
// expired or belongs to another service gets 412. Erasing also ends a notification in flight.
void GenaPublisher::HandleUnsubscribe(PLT_Service& service, const NPT_HttpRequest& request, NPT_HttpResponse& response)
{
    const NPT_HttpHeaders& headers = request.GetHeaders();
    const NPT_String* sid = headers.GetHeaderValue("SID");
    if (sid && (headers.GetHeader("NT") || headers.GetHeader("CALLBACK"))) {
        SetStatus(response, 400, "Bad Request");
        return;
    }
    std::lock_guard guard(lock_);
    RemoveExpiredLocked();
    if (sid) {
        auto range = subscriptions_.equal_range(&service);
        for (auto i = range.first; i != range.second; ++i) {
            if (i->second->sid == *sid) {
                EraseLocked(i);
                SetStatus(response, 200, "OK");
                return;
            }
        }
    }
    SetStatus(response, 412, "Precondition Failed");
}

// Values are escaped, but names are written as they are and so must be valid XML element names.
std::string GenaPublisher::MakeBody(const std::vector<std::pair<NPT_String, NPT_String>>& values) const
{
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : values) {
        body += "<e:property><" + name + ">" + XmlEscape(value) + "</" + name + "></e:property>";
    }
    body += "</e:propertyset>";
    return body;
}

// A rate of 0 queues the new value at once; any other rate only notes the variable's name, and
// TickLocked reads the value when the period ends.
void GenaPublisher::OnStateVariableChanged(PLT_Service& service, const PLT_StateVariable& variable)
{
    const unsigned rate = service.GetStateVariableRate(variable);
    std::lock_guard guard(lock_);
    if (!running_)
        return;
    if (rate == 0) {
        NPT_String value;
        // Read under lock_, so that when two threads report changes, the body queued last doesn't
        // hold the older value.
        service.GetStateVariableValue(variable.GetName().c_str(), value);
        QueueForServiceLocked(service, MakeBody({{variable.GetName(), value}}));
        return;
    }
    // Moderated: the change waits one period, and every change until then
    // rides along, so the subscribers get the latest value only.
    for (const Moderated& m : moderated_) {
        if (m.service == &service && m.variable == variable.GetName())
            return;
    }
    // With a rate of 2, changes at 0 s, 0.5 s and 1.5 s lead to a single notification at 2 s, with
    // the value of that moment.
    moderated_.push_back({&service, variable.GetName(), clock_->Now() + std::chrono::seconds(rate)});
    Wake();
}

void SetGenaRoundHookForTesting(void (*hook)())
{
    roundHook.store(hook);
}

void GenaPublisher::Run()
{
    LoopFaults("the GENA event thread's round failed", [this](std::chrono::milliseconds pause) {
        return PauseRounds(pause);
    }).Run([this](LoopFaults& faults) { RunRounds(faults); });
}

// Goes by the steady clock rather than clock_, so a replaced clock can neither stretch nor skip
// the pause.
bool GenaPublisher::PauseRounds(std::chrono::milliseconds pause)
{
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (!running_)
                return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        // Woken by a stop or by work for the next round: the round finds the
        // work from what is due, so the wake is spent here and the pause goes
        // on unless the thread is to stop (running_ is cleared before the
        // wake, and looked at after it is spent).
        if (platform::WaitReadable(wake_.Fd(), static_cast<int>(left.count())))
            wake_.Reset();
    }
}

void GenaPublisher::RunRounds(LoopFaults& faults)
{
    std::vector<platform::Poller::Event> events;
    // An exception thrown in a round releases the lock as it unwinds, which PauseRounds relies on
    // to take it.
    std::unique_lock guard(lock_);
    while (running_) {
        if (const auto hook = roundHook.load())
            hook();
        const auto now = clock_->Now();
        const int waitMs = MillisecondsUntil(now, NextDueLocked(now));
        guard.unlock();
        // A failed wait counts as one without events; the tick below still runs.
        if (!poller_.Wait(events, waitMs))
            events.clear();
        guard.lock();
        if (!running_)
            break;
        // Reset before the clock and the queues are looked at: whatever was signalled so far is
        // covered by this round, and a later signal ends the next wait at once.
        wake_.Reset();
        const auto then = clock_->Now();
        for (const platform::Poller::Event& event : events) {
            if (event.key == kWakeKey)
                continue;
            for (auto& [service, subscription] : subscriptions_) {
                // Matched by key, which is never reused, so a late event of an exchange that has
                // ended finds nothing instead of reaching its successor.
                if (subscription->delivery && subscription->delivery->key == event.key) {
                    OnSocketLocked(*subscription, event.events, then);
                    break;
                }
            }
        }
        TickLocked();
        faults.RoundPassed();
    }
}

// Gives the earliest time at which TickLocked has work, at most a second ahead. An exchange in
// flight counts by its deadline, a message between attempts by its retry time, and a waiting queue
// as due now. A first notification whose answer isn't written yet is left out; the after-sent step
// wakes the thread for it.
PLT_EventClock::TimePoint GenaPublisher::NextDueLocked(TimePoint now) const
{
    TimePoint next = now + std::chrono::milliseconds(kLongestWaitMs);
    for (const Moderated& m : moderated_)
        next = std::min(next, m.due);
    for (const auto& [service, s] : subscriptions_) {
        if (s->answerWritten && !s->initialQueued)
            next = std::min(next, s->initialDue);
        if (s->delivery)
            next = std::min(next, s->delivery->deadline);
        else if (s->current)
            next = std::min(next, s->retryAt);
        else if (!s->queue.empty())
            next = now;
    }
    return next;
}

void GenaPublisher::TickLocked()
{
    RemoveExpiredLocked();
    const auto now = clock_->Now();
    // Grouped by service, so variables that fall due together share one notification.
    std::map<PLT_Service*, std::vector<std::string>> due;
    for (auto i = moderated_.begin(); i != moderated_.end();) {
        if (i->due <= now) {
            due[i->service].push_back(i->variable);
            i = moderated_.erase(i);
        } else {
            ++i;
        }
    }
    // Comes before the first notifications: a subscriber still waiting for its first is passed
    // over here and gets the same values with it below.
    for (auto& [service, names] : due) {
        std::vector<std::pair<NPT_String, NPT_String>> values;
        for (const std::string& name : names) {
            NPT_String value;
            service->GetStateVariableValue(name.c_str(), value);
            values.emplace_back(name, value);
        }
        QueueForServiceLocked(*service, MakeBody(values));
    }
    for (auto& [service, s] : subscriptions_) {
        if (s->answerWritten && !s->initialQueued && s->initialDue <= now) {
            // From here on changes are queued for this subscriber as well; none was before, so
            // this message takes SEQ 0.
            s->initialQueued = true;
            QueueLocked(*s, MakeBody(s->service->GetEventedValues()));
        }
        // One check serves both limits, as the deadline is moved from connecting to answering when
        // the connection stands. The next callback can then start in the same tick.
        if (s->delivery && s->delivery->deadline <= now)
            CallbackFailedLocked(*s, now);
        StartNextLocked(*s, now);
    }
    RemoveExpiredLocked(); // those that failed too often
}

void GenaPublisher::QueueForServiceLocked(PLT_Service& service, const std::string& body)
{
    RemoveExpiredLocked();
    auto range = subscriptions_.equal_range(&service);
    for (auto i = range.first; i != range.second; ++i) {
        // A subscriber whose first notification has not gone out yet gets
        // the current values with it instead.
        if (i->second->initialQueued)
            QueueLocked(*i->second, body);
    }
}

void GenaPublisher::QueueLocked(Subscription& subscription, const std::string& body)
{
    // Only waiting messages are dropped, not the one being offered. Numbers aren't given out
    // again: with 1 to 32 waiting, 33 pushes out 1, and the gap in SEQ shows the subscriber that
    // it missed one.
    if (subscription.queue.size() >= kMaxQueued)
        subscription.queue.pop_front();
    subscription.queue.push_back({subscription.nextSeq, body});
    // SEQ runs from 0 up and wraps to 1, never back to 0.
    subscription.nextSeq = subscription.nextSeq == 0xFFFFFFFFu ? 1 : subscription.nextSeq + 1;
    Wake();
}

void GenaPublisher::StartNextLocked(Subscription& s, TimePoint now)
{
    // Goes on past callbacks that fail at once, until an exchange is under way, a retry has to
    // wait, the queue is empty or the subscription is cancelled.
    while (!s.delivery && !s.cancelled) {
        if (!s.current) {
            if (s.queue.empty())
                return;
            s.current = std::move(s.queue.front());
            s.queue.pop_front();
            s.attempt = 0;
            s.callback = 0;
            s.retryAt = now;
        }
        if (s.retryAt > now)
            return;
        if (ConnectLocked(s, now))
            return;
        CallbackFailedLocked(s, now);
    }
}

// Needs s.current to be set. False means the exchange couldn't even begin; s.delivery is then
// still empty and the caller moves on to the next callback.
bool GenaPublisher::ConnectLocked(Subscription& s, TimePoint now)
{
    const Callback& callback = s.callbacks[s.callback];
    auto delivery = std::make_unique<Delivery>();
    delivery->key = nextKey_++;
    delivery->deadline = now + std::chrono::milliseconds(kConnectMs);
    delivery->request = "NOTIFY " + callback.path + " HTTP/1.1\r\nHOST: " + callback.host
        + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " + std::to_string(s.current->body.size())
        + "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + s.sid + "\r\nSEQ: " + std::to_string(s.current->seq)
        + "\r\nUSER-AGENT: " + NPT_HttpDefaults::GetUserAgent() + "\r\nCONNECTION: close\r\n\r\n" + s.current->body;
    // Edge-triggered: the socket reports when it connects (writable), when
    // the answer comes in and when the subscriber hangs up.
    if (!platform::StartConnectTcp(callback.address, callback.port, delivery->socket)
        || !poller_.Add(delivery->socket.Get(),
                        platform::Poller::kReadable | platform::Poller::kWritable | platform::Poller::kHangUp
                            | platform::Poller::kPeerClosed | platform::Poller::kEdgeTriggered,
                        delivery->key))
        return false;
    s.delivery = std::move(delivery);
    return true;
}

// Carries the exchange as far as the socket allows, often through several phases in one call.
// Readiness is reported only on a change, so each phase must go on until the socket would block;
// stopping earlier could leave the exchange idle until its deadline.
void GenaPublisher::OnSocketLocked(Subscription& s, uint32_t events, TimePoint now)
{
    Delivery& d = *s.delivery;
    if (d.phase == Delivery::Phase::Connecting) {
        if ((events & (platform::Poller::kWritable | platform::Poller::kHangUp)) == 0)
            return;
        // A refused connection wakes the socket too, so the event alone doesn't prove success.
        if (!platform::ConnectDone(d.socket.Get())) {
            CallbackFailedLocked(s, now);
            StartNextLocked(s, now);
            return;
        }
        d.phase = Delivery::Phase::Sending;
        // The new limit covers sending and reading together and isn't extended by progress, so a
        // slow subscriber can't hold the exchange open.
        d.deadline = now + std::chrono::milliseconds(kAnswerMs);
    }
    bool failed = false;
    while (d.phase == Delivery::Phase::Sending) {
        size_t count = 0;
        const auto moved = platform::SendSome(d.socket.Get(), d.request.data() + d.sent, d.request.size() - d.sent, count);
        if (moved == platform::Transfer::WouldBlock)
            return;
        if (moved != platform::Transfer::Moved) {
            failed = true;
            break;
        }
        d.sent += count;
        if (d.sent == d.request.size())
            d.phase = Delivery::Phase::Reading;
    }
    // The status line decides; the rest of the answer is not needed.
    std::optional<bool> accepted;
    while (!failed && !accepted) {
        char buffer[512];
        size_t count = 0;
        const auto moved = platform::ReceiveSome(d.socket.Get(), buffer, sizeof buffer, count);
        if (moved == platform::Transfer::WouldBlock)
            return;
        if (moved == platform::Transfer::Moved)
            d.answer.append(buffer, count);
        // Judged even when the peer has just closed, since a complete status line may already be
        // in the buffer.
        accepted = AnswerAccepted(d.answer);
        if (moved != platform::Transfer::Moved || d.answer.size() > kMaxAnswerHead)
            failed = !accepted;
    }
    // Both calls destroy the delivery, so d must not be used after this point. A complete non-2xx
    // status counts as a failed callback.
    if (accepted && *accepted)
        MessageDoneLocked(s, true);
    else
        CallbackFailedLocked(s, now);
    StartNextLocked(s, now);
}

// Needs s.current to be set. Moves on to the next callback; after the last one the pass counts as
// an attempt. With two callbacks that both refuse, a first notification makes 4 passes, or 8
// tries, with 250 ms between passes, while a later one makes 2 tries.
void GenaPublisher::CallbackFailedLocked(Subscription& s, TimePoint now)
{
    s.delivery.reset();
    if (++s.callback < s.callbacks.size())
        return;
    // Every callback failed: the first notification is offered again after
    // a pause (the subscriber may only now have read its SID); later ones
    // are offered once.
    s.callback = 0;
    ++s.attempt;
    if (s.current->seq == 0 && s.attempt < kInitialAttempts) {
        s.retryAt = now + std::chrono::milliseconds(kInitialRetryMs);
        return;
    }
    MessageDoneLocked(s, false);
}

void GenaPublisher::MessageDoneLocked(Subscription& s, bool delivered)
{
    s.delivery.reset();
    s.current.reset();
    // Counts whole messages, not callbacks or attempts, and a single delivery sets it back to 0.
    s.failedInRow = delivered ? 0 : s.failedInRow + 1;
    // A subscriber that takes nothing any more only costs connections: it is
    // cancelled (it can subscribe again).
    if (s.failedInRow >= kMaxFailedInRow)
        s.cancelled = true;
}

} // namespace kit::internal
