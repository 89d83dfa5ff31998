/*
 * Polls each instance's status file on a background thread and prints changes to standard output.
 * TerminalStatus owns a State, whose Poll compares each file with the text last seen and hands new
 * text to the TerminalStatusPrinter. The printer writes ordinary statuses at once but holds scan
 * progress to about one line a second, and on a terminal redraws it in place. After construction
 * only the polling thread touches the printer and the seen map, so neither has a lock. The
 * destructor must join that thread before State goes away, because the thread works through a raw
 * pointer to it.
 */
#include "server/supervisor/TerminalStatus.h"

#include "server/common/DataFolder.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <unistd.h>

namespace {

constexpr auto kProgressInterval = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// Erases the rest of a terminal line.
constexpr const char* kClearToEnd = "\x1b[K";

std::string Prefixed(int32_t instance, const std::string& text)
{
    if (instance == 0)
        return text;
    return "Instance " + std::to_string(instance) + ": " + text;
}

// The whole content of a small file; false when it cannot be read.
bool ReadSmallFile(const std::filesystem::path& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::filesystem::path InstanceFile(int32_t instance, const char* name)
{
    return std::filesystem::path(GetCollectionFolder(instance).ToUtf8()) / name;
}

} // namespace

TerminalStatusPrinter::TerminalStatusPrinter(std::function<void(const std::string&)> write, Line progress)
    : write_(std::move(write)), progress_(progress)
{
}

// Expects the status without its instance prefix, since the match must begin at the first
// character; Show therefore tests status, not text.
bool TerminalStatusPrinter::IsProgress(const std::string& status)
{
    return status.rfind("Scanning Library...Track ", 0) == 0;
}

// A progress line left open has no newline yet, so the text overwrites it from the left and clears
// what a longer one would leave behind.
void TerminalStatusPrinter::WriteLine(const std::string& text)
{
    if (lineOpen_) {
        write_("\r" + text + kClearToEnd + "\n");
        lineOpen_ = false;
    } else {
        write_(text + "\n");
    }
}

// The text is taken by value because Tick passes pending_ itself, which is cleared here before the
// text is written.
void TerminalStatusPrinter::WriteProgress(std::string text, Clock::time_point now)
{
    pending_.clear();
    lastProgress_ = now;
    shownProgress_ = true;
    if (progress_ == Line::InPlace) {
        write_("\r" + text + kClearToEnd);
        lineOpen_ = true;
    } else {
        write_(text + "\n");
    }
}

void TerminalStatusPrinter::Show(int32_t instance, const std::string& status, Clock::time_point now)
{
    const std::string text = Prefixed(instance, status);
    if (!IsProgress(status)) {
        // A held progress text is older than this status and must not appear after it. Resetting
        // shownProgress_ lets the next scan's first progress show without delay.
        pending_.clear();
        shownProgress_ = false;
        WriteLine(text);
        return;
    }
    if (shownProgress_ && now - lastProgress_ < kProgressInterval) {
        // Only the newest text is kept, whichever instance it came from. With progress written at
        // 0 ms, texts arriving at 250 and 500 ms replace one another, and Tick writes the last
        // once 1000 ms have passed.
        pending_ = text;
        return;
    }
    WriteProgress(text, now);
}

void TerminalStatusPrinter::ShowIndexingErrors(int32_t instance, size_t count, const std::string& listPath)
{
    WriteLine(Prefixed(instance, "Files that could not be indexed: " + std::to_string(count) + " (listed in " +
                                     listPath + ")"));
}

void TerminalStatusPrinter::Tick(Clock::time_point now)
{
    if (!pending_.empty() && now - lastProgress_ >= kProgressInterval)
        WriteProgress(pending_, now);
}

void TerminalStatusPrinter::Finish()
{
    if (lineOpen_) {
        write_("\n");
        lineOpen_ = false;
    }
}

size_t CountProblemFiles(const std::string& listText)
{
    static const std::string kRecordStart = "Problem file: ";
    // A set, so a path listed twice counts once.
    std::set<std::string> files;
    std::istringstream in(listText);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(kRecordStart, 0) == 0)
            files.insert(line.substr(kRecordStart.size()));
    }
    return files.size();
}

struct TerminalStatus::State {
    struct Seen {
        std::string status;
        size_t problemFiles = 0;
    };

    std::function<std::vector<int32_t>()> instances;
    TerminalStatusPrinter printer;
    std::map<int32_t, Seen> seen;
    std::jthread thread;

    explicit State(std::function<std::vector<int32_t>()> ids)
        : instances(std::move(ids)),
          printer(
              [](const std::string& text) {
                  std::fwrite(text.data(), 1, text.size(), stdout);
                  // Progress drawn in place ends without a newline, so a line-buffered stdout
                  // would hold it back unless flushed.
                  std::fflush(stdout);
              },
              ::isatty(STDOUT_FILENO) == 1 ? TerminalStatusPrinter::Line::InPlace
                                           : TerminalStatusPrinter::Line::Appended)
    {
    }

    void Poll()
    {
        const auto now = TerminalStatusPrinter::Clock::now();
        for (int32_t id : instances()) {
            std::string status;
            // An unreadable or empty file leaves the last status in place, so the same text coming
            // back is not printed again.
            if (!ReadSmallFile(InstanceFile(id, "TundoStatus.bin"), status) || status.empty())
                continue;
            Seen& last = seen[id];
            if (status == last.status)
                continue;
            last.status = status;
            printer.Show(id, status, now);
            if (status.rfind("Library Contains ", 0) == 0)
                ShowIndexingErrors(id, last);
        }
        printer.Tick(now);
    }

    // After a scan: how many files could not be indexed, when that changed.
    void ShowIndexingErrors(int32_t id, Seen& last)
    {
        const std::filesystem::path list = InstanceFile(id, "MediaIndexingErrors.txt");
        std::string text;
        const size_t count = ReadSmallFile(list, text) ? CountProblemFiles(text) : 0;
        if (count != 0 && count != last.problemFiles)
            printer.ShowIndexingErrors(id, count, list.string());
        // Stored even when zero: counts of 3, 3, 0, 3 after successive scans print at the first
        // and the fourth.
        last.problemFiles = count;
    }
};

TerminalStatus::TerminalStatus(std::function<std::vector<int32_t>()> instances)
    : state_(std::make_unique<State>(std::move(instances)))
{
    state_->thread = std::jthread([state = state_.get()](std::stop_token stop) {
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        do {
            // Runs before the first wait, so statuses appear at once. The wait returns false on
            // timeout, which polls again, and true as soon as a stop is requested.
            state->Poll();
        } while (!wake.wait_for(guard, stop, kPollInterval, [&] { return stop.stop_requested(); }));
        state->printer.Finish();
    });
}

TerminalStatus::~TerminalStatus()
{
    state_->thread.request_stop();
    state_->thread.join();
}
