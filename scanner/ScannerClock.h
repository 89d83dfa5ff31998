#pragma once

#include <cstdint>

// The two clocks the scanner's timing rules read, behind one interface so that
// tests can drive hours of scanner time in a moment.
class ScannerClock {
public:
    virtual ~ScannerClock() = default;
    // Milliseconds of a monotonic clock (CLOCK_MONOTONIC): never set back,
    // never wrapping.
    virtual uint64_t TickMs() = 0;
    // The hour of the local time of day, 0 to 23.
    virtual int LocalHour() = 0;
};

// The system's clocks: CLOCK_MONOTONIC and the local time zone.
ScannerClock& SystemScannerClock();
