#pragma once

#include <functional>
#include <string>
#include <vector>

// What the JSON radio directory client keeps for the life of a server child
// (the client itself is server/browse/RadioDirectory.h).
struct RadioDirectoryState {
    // The chosen server as "host" or "host:port" (the port of the discovery
    // setting), empty until the first request.
    std::string Server;
    // When set, gives the candidate servers in place of the DNS discovery
    // (tests hand in their own list this way).
    std::function<std::vector<std::string>()> Discover;
};
