#pragma once

#include "foundation/core/XStr.h"

#include <ctime>
#include <functional>
#include <memory>
#include <type_traits>

// Diagnostic output of every process: stamped debug lines that go to the
// process's debug log (when one is open) and to the debug output (standard
// error), the indenting trace writer behind them, and the problem files of the
// current instance.

// The process-wide debug log descriptor that DebugPrint writes to; -1 (or any
// value below 0) while no log is open. The descriptor stays owned by whoever
// opened it.
void SetDebugLogHandle(int fd);
int GetDebugLogHandle();

// Writes a stamped line ("[date time] text") to the debug log and the debug
// output.
void DebugPrintText(const XStr& text);
template <typename... Args>
void DebugPrint(XFormatString<std::type_identity_t<Args>...> format, const Args&... args)
{
    XStr text;
    text.Format<Args...>(format, args...);
    DebugPrintText(text);
}

// A debug line that is written only while the debug log is open: traces too
// frequent or too detailed for the debug output alone.
void TraceLine(const XStr& text);
template <typename... Args>
void TracePrint(XFormatString<std::type_identity_t<Args>...> format, const Args&... args)
{
    if (GetDebugLogHandle() < 0)
        return;
    XStr text;
    text.Format<Args...>(format, args...);
    DebugPrintText(text);
}

// The four debug lines that open every start-up report: the version, the
// program's folder ("Tundo install location: %s"), the instance folder
// ("Tundo data location: %s") and the process id ("Process ID: %u").
void LogStartupReport();

// Writes a piece of a debug-log line to fd as UTF-16LE; the line ends (CR LF)
// with the piece whose endOfLine is set. A piece that starts a line is
// indented; a text starting "->->" indents the lines after it by two more
// blanks, one starting "<-<-" takes two blanks away before it is written.
void WriteTraceLine(const XStr& text, int fd, bool endOfLine);
// Forgets the indent and the line state (for a fresh log in tests).
void ResetTraceState();

// The stamp "[date time]": the current UTC date in the user's short-date form
// (LC_TIME) and the UTC time as HH:MM:SS. The time zone never shifts it.
XStr FormatLogTimestamp();
// The date of a broken-down time in the user's short-date form (LC_TIME).
XStr FormatShortDate(const std::tm& tm);
// The time of a broken-down time as HH:MM:SS (24-hour).
XStr FormatTimeOfDay(const std::tm& time);

// Writes text to the debug output as one UTF-8 line: standard error when the
// process has put its debug output on the terminal, else nowhere (the lines
// that matter are in the debug log while it is on).
void SendToDebugOutput(const XStr& text);
// The children share the user's terminal; their debug output is for the
// debug log, not for the user. Only the supervisor, whose few lines say why
// it could not start or run, puts its debug output on standard error.
void SetDebugOutputOnTerminal(bool on);

// The two problem files of the current instance.
XStr GetCatastrophicLogPath();
XStr GetUserWarningLogPath();
// Makes message (with a line feed added) the whole UTF-8 content of
// "catastrophic.txt" of the current instance.
void LogCatastrophic(const XStr& message);
// Writes text, with a line feed added unless it ends with one, as the whole
// UTF-8 content of path through the safe rewrite. False when the old content
// had to be kept.
bool WriteSingleLineFile(const XStr& path, const XStr& text);

// The debug log file of a server child or a scanner ("tundo-debug-tundo.txt",
// "tundo-debug-lib.txt" in the instance folder), switched by a setting. It is
// opened for appending, emptied when it has grown past kMaxDebugLogBytes, and
// closed and opened again when its named clear-log event is set.
class DebugLogFile {
public:
    static constexpr int64_t kMaxDebugLogBytes = 50000000;

    struct Texts {
        const char16_t* opened;   // "UPnP debug log opened"
        const char16_t* reopened; // "UPnP debug log reopened"
        const char16_t* closed;   // "UPnP debug log closed"
    };

    // fileName lies in the current instance's folder; clearEventName is the
    // full name of the clear-log event ("TundoEventClearLogsUPnP-2");
    // startupReport runs after every opening.
    DebugLogFile(const XStr& fileName, const XStr& clearEventName, Texts texts, std::function<void()> startupReport);
    ~DebugLogFile();
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

    // Applies the setting: opens, cuts, reopens or closes the log.
    void Update(bool on);
    bool IsOpen() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
