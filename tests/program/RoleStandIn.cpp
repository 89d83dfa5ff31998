// The server program's two child roles, run with work whose stop never ends,
// as when a request waits on a share that stopped answering: the UPnP service
// (--iswatched) and the site (--webconfig) write "serving" to standard output
// once they run, and once told to stop they wait for ever.
#include "foundation/core/XCommandLine.h"
#include "platform/EventFd.h"
#include "program/ProgramEntry.h"

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

void SayServing()
{
    std::fputs("serving\n", stdout);
    std::fflush(stdout);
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

} // namespace

int main(int argc, char** argv)
{
    ServerRoles roles;
    roles.upnpService = [](int stopFd) {
        SayServing();
        (void)platform::WaitReadable(stopFd, -1);
        HoldForever();
        return 0;
    };
    roles.startWebConfig = [] { return std::make_unique<HeldSite>(); };
    XCommandLine options(argc, argv);
    if (options.Find(u"webconfig") >= 0)
        return RunWebConfigRole(options, roles);
    return RunServerChildRole(options, XStr(u"0"), roles);
}
