// The supervisor's terminal lines: each status as a line, the scan's track
// count at most once a second (in place on a terminal), the failed files.
#include "server/supervisor/TerminalStatus.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Line = TerminalStatusPrinter::Line;

// The time is an offset from the test's start, so a case can be read as a timeline and runs
// without waiting.
struct Step {
    int32_t instance;
    std::string status;
    std::chrono::milliseconds at;
};

struct Case {
    const char* name;
    Line line;
    std::vector<Step> steps;
    std::chrono::milliseconds tickAt; // a tick after the steps; 0: none
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails,
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class TerminalStatusPrinterTest : public testing::TestWithParam<Case> {};

TEST_P(TerminalStatusPrinterTest, WritesWhatTheUserSees)
{
    const Case& c = GetParam();
    std::string out;
    TerminalStatusPrinter printer([&](const std::string& text) { out += text; }, c.line);
    // Times are made up, not read from the clock, so the one-second limit is tested exactly and
    // without a sleep.
    const auto start = TerminalStatusPrinter::Clock::time_point{} + 1h;
    for (const Step& step : c.steps)
        printer.Show(step.instance, step.status, start + step.at);
    if (c.tickAt.count() != 0)
        printer.Tick(start + c.tickAt);
    // A count shown in place leaves its line open, and Finish supplies the missing line end. For
    // appended lines it adds nothing, as the expected texts show.
    printer.Finish();
    EXPECT_EQ(out, c.expected);
}

// The count at 100 ms is the first and is shown. The one at 600 ms comes 500 ms later and is held,
// then replaced by the one at 1200 ms, which is 1100 ms after the last shown. The closing status
// is no count, so it appears at once although only 100 ms have passed.
const std::vector<Step> kScan = {
    {0, "Scanning Library...", 0ms},
    {0, "Scanning Library...Track 500", 100ms},
    {0, "Scanning Library...Track 1000", 600ms},   // within the second: held
    {0, "Scanning Library...Track 1500", 1200ms},  // a second on: shown
    {0, "Library Contains 1700 Tracks, 12 Albums", 1300ms},
};

// In place, a carriage return goes back to the start of the line and ESC [K erases what a longer
// earlier text left behind. The plain first status ends its own line, so the first count starts on
// a fresh one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalStatusPrinterTest,
    testing::Values(
        Case{"PipeGetsOneLineEach", Line::Appended, kScan, 0ms,
             "Scanning Library...\nScanning Library...Track 500\nScanning Library...Track 1500\n"
             "Library Contains 1700 Tracks, 12 Albums\n"},
        Case{"TerminalRewritesTheCountInPlace", Line::InPlace, kScan, 0ms,
             "Scanning Library...\n\rScanning Library...Track 500\x1b[K\rScanning Library...Track 1500\x1b[K"
             "\rLibrary Contains 1700 Tracks, 12 Albums\x1b[K\n"},
        Case{"AHeldCountIsShownOnceItsSecondHasPassed", Line::Appended,
             {{0, "Scanning Library...Track 500", 0ms}, {0, "Scanning Library...Track 1000", 300ms}}, 1000ms,
             "Scanning Library...Track 500\nScanning Library...Track 1000\n"},
        Case{"AHeldCountWaitsForItsSecond", Line::Appended,
             {{0, "Scanning Library...Track 500", 0ms}, {0, "Scanning Library...Track 1000", 300ms}}, 900ms,
             "Scanning Library...Track 500\n"},
        Case{"AnOpenLineIsEndedAtTheFinish", Line::InPlace, {{0, "Scanning Library...Track 500", 0ms}}, 0ms,
             "\rScanning Library...Track 500\x1b[K\n"},
        Case{"OtherInstancesAreNamed", Line::Appended, {{2, "Idle - no media folders specified", 0ms}}, 0ms,
             "Instance 2: Idle - no media folders specified\n"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The error report takes the place of the open count and ends the line itself, so no Finish is
// needed here.
TEST(TerminalStatusPrinter, FailedFilesCloseAnOpenProgressLine)
{
    std::string out;
    TerminalStatusPrinter printer([&](const std::string& text) { out += text; }, Line::InPlace);
    printer.Show(0, "Scanning Library...Track 500", TerminalStatusPrinter::Clock::now());
    printer.ShowIndexingErrors(0, 3, "/data/MediaIndexingErrors.txt");
    EXPECT_EQ(out, "\rScanning Library...Track 500\x1b[K"
                   "\rFiles that could not be indexed: 3 (listed in /data/MediaIndexingErrors.txt)\x1b[K\n");
}

// The file a.mp3 is listed twice and counts once, with either kind of line end. The marker counts
// only at the start of a line, so the last text gives 0.
TEST(CountProblemFiles, CountsEachFileOnce)
{
    const std::string list = "Problem file: /m/a.mp3\r\nTime: 1/2/26 10:00:00\r\nDecoder produced no error messages.\r\n\n\n"
                             "Problem file: /m/b.flac\nTime: x\nbad header\n\n\n"
                             "Problem file: /m/a.mp3\nTime: y\n\n\n";
    EXPECT_EQ(CountProblemFiles(list), 2u);
    EXPECT_EQ(CountProblemFiles(""), 0u);
    EXPECT_EQ(CountProblemFiles("Time: Problem file: /m/a.mp3\n"), 0u);
}

} // namespace
