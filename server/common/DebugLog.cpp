/*
 * Turns debug texts into stamped lines, written as UTF-16LE to the descriptor in g_debugLogHandle
 * and as UTF-8 to standard error when that is switched on. DebugPrintText builds the line once for
 * both, and WriteTraceLine adds the indent under a process-wide lock. DebugLogFile::Update puts
 * its file's descriptor into g_debugLogHandle and has to take it out again before the file closes,
 * because the handle is only a number and owns nothing.
 */
#include "server/common/DebugLog.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "platform/AppendFile.h"
#include "platform/Event.h"
#include "server/common/DataFolder.h"
#include "server/common/StatusFile.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace {

std::atomic<int> g_debugLogHandle{-1};
// Whether debug output reaches standard error (the supervisor only: see
// SetDebugOutputOnTerminal).
std::atomic<bool> g_debugOutputOnTerminal{false};

// The trace writer's process-wide state, all under its lock.
struct TraceState {
    std::mutex lock;
    std::u16string indent;
    // True once a piece has ended its line; the next piece then starts a new line and is the one
    // that gets the indent.
    bool lineEnded = false;
};

TraceState& Trace()
{
    static TraceState state;
    return state;
}

std::tm UtcNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Flooring to whole days splits the time into a date and a rest below 24 hours. The tm fields
    // count years from 1900 and months and year days from 0: 5 March 2024 gives tm_year 124,
    // tm_mon 2, tm_mday 5 and tm_yday 64 (31 + 29 + 4).
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(now - day)};
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return tm;
}

