/*
 * Gives the kit's tests the far side of a real socket, along with a clock moved by hand and a
 * capture of error lines. RawClient gathers what it receives in one buffer through Fill. Read cuts
 * whole responses off the front of that buffer, so pipelined answers come out one per call, while
 * WaitClosed and ReadAll empty it. HangingCallback serves its connections on a thread of its own,
 * which a write to an eventfd ends. ErrorLines swaps the kit's error sink and puts the former one
 * back, so nested objects must end in reverse order of their creation.
 */
#include "tests/kit/KitTestSupport.h"

#include "tests/support/NetworkNamespace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kittest {

namespace {

std::string Lower(std::string s)
{
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

// Evaluated for its side effect while static objects are initialized, so an ErrorLines made inside
// a test finds this sink as the one to put back.
const bool kErrorsToStandardError = [] {
    NPT_SetErrorSink([](std::string_view line) {
        std::fprintf(stderr, "kit error: %.*s\n", static_cast<int>(line.size()), line.data());
    });
    return true;
}();

} // namespace

ErrorLines::ErrorLines()
{
    previous_ = NPT_SetErrorSink([state = state_](std::string_view line) {
        std::lock_guard guard(state->lock);
        state->lines.emplace_back(line);
        state->changed.notify_all();
    });
}

ErrorLines::~ErrorLines()
{
    NPT_SetErrorSink(std::move(previous_));
}

std::vector<std::string> ErrorLines::Taken() const
{
    std::lock_guard guard(state_->lock);
    return state_->lines;
}

bool ErrorLines::WaitFor(size_t count) const
{
    std::unique_lock guard(state_->lock);
    // Lines are never removed, so count is a total since construction: after WaitFor(1), waiting
    // for one more line takes WaitFor(2). A total already reached returns at once.
    return state_->changed.wait_for(guard, std::chrono::seconds(30), [&] { return state_->lines.size() >= count; });
}

PLT_EventClock::TimePoint ManualEventClock::Now() const
{
    std::lock_guard guard(lock_);
    return now_;
}

void ManualEventClock::SetOnJump(std::function<void()> wake)
{
    std::lock_guard guard(lock_);
    wake_ = std::move(wake);
}

void ManualEventClock::Advance(std::chrono::milliseconds by)
{
    // The wake runs under the lock, so that it never runs after the
    // eventing took it back.
    std::lock_guard guard(lock_);
    // The time moves before the wake, so whoever it rouses reads the new time. The wake must not
    // call Now or SetOnJump on its own thread, because this mutex is not recursive.
    now_ += by;
    if (wake_)
        wake_();
}

HangingCallback::HangingCallback(const char* address) : address_(address)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    EXPECT_EQ(::listen(listenFd_, 512), 0) << errno;
    EXPECT_EQ(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length), 0) << errno;
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since Run uses both descriptors from its first round.
    thread_ = std::thread([this] { Run(); });
}

