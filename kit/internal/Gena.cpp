#include "kit/internal/Gena.h"

#include "kit/internal/HttpParser.h"
#include "kit/internal/XmlTree.h"

#include "foundation/net/XTCPSocket.h"
#include "foundation/threads/KTThread.h"
#include "platform/NetSockets.h"
#include "platform/Thread.h"

#include <algorithm>
#include <random>

namespace kit::internal {

namespace {

constexpr size_t kDeliveryThreads = 4;

std::string NewSid()
{
    static std::mutex lock;
    static std::mt19937_64 random(std::random_device {}());
    std::lock_guard guard(lock);
    const uint64_t a = random();
    const uint64_t b = random();
    char text[48];
    std::snprintf(text, sizeof text, "uuid:%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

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
    text.remove_prefix(7);
    uint64_t value = 0;
    if (text.size() > 9 || !ParseDecimal(text, value))
        return GenaPublisher::kMaxTimeout;
    return std::clamp(static_cast<unsigned>(value), GenaPublisher::kMinTimeout, GenaPublisher::kMaxTimeout);
}

void SetSubscribedHeaders(NPT_HttpResponse& response, const std::string& sid, unsigned seconds)
{
    response.GetHeaders().SetHeader("SID", sid.c_str());
    response.GetHeaders().SetHeader("TIMEOUT", ("Second-" + std::to_string(seconds)).c_str());
}

} // namespace

GenaPublisher::GenaPublisher() = default;

GenaPublisher::~GenaPublisher()
{
    Stop();
}

void GenaPublisher::Start()
{
    std::lock_guard guard(lock_);
    if (running_)
        return;
    deliveries_ = std::make_unique<KT::threadPool>(kDeliveryThreads, KT::threadPriorityNormal,
                                                   KT::threadPool::abortPolicy::ownAborter, "gena-notify");
    running_ = true;
    if (!platform::StartThread(timer_, [this] {
            platform::SetCurrentThreadName("gena-timer");
            TimerLoop();
        }))
        running_ = false;
}

void GenaPublisher::Stop()
{
    {
        std::lock_guard guard(lock_);
        running_ = false;
        wake_.notify_all();
    }
    if (timer_.joinable())
        timer_.join();
    std::unique_ptr<KT::threadPool> pool;
    {
        std::lock_guard guard(lock_);
        pool = std::move(deliveries_);
    }
    pool.reset(); // signals the pool's aborter and joins: deliveries end at once
    std::lock_guard guard(lock_);
    subscriptions_.clear();
    moderated_.clear();
}

size_t GenaPublisher::CountSubscriptions(const PLT_Service& service)
{
    std::lock_guard guard(lock_);
    RemoveExpiredLocked();
    return subscriptions_.count(&service);
}

void GenaPublisher::RemoveExpiredLocked()
{
    const auto now = Clock::now();
    for (auto i = subscriptions_.begin(); i != subscriptions_.end();) {
        if (i->second->expires <= now)
            i = subscriptions_.erase(i);
        else
            ++i;
    }
}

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
                i->second->expires = Clock::now() + std::chrono::seconds(seconds);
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
    for (;;) {
        const size_t open = rest.find('<');
        if (open == std::string_view::npos)
            break;
        const size_t close = rest.find('>', open);
        if (close == std::string_view::npos) {
            callbacks.clear();
            break;
        }
        const NPT_Url url(std::string(rest.substr(open + 1, close - open - 1)).c_str());
        uint32_t address = 0;
        if (!url.IsValid() || url.GetScheme() != "http" || !platform::ParseIPv4Address(url.GetHost(), address)
            || address != remote) {
            callbacks.clear();
            rest = {};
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
    // One address keeps its newest subscriptions; the service as a whole is capped.
    std::vector<std::multimap<const PLT_Service*, std::shared_ptr<Subscription>>::iterator> fromAddress;
    auto range = subscriptions_.equal_range(&service);
    size_t total = 0;
    for (auto i = range.first; i != range.second; ++i, ++total) {
        if (i->second->remoteAddress == remote)
            fromAddress.push_back(i);
    }
    if (fromAddress.size() >= kMaxPerAddress) {
        auto oldest = *std::min_element(fromAddress.begin(), fromAddress.end(),
                                        [](auto a, auto b) { return a->second->created < b->second->created; });
        subscriptions_.erase(oldest);
        --total;
    }
    if (total >= kMaxPerService) {
        SetStatus(response, 503, "Service Unavailable");
        return;
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->sid = NewSid();
    subscription->service = &service;
    subscription->remoteAddress = remote;
    subscription->callbacks = std::move(callbacks);
    subscription->created = Clock::now();
    subscription->expires = subscription->created + std::chrono::seconds(seconds);
    subscriptions_.emplace(&service, subscription);
    SetSubscribedHeaders(response, subscription->sid, seconds);
    SetStatus(response, 200, "OK");
    // The first notification (SEQ 0, every evented variable) follows the answer.
    std::weak_ptr<Subscription> weak = subscription;
    response.SetAfterSent([this, weak] {
        std::shared_ptr<Subscription> s = weak.lock();
        if (!s)
            return;
        const std::string body = MakeBody(s->service->GetEventedValues());
        std::lock_guard guard(lock_);
        if (!running_)
            return;
        s->initialSent = true;
        QueueLocked(s, body);
    });
}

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
                subscriptions_.erase(i);
                SetStatus(response, 200, "OK");
                return;
            }
        }
    }
    SetStatus(response, 412, "Precondition Failed");
}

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

