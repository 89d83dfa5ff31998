// Process identities: the start time read from a /proc stat line, whatever
// the program's name holds, and a process that ended (reaped or not) or whose
// pid names a later process is no longer live.
#include "platform/ProcessIdentity.h"

#include "platform/ChildProcess.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A stat line with the name, state, start time (field 22) and number of
// threads (field 20) given, and every other field 0.
std::string StatLine(const std::string& name, const std::string& state, const std::string& start = "4242",
                     int threads = 1)
{
    // The pid, name and state are fields 1 to 3. The loop adds 4 to 21, which puts start at field
    // 22.
    std::string line = "321 (" + name + ") " + state;
    for (int field = 4; field < 22; ++field)
        line += field == 20 ? " " + std::to_string(threads) : " 0";
    return line + " " + start + " 0 0 0\n";
}

TEST(ProcessIdentity, TheStartTimeIsReadAfterTheNameAndAnEndedProcessHasNone)
{
    struct Case {
        const char* name;
        std::string line;
        std::optional<uint64_t> start;
    };
    // The name may hold ")" and blanks, so fields can be counted only from the last ")": after the
    // first one, "a) R 1 (b c" would give state R and shifted fields. State Z means ended only
    // when one thread is left; with 2 threads the process still counts as live.
    const Case cases[] = {
        {.name = "running", .line = StatLine("sleep", "S"), .start = 4242},
        {.name = "held in a call", .line = StatLine("Ferndex-ReadTags", "D"), .start = 4242},
        {.name = "a name with blanks and parentheses", .line = StatLine("a) R 1 (b c", "S"), .start = 4242},
        {.name = "a zombie", .line = StatLine("sleep", "Z"), .start = std::nullopt},
        {.name = "a zombie's first thread, another held in a call", .line = StatLine("reader", "Z", "4242", 2),
         .start = 4242},
        {.name = "dead", .line = StatLine("sleep", "X"), .start = std::nullopt},
        {.name = "cut short", .line = "321 (sleep) S 1 2 3", .start = std::nullopt},
        {.name = "no name", .line = "321 sleep S", .start = std::nullopt},
        {.name = "a start that is no number", .line = StatLine("sleep", "S", "42x2"), .start = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.start, platform::ParseLiveProcessStart(c.line));
    }
}

TEST(ProcessIdentity, AChildIsLiveUntilItEndsAndItsPidNamesNoOtherStart)
{
    const std::optional<platform::ProcessIdentity> self = platform::LiveProcess(::getpid());
    ASSERT_TRUE(self);
    platform::ChildProcess child;
    ASSERT_TRUE(platform::ChildProcess::Spawn({"/bin/sleep", "600"}, child));
    const std::optional<platform::ProcessIdentity> identity = platform::LiveProcess(child.Pid());
    ASSERT_TRUE(identity);

    const bool liveAtFirst = platform::IsLive(*identity);
    // The same pid with another start time stands for a later process that was given the number.
    const bool otherStartLive = platform::IsLive({identity->pid, identity->startTicks + 1});
    ASSERT_EQ(0, ::kill(child.Pid(), SIGKILL));
    // kill returns before the child has ended, so the change is polled for.
    const bool endedAsZombie = concurrencytest::Eventually([&] { return !platform::IsLive(*identity); });
    // Reaping must wait until IsLive has said no: getting the pid here proves the child was still
    // an unreaped zombie at that time.
    const bool zombieListed = ::waitpid(child.Pid(), nullptr, WNOHANG) == child.Pid();

    EXPECT_TRUE(platform::IsLive(*self));
    // Both may start within one clock tick, so equal values are allowed.
    EXPECT_LE(self->startTicks, identity->startTicks);
    EXPECT_TRUE(liveAtFirst);
    EXPECT_FALSE(otherStartLive);
    EXPECT_TRUE(endedAsZombie);
    EXPECT_TRUE(zombieListed) << "it had ended but was not reaped";
    // Now the child is reaped and its pid has no entry at all, the other way for a process to be
    // gone.
    EXPECT_FALSE(platform::LiveProcess(identity->pid));
    // A UUID as text has 32 hex digits and 4 hyphens; a line end left on it would make 37.
    EXPECT_EQ(36u, platform::BootId().size()) << platform::BootId();
}

} // namespace
