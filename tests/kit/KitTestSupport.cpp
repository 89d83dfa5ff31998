#include "tests/kit/KitTestSupport.h"

#include "tests/support/NetworkNamespace.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kittest {

namespace {

std::string Lower(std::string s)
{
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

} // namespace

RawClient::RawClient(uint16_t port, const char* address, const char* sourceAddress, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_)
{
}

void RawClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void RawClient::ShutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

bool RawClient::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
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
        std::uniform_int_distribution<size_t> pick(1, std::max<size_t>(1, std::min<size_t>(bytes.size() - at, 40)));
        const size_t n = pick(random);
        if (!Send(bytes.substr(at, n)))
            return false;
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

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
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(left()))
            return r;
    }
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const size_t sp1 = statusLine.find(' ');
    const size_t sp2 = statusLine.find(' ', sp1 + 1);
    r.protocol = statusLine.substr(0, sp1);
    r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    r.reason = sp2 == std::string::npos ? std::string() : statusLine.substr(sp2 + 1);
    size_t at = lineEnd + 2;
    while (at < head.size()) {
        lineEnd = head.find("\r\n", at);
        const std::string line = head.substr(at, lineEnd - at);
        at = lineEnd + 2;
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            r.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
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
    if (!body.empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

void NetworkTest::SetUp()
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    ASSERT_TRUE(testsupport::EnableMulticast("lo"));
}

bool NetworkTest::AddVethPair()
{
    return std::system("ip link add vk0 type veth peer name vk1 && ip addr add 192.0.2.1/24 dev vk0 && "
                       "ip link set vk0 up && ip link set vk1 up")
        == 0;
}

} // namespace kittest
