#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit::internal {

// The engine's side of search answers, which devices call from their
// discovery listener.
class SsdpResponder {
public:
    virtual ~SsdpResponder() = default;
    // Sends each datagram from the interface whose address is localAddress to
    // to:port, after a random delay of up to mxSeconds. When too many answers
    // are pending already, these are dropped.
    virtual void ScheduleAnswers(uint32_t localAddress, uint32_t to, uint16_t port, int mxSeconds,
                                 std::vector<std::string> datagrams) = 0;
};

} // namespace kit::internal
