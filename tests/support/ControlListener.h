#pragma once

// Test support: a stand-in for the supervisor's end of the control channel.
// It listens on the control socket of the runtime folder (XDG_RUNTIME_DIR,
// which the test program points at a private folder) and records every
// message that the code under test posts to the supervisor.

#include "platform/EventFd.h"
#include "platform/UniqueFd.h"
#include "server/common/ControlCommands.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Listens on the control socket of the test process and collects every
// message the code under test posts to the supervisor.
class ControlListener {
public:
    ControlListener();
    ~ControlListener();
    // Waits until every message posted before this call has arrived (it posts
    // a marker behind them) and returns them, the marker left out.
    std::vector<ControlMessage> Drain();
    // Waits up to limit for a message that another process posts (which
    // Drain cannot order behind its marker) and takes it out of the received
    // ones. False when none came.
    bool WaitFor(char letter, int32_t instance, std::chrono::milliseconds limit);

private:
    void Run();

    platform::UniqueFd listen_;
    platform::EventFd stop_;
    std::mutex lock_;
    std::vector<ControlMessage> received_;
    std::thread thread_;
};

// The messages as "<letter><instance> " each ("S2 r2 "), for comparisons.
std::string DescribeControlMessages(const std::vector<ControlMessage>& messages);
