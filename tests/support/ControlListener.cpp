/*
 * A background thread accepts one client at a time on the control socket, reads a single 8-byte
 * message from it and appends the decoded form to a list guarded by a mutex. Drain and WaitFor run
 * on the test's thread and look at that list every 5 ms. The stop event and the socket must exist
 * before the thread starts, and the destructor signals the event before it joins, because the
 * thread otherwise sits waiting for a client.
 */
#include "tests/support/ControlListener.h"

#include "foundation/net/KTPipe.h"
#include "platform/LocalSocket.h"

#include <gtest/gtest.h>

#include <unistd.h>

ControlListener::ControlListener()
{
    if (!platform::EventFd::Create(stop_))
        ADD_FAILURE() << "stop event: errno " << errno;
    if (platform::ListenLocalSocket(KT::controlPipePath(), listen_) != platform::LocalListenResult::Listening)
        ADD_FAILURE() << "control socket: errno " << errno;
    thread_ = std::thread([this] { Run(); });
}

ControlListener::~ControlListener()
{
    stop_.Signal();
    thread_.join();
}

void ControlListener::Run()
{
    // When listening failed, the loop is never entered and the thread ends at once, so the join
    // still returns.
    while (listen_.IsValid()) {
        platform::UniqueFd client;
        if (platform::AcceptLocalClient(listen_.Get(), stop_.Fd(), -1, client) != platform::WaitResult::Ready)
            return;
        uint8_t bytes[8];
        size_t got = 0;
        // A read may deliver fewer than 8 bytes, so the parts are collected; a client that closes
        // early leaves got below 8 and its message is dropped.
        while (got < sizeof bytes) {
            const ssize_t n = read(client.Get(), bytes + got, sizeof bytes - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got == sizeof bytes) {
            std::lock_guard guard(lock_);
            received_.push_back(DecodeControlMessage(bytes));
        }
    }
}

std::vector<ControlMessage> ControlListener::Drain()
{
    PostControlMessage('#', 12345);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
        {
            std::lock_guard guard(lock_);
            if (!received_.empty() && received_.back().letter == '#' && received_.back().instance == 12345) {
                std::vector<ControlMessage> out(received_.begin(), received_.end() - 1);
                received_.clear();
                return out;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the control messages never arrived";
    return {};
}

bool ControlListener::WaitFor(char letter, int32_t instance, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard guard(lock_);
            // The list is searched before the clock is checked, so a limit of 0 still finds a
            // message already received. One match is erased per call; an equal second message
            // stays for the next call.
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if (it->letter == letter && it->instance == instance) {
                    received_.erase(it);
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string DescribeControlMessages(const std::vector<ControlMessage>& messages)
{
    std::string out;
    for (const ControlMessage& m : messages)
        out += std::string(1, m.letter) + std::to_string(m.instance) + " ";
    return out;
}
