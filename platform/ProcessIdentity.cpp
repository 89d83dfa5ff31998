#include "platform/ProcessIdentity.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace platform {

std::optional<uint64_t> ParseLiveProcessStart(std::string_view stat)
{
    // "<pid> (<name>) <state> <ppid> ..."; the name may hold ") ", so the
    // fields are counted from the last parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // The state is field 3, the number of threads field 20 and the start
    // time field 22: the first, eighteenth and twentieth after the name.
    bool leaderEnded = false;
    for (int field = 3;; ++field) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (field == 3)
            leaderEnded = value == "Z" || value == "X" || value == "x";
        // A process whose first thread has ended shows as a zombie while
        // another of its threads lives on (one the kernel holds inside a
        // call, say); a zombie that is only waiting to be reaped has one.
        if (field == 20 && leaderEnded && (value == "0" || value == "1"))
            return std::nullopt;
        if (field == 22) {
            uint64_t ticks = 0;
            const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
            if (error != std::errc() || at != value.data() + value.size())
                return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

std::optional<ProcessIdentity> LiveProcess(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file)
        return std::nullopt;
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::optional<uint64_t> start = ParseLiveProcessStart(stat);
    if (!start)
        return std::nullopt;
    return ProcessIdentity{pid, *start};
}

bool IsLive(const ProcessIdentity& process)
{
    const std::optional<ProcessIdentity> now = LiveProcess(process.pid);
    return now && *now == process;
}

const std::string& BootId()
{
    static const std::string id = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(file, line);
        return line;
    }();
    return id;
}

} // namespace platform