// The user's time formats (LC_TIME of the environment); the classic ones when
// the environment names a locale that is not installed.
const std::locale& UserTimeLocale()
{
    // Built once, at the first stamp, so a later change of the environment has no effect. Only the
    // time category comes from the user; the rest stays classic.
    static const std::locale locale = [] {
        try {
            return std::locale(std::locale::classic(), std::locale(""), std::locale::time);
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

XStr InstanceFile(const char16_t* name)
{
    return GetCollectionFilePath(name);
}

} // namespace

void SetDebugLogHandle(int fd)
{
    g_debugLogHandle.store(fd < 0 ? -1 : fd);
}

int GetDebugLogHandle()
{
    return g_debugLogHandle.load();
}

void DebugPrintText(const XStr& text)
{
    XStr line = FormatLogTimestamp();
    line.Append(u" ");
    line.Append(text.View());
    // The handle is read once, so the test and the write use the same descriptor even when another
    // thread changes it in between.
    const int fd = GetDebugLogHandle();
    if (fd >= 0)
        WriteTraceLine(line, fd, true);
    SendToDebugOutput(line);
}

void TraceLine(const XStr& text)
{
    if (GetDebugLogHandle() >= 0)
        DebugPrintText(text);
}

void LogStartupReport()
{
    DebugPrint(u"%s", GetVersionText());
    DebugPrint(u"Tundo install location: %s", GetFolder(GetProgramFilePath()));
    DebugPrint(u"Tundo data location: %s", GetCollectionFolder(CurrentCollection.load()));
    DebugPrint(u"Process ID: %u", static_cast<uint32_t>(::getpid()));
}

void WriteTraceLine(const XStr& text, int fd, bool endOfLine)
{
    TraceState& state = Trace();
    std::lock_guard lock(state.lock);
    const std::u16string_view view = text.View();
    // A closing mark lowers the indent before its line is written and an opening mark raises it
    // afterwards, so a pair stands at the same depth: "->->a", "b", "<-<-a" get 0, 2 and 0 blanks.
    // The size test keeps an unmatched closing mark at zero instead of wrapping the unsigned size.
    if (view.substr(0, 4) == u"<-<-")
        state.indent.resize(state.indent.size() >= 2 ? state.indent.size() - 2 : 0);
    // Indent, text and line end are gathered first so that they go out in one write. With a
    // negative fd nothing is written, yet the indent and line state still move on.
    std::string bytes;
    if (state.lineEnded)
        AppendUtf16LE(bytes, state.indent);
    AppendUtf16LE(bytes, view);
    if (endOfLine)
        AppendUtf16LE(bytes, u"\r\n");
    // A log that cannot be written loses the line; nothing else is told.
    if (fd >= 0)
        (void)platform::WriteAll(fd, bytes.data(), bytes.size());
    if (view.substr(0, 4) == u"->->")
        state.indent.append(u"  ");
    state.lineEnded = endOfLine;
}

void ResetTraceState()
{
    TraceState& state = Trace();
    std::lock_guard lock(state.lock);
    state.indent.clear();
    state.lineEnded = false;
}

XStr FormatLogTimestamp()
{
    const std::tm now = UtcNow();
    return XStr::Formatted(u"[%s %s]", FormatShortDate(now), FormatTimeOfDay(now));
}

XStr FormatShortDate(const std::tm& tm)
{
    std::ostringstream out;
    out.imbue(UserTimeLocale());
    out << std::put_time(&tm, "%x");
    return XStr(out.str().c_str(), true);
}

XStr FormatTimeOfDay(const std::tm& time)
{
    return XStr::Formatted(u"%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
}

void SetDebugOutputOnTerminal(bool on)
{
    g_debugOutputOnTerminal.store(on);
}

void SendToDebugOutput(const XStr& text)
{
    if (!g_debugOutputOnTerminal.load())
        return;
    std::string line = text.ToUtf8();
    line.push_back('\n');
    // The line feed is already in the buffer, so one call writes the whole line and lines of
    // several threads do not mix within the stream.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

XStr GetCatastrophicLogPath()
{
    return InstanceFile(u"catastrophic.txt");
}

XStr GetUserWarningLogPath()
{
    return InstanceFile(u"userwarning.txt");
}

void LogCatastrophic(const XStr& message)
{
    WriteSingleLineFile(GetCatastrophicLogPath(), message);
}

bool WriteSingleLineFile(const XStr& path, const XStr& text)
{
    std::string utf8 = text.ToUtf8();
    // An empty text becomes a file holding a single line feed.
    if (utf8.empty() || utf8.back() != '\n')
        utf8.push_back('\n');
    SendToDebugOutput(text);
    return WriteWholeFile(path, utf8.data(), utf8.size());
}

struct DebugLogFile::State {
    XStr fileName;
    XStr clearEventName;
    // Holds bare pointers, so the three strings must outlive the log object; string literals do.
    Texts texts;
    std::function<void()> startupReport;
    platform::AppendFile file;
    std::optional<platform::Event> clearEvent;
    // Set at the first Update whether or not the event could be made, so a failure is reported
    // once and not at every update.
    bool eventTried = false;
};

DebugLogFile::DebugLogFile(const XStr& fileName, const XStr& clearEventName, Texts texts,
                           std::function<void()> startupReport)
    : state_(std::make_unique<State>())
{
    state_->fileName = fileName;
    state_->clearEventName = clearEventName;
    state_->texts = texts;
    state_->startupReport = std::move(startupReport);
}

DebugLogFile::~DebugLogFile()
{
    // Only a handle that is this log's own descriptor is withdrawn; one that somebody else has set
    // stays. This has to happen while state_ still exists.
    if (state_->file.IsOpen() && GetDebugLogHandle() == state_->file.Get())
        SetDebugLogHandle(-1);
}

bool DebugLogFile::IsOpen() const
{
    return state_->file.IsOpen();
}

// Meant to be called repeatedly with the current setting. The file is opened even when on is
// false; whether lines reach it depends on the handle alone.
void DebugLogFile::Update(bool on)
{
    State& s = *state_;
    if (!s.eventTried) {
        s.eventTried = true;
        platform::Event event;
        if (platform::Event::Create(s.clearEventName.ToUtf8(), event)) {
            s.clearEvent = std::move(event);
        } else {
            // Without the event the log cannot be cleared from outside; it
            // still works otherwise.
            const std::string reason = std::generic_category().message(errno);
            SendToDebugOutput(XStr::Formatted(u"Clear-log event unavailable: %s", XStr(reason.c_str(), true)));
        }
    }
    // The handle is withdrawn before the file closes, so that later lines do not go to a closed
    // descriptor number. The code below opens the file again in the same call, and since the
    // handle is now -1, the opened text and the start-up report are written anew when the log is
    // on.
    if (s.clearEvent && s.clearEvent->IsSet()) {
        s.clearEvent->Reset();
        if (s.file.IsOpen() && GetDebugLogHandle() == s.file.Get())
            SetDebugLogHandle(-1);
        s.file.Close();
    }
    if (!s.file.IsOpen())
        {
        const XStr path = GetCollectionFilePath(s.fileName.GetText());
        if (!path.IsEmpty())
            (void)s.file.Open(path.ToUtf8()); // tried again at the next update
    }
    if (!s.file.IsOpen())
        return;
    if (on) {
        bool opened = false;
        if (GetDebugLogHandle() < 0) {
            SetDebugLogHandle(s.file.Get());
            DebugPrintText(XStr(s.texts.opened));
            opened = true;
        }
        // Checked after the opened text, which is cut away with the rest when the file is too
        // long: at 60000000 bytes the reopened text becomes the first line, at exactly 50000000
        // nothing is cut. The flag opened covers both cases, so the report runs once.
        int64_t size = 0;
        if (s.file.Size(size) && size > kMaxDebugLogBytes && s.file.Truncate()) {
            DebugPrintText(XStr(s.texts.reopened));
            opened = true;
        }
        if (opened && s.startupReport)
            s.startupReport();
    } else if (GetDebugLogHandle() >= 0) {
        // The closing text needs the handle, so it is written before the handle is withdrawn. The
        // file itself stays open for the next time the setting is on.
        DebugPrintText(XStr(s.texts.closed));
        SetDebugLogHandle(-1);
    }
}
