// The supervisor's wait loop in this process, over a real child process: what
// it does with a child that has ended, depending on whether a stop signal
// came with that end.
#include "foundation/core/XStrList.h"
#include "platform/Event.h"
#include "platform/EventFd.h"
#include "server/supervisor/Supervisor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Blocks SIGTERM on the calling thread for the life of the object. When it
// ends, a SIGTERM still pending is delivered first, to the handler in place
// then, and SIGTERM gets its default action back.
class SigtermHeldBack {
public:
    SigtermHeldBack()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        (void)::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    ~SigtermHeldBack()
    {
        (void)::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        (void)::sigaction(SIGTERM, &action, nullptr);
    }

private:
    sigset_t set_;
};

struct Case {
    const char* what;
    bool groupStop;                    // a stop signal reached the supervisor with the child's end
    std::vector<int32_t> restarts;     // the children the loop asks to start again
};

// A signal to the whole process group is queued for the supervisor before the
// child it ends can be seen to have ended; it may still be waiting for the
// handler that sets the quit event. The test holds it back (blocked) while the
// child ends, which is that moment: the loop must end without asking for the
// child to be started again. A child that ends on its own is started again.
TEST(SuperviseChildren, AChildEndedByAGroupStopIsNotStartedAgain)
{
    const std::vector<Case> cases = {
        {"the child ends on its own", false, {-1}},
        {"the child ends with a stop signal to the group", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SigtermHeldBack heldBack;
        platform::Event quit;
        ASSERT_TRUE(platform::Event::Create("", quit));
        ASSERT_TRUE(quit.SetOnTerminationSignals()) << errno;
        SupervisorState state;
        ASSERT_TRUE(platform::EventFd::Create(state.childrenChanged));
        XStrList args;
        args.Add(u"/bin/sleep");
        args.Add(u"600");
        ASSERT_TRUE(state.webConfig.Start(args)) << errno;

        if (c.groupStop) {
            ASSERT_EQ(::kill(::getpid(), SIGTERM), 0) << errno;
        }
        ASSERT_EQ(::kill(state.webConfig.Pid(), SIGTERM), 0) << errno;
        pollfd ended = {state.webConfig.WaitFd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 30000), 1) << "the child did not end";

        std::vector<int32_t> restarts;
        SuperviseChildren(state, quit, [&](int32_t instance) {
            restarts.push_back(instance);
            // Ends the loop, which would otherwise ask again every pass.
            quit.Set();
        });

        EXPECT_EQ(restarts, c.restarts);
    }
}

} // namespace
