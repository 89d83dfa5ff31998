#pragma once

#include "kit/PltDeviceHost.h"

#include <chrono>
#include <functional>
#include <memory>

// The clock of the engine's announcement cadence; tests replace it to run
// the cadence without waiting.
class PLT_AnnounceClock {
public:
    virtual ~PLT_AnnounceClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Waits until the clock reaches at, or until stopFd becomes readable.
    // True when the time came, false when stopped.
    virtual bool WaitUntil(std::chrono::steady_clock::time_point at, int stopFd) = 0;
};

// The UPnP engine: publishes its devices on every IPv4 interface that is up
// and carries multicast (loopback included). It listens for searches on UDP
// 1900 (shared with other programs on the machine), answers each within its
// MX (at most 5 s) with the receiving interface's address in LOCATION, and
// ignores requesters outside that interface's subnets. Devices are announced
// when they start and every 60 s (the interface list is read again each
// time), and say goodbye when the engine stops.
class PLT_UPnP {
public:
    static constexpr int kAnnounceIntervalSeconds = 60;

    PLT_UPnP();
    // Stops the engine and releases its devices.
    ~PLT_UPnP();
    PLT_UPnP(const PLT_UPnP&) = delete;
    PLT_UPnP& operator=(const PLT_UPnP&) = delete;

    // Adds a device under the engine's lock; when the engine runs, the
    // device is started (and announced) at once. A device that fails to start
    // is kept but not announced; the result is still 0.
    NPT_Result AddDevice(PLT_DeviceHostReference device);
    // Opens the discovery socket, starts every device and the announcements.
    // NPT_ERROR_BIND_FAILED (-20409) when UDP 1900 cannot be bound; 0 even
    // when a device failed to start (it is simply not announced).
    NPT_Result Start();
    // Stops the discovery threads and lets go of every port (the discovery
    // socket and each device's HTTP port) before anything waits, then says
    // goodbye for every started device and stops them (each answers or shuts
    // down its requests and waits for them, see NPT_HttpServer::StopServing).
    // Doing it again does nothing.
    NPT_Result Stop();
    bool IsRunning() const;

    // Replaces the clock of the 60 s cadence; call before Start.
    void SetAnnounceClockForTesting(std::shared_ptr<PLT_AnnounceClock> clock);
    // Sets a call that the discovery listener makes at the start of each of
    // its rounds (one wait for datagrams and what follows it), on its thread:
    // a test's way to make a round fail. Call before Start.
    void SetListenRoundHookForTesting(std::function<void()> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
