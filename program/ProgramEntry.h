#pragma once

#include "foundation/process/CrashHandler.h"
#include "server/common/DefaultFiles.h"

#include <functional>
#include <memory>

class XCommandLine;

// The entry of the server program: process-wide paths, the crash handler, and
// the choice of role from the command line.

// The web configuration's server as its role holds it.
class WebConfigServer {
public:
    virtual ~WebConfigServer() = default;
    virtual void Stop() = 0;
};

// The roles' work, provided by the subsystems above this library.
struct ServerRoles {
    // Creates and starts the web configuration's server (may give null).
    std::function<std::unique_ptr<WebConfigServer>()> startWebConfig;
    // Runs the UPnP service of the current instance until stopFd becomes
    // readable; returns 0 after a normal stop and -1 at once when the start
    // failed (having written the failure to the status file).
    std::function<int(int stopFd)> upnpService;
    // Writes the extensions the decoder plug-ins decode to standard output
    // and returns the exit code (the role of --listdecoders).
    std::function<int()> listDecoders;
    // Shows the crash report for a dump.
    CrashReportFunction crashReport = nullptr;
    // The built-in browse tree for new instances' default files.
    DefaultBrowseTreeSource defaultBrowseTree = nullptr;
};

// Runs the program with its command line and returns the exit code.
int RunServerProgram(int argc, const char* const* argv, const ServerRoles& roles);

// The roles, for the entry and for tests.
int RunWebConfigRole(const XCommandLine& options, const ServerRoles& roles);
int RunServerChildRole(const XCommandLine& options, const XStr& instanceText, const ServerRoles& roles);
