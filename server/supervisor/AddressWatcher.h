#pragma once

#include "foundation/core/XStrList.h"
#include "foundation/threads/KTThread.h"

#include <chrono>
#include <functional>

// Notices when the machine has moved to other network addresses (a new
// network, a new lease) and then restarts every server child, so each device
// is announced and served on the addresses that now exist.

// True when current holds a usable (non-loopback) address and none of the
// usable addresses of previous is still in current. An empty previous list,
// or one without usable addresses, counts as one of which none remains.
bool AddressesCallForRestart(const XStrList& previous, const XStrList& current);

class AddressWatcher {
public:
    struct Options {
        std::chrono::milliseconds period{15000};
        // Reads the address list (the machine's interfaces).
        std::function<XStrList()> read;
        // Called when the rule above holds (posts "r" for every instance).
        std::function<void()> restart;
    };

    AddressWatcher();
    explicit AddressWatcher(Options options);
    ~AddressWatcher() { Stop(); }

    void Start();
    // Stops the thread at once (its wait is for the stop) and joins it.
    void Stop();

private:
    // The thread body: returns when the thread is asked to stop.
    void WatchLocalAddresses();

    Options options_;
    KT::thread thread_;
};