void GenaPublisher::OnStateVariableChanged(PLT_Service& service, const PLT_StateVariable& variable)
{
    const unsigned rate = service.GetStateVariableRate(variable);
    std::lock_guard guard(lock_);
    if (!running_)
        return;
    if (rate == 0) {
        NPT_String value;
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
    moderated_.push_back({&service, variable.GetName(), Clock::now() + std::chrono::seconds(rate)});
    wake_.notify_all();
}

void GenaPublisher::TimerLoop()
{
    std::unique_lock guard(lock_);
    while (running_) {
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const Moderated& m : moderated_)
            next = std::min(next, m.due);
        wake_.wait_until(guard, next);
        if (!running_)
            break;
        const auto now = Clock::now();
        std::map<PLT_Service*, std::vector<std::string>> due;
        for (auto i = moderated_.begin(); i != moderated_.end();) {
            if (i->due <= now) {
                due[i->service].push_back(i->variable);
                i = moderated_.erase(i);
            } else {
                ++i;
            }
        }
        RemoveExpiredLocked();
        for (auto& [service, names] : due) {
            std::vector<std::pair<NPT_String, NPT_String>> values;
            for (const std::string& name : names) {
                NPT_String value;
                service->GetStateVariableValue(name.c_str(), value);
                values.emplace_back(name, value);
            }
            QueueForServiceLocked(*service, MakeBody(values));
        }
    }
}

void GenaPublisher::QueueForServiceLocked(PLT_Service& service, const std::string& body)
{
    RemoveExpiredLocked();
    auto range = subscriptions_.equal_range(&service);
    for (auto i = range.first; i != range.second; ++i) {
        // A subscriber whose first notification has not gone out yet gets
        // the current values with it instead.
        if (i->second->initialSent)
            QueueLocked(i->second, body);
    }
}

void GenaPublisher::QueueLocked(const std::shared_ptr<Subscription>& subscription, const std::string& body)
{
    if (subscription->queue.size() >= kMaxQueued)
        subscription->queue.pop_front();
    subscription->queue.push_back({subscription->nextSeq, body});
    // SEQ runs from 0 up and wraps to 1, never back to 0.
    subscription->nextSeq = subscription->nextSeq == 0xFFFFFFFFu ? 1 : subscription->nextSeq + 1;
    if (subscription->busy || !deliveries_)
        return;
    subscription->busy = true;
    deliveries_->post([this, subscription] { Drain(subscription); });
}

void GenaPublisher::Drain(std::shared_ptr<Subscription> subscription)
{
    for (;;) {
        Message message;
        {
            std::lock_guard guard(lock_);
            if (subscription->queue.empty() || !running_) {
                subscription->busy = false;
                return;
            }
            message = std::move(subscription->queue.front());
            subscription->queue.pop_front();
        }
        // The first notification can reach a subscriber before it has read
        // the answer to its SUBSCRIBE and so knows its SID (some control
        // points then refuse it): it is offered again a few times.
        const int attempts = message.seq == 0 ? kInitialAttempts : 1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (attempt > 0 && !PauseBeforeRetry())
                break;
            bool delivered = false;
            for (const Callback& callback : subscription->callbacks) {
                if (Deliver(*subscription, callback, message)) {
                    delivered = true;
                    break;
                }
            }
            if (delivered)
                break;
        }
    }
}

bool GenaPublisher::PauseBeforeRetry()
{
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(kInitialRetryMs), [this] { return !running_; });
    return running_;
}

bool GenaPublisher::Deliver(const Subscription& subscription, const Callback& callback, const Message& message)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kExchangeMs);
    auto remaining = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int32_t>(std::max<long long>(1, ms));
    };
    XTCPSocketStd socket;
    socket.SetTimeout(std::min(kConnectMs, remaining()));
    const std::string host = platform::FormatIPv4Address(callback.address);
    if (!socket.ConnectTo(host.c_str(), callback.port))
        return false;
    std::string request = "NOTIFY " + callback.path + " HTTP/1.1\r\nHOST: " + callback.host
        + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " + std::to_string(message.body.size())
        + "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + subscription.sid + "\r\nSEQ: "
        + std::to_string(message.seq) + "\r\nUSER-AGENT: " + NPT_HttpDefaults::GetUserAgent()
        + "\r\nCONNECTION: close\r\n\r\n" + message.body;
    socket.SetTimeout(remaining());
    if (!socket.SendAll(request.data(), static_cast<int64_t>(request.size())))
        return false;
    // The status line decides; the rest of the answer is not needed.
    std::string answer;
    char buffer[512];
    while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
        if (Clock::now() >= deadline)
            return false;
        socket.SetTimeout(remaining());
        const int32_t n = socket.Receive(buffer, sizeof buffer, nullptr);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0 && answer[9] == '2';
}

} // namespace kit::internal
