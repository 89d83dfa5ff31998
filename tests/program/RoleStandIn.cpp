// The server program's two child roles, run with work whose stop never ends,
// as when a request waits on a share that stopped answering: the UPnP service
// (--iswatched) and the site (--webconfig) write "serving" to standard output
// once they run, and once told to stop they wait for ever.
//
// With --heldrequest, each role serves HTTP on 127.0.0.1 instead (a port of
// its own, written as "serving <port>"), and a request for "/held" is held
// inside a call that nothing ends ("held" is written once it is), so that
// the server's stop never ends. The process's descriptors then outlive it:
// a process that shares them (and no memory) waits until the reader of
// standard output has gone, as the kernel keeps the descriptors of a process
// whose thread it holds inside a call on a share that stopped answering
// until that call returns.
#include "foundation/core/XCommandLine.h"
#include "kit/PltHttpServer.h"
#include "platform/EventFd.h"
#include "program/ProgramEntry.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void Say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void SayServing()
{
    Say("serving");
}

[[noreturn]] void HoldForever()
{
    for (;;)
        ::pause();
}

class HeldSite : public WebConfigServer {
public:
    HeldSite() { SayServing(); }
    void Stop() override { HoldForever(); }
};

// Holds every request inside a call that nothing ends.
class HoldingHandler : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse&) override
    {
        Say("held");
        HoldForever();
    }
};

// A kit HTTP server on 127.0.0.1 whose "/held" requests are held.
class HoldingServer {
public:
    HoldingServer() : server_(NPT_IpAddress::Loopback, 0)
    {
        server_.AddRequestHandler(new HoldingHandler(), "/held", false, true);
        if (server_.Start() == NPT_SUCCESS)
            Say("serving " + std::to_string(server_.GetPort()));
    }
    void Stop() { server_.Stop(); }

private:
    PLT_HttpServer server_;
};

class HoldingSite : public WebConfigServer {
public:
    void Stop() override { server_.Stop(); }

private:
    HoldingServer server_;
};

// Starts a process that shares this one's descriptor table (and nothing
// else) and ends once the reader of standard output has gone.
void KeepDescriptorsBeyondTheEnd()
{
    const long pid = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0L, 0L, 0L, 0L);
    if (pid != 0)
        return;
    // Only system calls here: a copy of a process may find its locks taken.
    pollfd output = {STDOUT_FILENO, 0, 0};
    while (::syscall(SYS_ppoll, &output, 1L, 0L, 0L, 0L) <= 0) {
    }
    ::syscall(SYS_exit_group, 0L);
}

} // namespace

int main(int argc, char** argv)
{
    XCommandLine options(argc, argv);
    const bool heldRequest = options.Find(u"heldrequest") >= 0;
    ServerRoles roles;
    if (heldRequest) {
        KeepDescriptorsBeyondTheEnd();
        roles.upnpService = [](int stopFd) {
            HoldingServer server;
            (void)platform::WaitReadable(stopFd, -1);
            server.Stop();
            return 0;
        };
        roles.startWebConfig = [] { return std::make_unique<HoldingSite>(); };
    } else {
        roles.upnpService = [](int stopFd) {
            SayServing();
            (void)platform::WaitReadable(stopFd, -1);
            HoldForever();
            return 0;
        };
        roles.startWebConfig = [] { return std::make_unique<HeldSite>(); };
    }
    if (options.Find(u"webconfig") >= 0)
        return RunWebConfigRole(options, roles);
    return RunServerChildRole(options, XStr(u"0"), roles);
}