HangingCallback::~HangingCallback()
{
    const uint64_t one = 1;
    EXPECT_EQ(::write(stopFd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Run has to be over before the descriptors it polls are closed; it closes the accepted ones
    // itself on its way out.
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
}

std::string HangingCallback::Url(const std::string& path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void HangingCallback::Run()
{
    std::vector<int> taken;
    for (;;) {
        // Rebuilt each round with fixed places: 0 is the stop signal, 1 the listener, and from 2
        // on the connections in the order of taken.
        std::vector<pollfd> watch = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int fd : taken)
            watch.push_back({fd, POLLIN | POLLRDHUP, 0});
        if (::poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR)
            break;
        if (watch[0].revents != 0)
            break;
        size_t added = 0;
        if (watch[1].revents & POLLIN) {
            // One connection is accepted per round; poll reports the listener again at once while
            // more are queued.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                taken.push_back(fd);
                ++added;
            }
        }
        // What arrives is read and never answered; a connection the other
        // side closed is let go.
        std::vector<int> still;
        for (size_t i = 2; i < watch.size(); ++i) {
            bool closed = (watch[i].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
            // A recv of 0 is the orderly end. A result of -1 does not count as closed here, as
            // errors show up in revents instead. Through POLLRDHUP, a peer that ended only its
            // sending side counts as closed too.
            if (watch[i].revents & POLLIN) {
                char chunk[4096];
                closed = closed || ::recv(watch[i].fd, chunk, sizeof chunk, MSG_DONTWAIT) == 0;
            }
            if (closed)
                ::close(watch[i].fd);
            else
                still.push_back(watch[i].fd);
        }
        // The connection accepted in this round was not in watch, so the loop above did not carry
        // it over; without this its descriptor would be lost when taken is replaced.
        if (added > 0)
            still.push_back(taken.back());
        taken = std::move(still);
        // The count of open ones first: whoever sees a connection counted
        // sees it among the open ones too.
        open_ = taken.size();
        accepted_ += added;
    }
    for (int fd : taken)
        ::close(fd);
}

RawClient::RawClient(uint16_t port, const char* address, const char* sourceAddress, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to come before connect, since the TCP window scale is settled in the handshake. Linux
    // doubles the size asked for: 4096 becomes 8192.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (sourceAddress) {
        sockaddr_in source {};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient()
{
    Close();
}

// The source is left with -1, so its destructor closes nothing. Tests keep clients in vectors,
// which move them as they grow.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_)
{
}

void RawClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing rather than close a number the
    // system may have given out again. Bytes already buffered stay readable.
    fd_ = -1;
}

void RawClient::ShutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void RawClient::Reset()
{
    if (fd_ < 0)
        return;
    // Closing with a zero linger time sends a reset instead of the end.
    const linger abort = {1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

bool RawClient::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into a false result instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RawClient::SendSplit(const std::string& bytes, uint32_t seed)
{
    std::mt19937 random(seed);
    size_t at = 0;
    while (at < bytes.size()) {
        // Pieces are 1 to 40 bytes and never more than what is left: with 3 bytes to go the pick
        // is from 1 to 3, so at ends exactly on the size.
        std::uniform_int_distribution<size_t> pick(1, std::max<size_t>(1, std::min<size_t>(bytes.size() - at, 40)));
        const size_t n = pick(random);
        if (!Send(bytes.substr(at, n)))
            return false;
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

// False covers a time-out, the end of the stream and a missing socket; callers tell the end apart
// by eof_. A receive error, such as a reset, counts as the end too.
bool RawClient::Fill(int timeoutMs)
{
    if (eof_ || fd_ < 0)
        return false;
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

RawResponse RawClient::Read(int timeoutMs, bool headOnly)
{
    RawResponse r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One deadline covers the whole response. The remainder is held at 0 because a negative
    // time-out would make poll wait for ever; at 0, bytes that have already arrived are still
    // taken.
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    size_t end;
    // When time runs out here, the partial head stays buffered, so a later Read can pick up the
    // same response. Once the head is cut off below, that is no longer possible.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(left()))
            return r;
    }
    // Keeps the CRLF of the last header line, so each line the loop below looks for has one. For
    // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" end is 21, head takes 23 bytes and 25 leave the buffer.
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const size_t sp1 = statusLine.find(' ');
    // "HTTP/1.1 404 Not Found" gives sp1 = 8 and sp2 = 12. Without a second space sp2 is npos:
    // substr then stops at the end of the line and the reason stays empty.
    const size_t sp2 = statusLine.find(' ', sp1 + 1);
    r.protocol = statusLine.substr(0, sp1);
    r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    r.reason = sp2 == std::string::npos ? std::string() : statusLine.substr(sp2 + 1);
    size_t at = lineEnd + 2;
    while (at < head.size()) {
        lineEnd = head.find("\r\n", at);
        const std::string line = head.substr(at, lineEnd - at);
        at = lineEnd + 2;
        // A line without a colon is skipped, and a repeated header keeps its last value.
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    // These answers have no body even when they announce a length, so reading on would wait for
    // nothing or eat the next response. After an interim 100, the next Read returns the final
    // answer.
    if (headOnly || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
        r.complete = true;
        return r;
    }
    if (r.Has("content-length")) {
        const size_t length = std::strtoull(r.Header("content-length").c_str(), nullptr, 10);
        while (buffer_.size() < length) {
            if (!Fill(left())) {
                r.body = buffer_;
                buffer_.clear();
                return r;
            }
        }
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        r.complete = true;
        return r;
    }
    if (Lower(r.Header("transfer-encoding")) == "chunked") {
        for (;;) {
            size_t lf;
            while ((lf = buffer_.find("\r\n")) == std::string::npos) {
                if (!Fill(left()))
                    return r;
            }
            const size_t size = std::strtoul(buffer_.substr(0, lf).c_str(), nullptr, 16);
            // Waits for the size line, the data and both line ends: "5\r\nhello\r\n" has lf = 1
            // and needs 1 + 2 + 5 + 2 = 10 bytes, with the data from offset 3. strtoul stops at a
            // ';', which drops a chunk extension.
            while (buffer_.size() < lf + 2 + size + 2) {
                if (!Fill(left()))
                    return r;
            }
            r.body += buffer_.substr(lf + 2, size);
            buffer_.erase(0, lf + 2 + size + 2);
            if (size == 0) {
                r.complete = true;
                return r;
            }
        }
    }
    // With neither a length nor chunks the body runs until the server closes, so running out of
    // time leaves the response incomplete.
    while (Fill(left())) {
    }
    r.body = buffer_;
    buffer_.clear();
    r.complete = eof_;
    return r;
}

bool RawClient::ReadSome(int timeoutMs)
{
    return Fill(timeoutMs);
}

bool RawClient::WaitClosed(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        // With a time of 0 the socket is not looked at: the answer is only whether an earlier read
        // already met the end.
        if (left <= 0)
            return false;
        if (!Fill(static_cast<int>(left)) && !eof_)
            return false;
        buffer_.clear();
    }
    return true;
}

std::string RawClient::ReadAll(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !Fill(static_cast<int>(left)))
            break;
    }
    // Includes bytes that earlier calls left in the buffer, and leaves it empty.
    std::string out;
    out.swap(buffer_);
    return out;
}

std::string MakeRequest(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                        const std::string& body, const std::string& protocol)
{
    std::string out = method + " " + path + " " + protocol + "\r\nHost: test\r\n";
    for (const std::string& h : headers)
        out += h + "\r\n";
    // An empty body sends no length at all, so a caller that wants "Content-Length: 0" has to pass
    // it in headers.
    if (!body.empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

void NetworkTest::SetUp()
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    std::string why;
    // A fatal failure in SetUp keeps the test body from running, so the engine does not start
    // outside the private namespace.
    ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    ASSERT_TRUE(testsupport::EnableMulticast("lo"));
}

bool NetworkTest::AddVethPair()
{
    // The shell inherits the caller's network namespace. The && chain yields 0 only when every
    // step worked; a failure midway leaves the earlier steps in place.
    return std::system("ip link add vk0 type veth peer name vk1 && ip addr add 192.0.2.1/24 dev vk0 && "
                       "ip link set vk0 up && ip link set vk1 up")
        == 0;
}

} // namespace kittest
