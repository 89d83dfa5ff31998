/*
 * Backs the ScannerClock interface with the system's monotonic clock and local time, through one
 * shared object.
 */
#include "scanner/ScannerClock.h"

#include <chrono>
#include <ctime>

namespace {

class SystemClock : public ScannerClock {
public:
    uint64_t TickMs() override
    {
        // steady_clock is CLOCK_MONOTONIC here.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    int LocalHour() override
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // A failed conversion gives -1, which equals no real hour.
        if (!localtime_r(&now, &local))
            return -1;
        return local.tm_hour;
    }
};

} // namespace

ScannerClock& SystemScannerClock()
{
    // Made at the first call, so the reference stays usable until the process exits.
    static SystemClock clock;
    return clock;
}
