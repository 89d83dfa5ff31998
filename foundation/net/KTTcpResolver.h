#pragma once

#include <cstdint>
#include <vector>

namespace KT {

// Name resolution over getaddrinfo for callers that pick among the addresses
// themselves (the internet-radio directory client). Runs on the calling thread
// and reacts to its KT aborter. Returns whatever families the system gives.
class tcpResolver {
public:
    struct record {
        int32_t flags = 0;
        int32_t family = 0;
        int32_t socketType = 0;
        int32_t protocol = 0;
        std::vector<uint8_t> address; // the socket address bytes
    };

    // Fills records in the system's order, or throws: KT::user_abort when the
    // thread's aborter is signalled, KT::network_error_timeout when temporary
    // failures outlast the timeout, KT::network_error for any other failure or
    // an empty answer. service may be null.
    void resolve(const char* host, const char* service);

    std::vector<record> records;
    // Seconds to retry temporary failures: 0 none, below 0 without end.
    double timeout = 0;
};

} // namespace KT
