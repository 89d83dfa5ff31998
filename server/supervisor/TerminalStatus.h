#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the user sees on the terminal while the program runs. The children
// write their state into the status file of their instance; the supervisor,
// which owns the terminal, shows each new status as a line, the scan's track
// count at most once a second (rewritten in place on a terminal), and after a
// scan how many files could not be indexed and the file that lists them.

// Turns status texts into terminal output.
class TerminalStatusPrinter {
public:
    using Clock = std::chrono::steady_clock;
    enum class Line { InPlace, Appended };

    // write receives every piece of output; with Line::InPlace the scan's
    // progress is rewritten on one line (standard output is a terminal).
    TerminalStatusPrinter(std::function<void(const std::string&)> write, Line progress);

    // A new status text of an instance.
    void Show(int32_t instance, const std::string& status, Clock::time_point now);
    // The number of files of an instance that could not be indexed, and the
    // file that lists them.
    void ShowIndexingErrors(int32_t instance, size_t count, const std::string& listPath);
    // Shows a held progress text once its second has passed.
    void Tick(Clock::time_point now);
    // Ends a progress line left open.
    void Finish();

    // True for the texts that count a scan's progress.
    static bool IsProgress(const std::string& status);

private:
    void WriteLine(const std::string& text);
    void WriteProgress(std::string text, Clock::time_point now);

    std::function<void(const std::string&)> write_;
    Line progress_;
    bool lineOpen_ = false;
    std::string pending_;
    Clock::time_point lastProgress_{};
    bool shownProgress_ = false;
};

// The number of different files named by the records of an indexing-errors
// list ("Problem file: <path>" lines).
size_t CountProblemFiles(const std::string& listText);

// Watches the status files of the running instances from a thread of its own
// and shows them on standard output until it is destroyed.
class TerminalStatus {
public:
    // instances gives the ids of the instances that run now.
    explicit TerminalStatus(std::function<std::vector<int32_t>()> instances);
    ~TerminalStatus();
    TerminalStatus(const TerminalStatus&) = delete;
    TerminalStatus& operator=(const TerminalStatus&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};
