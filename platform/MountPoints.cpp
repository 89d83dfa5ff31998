#include "platform/MountPoints.h"

#include <cstdlib>
#include <fstream>
#include <memory>

namespace platform {

namespace {

bool IsOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

bool ParseMountInfoMountPoint(std::string_view line, std::string& mountPoint)
{
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos)
            return false;
        start = blank + 1;
    }
    const size_t end = line.find(' ', start);
    const std::string_view raw = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
    if (raw.empty())
        return false;
    mountPoint.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && IsOctalDigit(raw[i + 1]) && IsOctalDigit(raw[i + 2]) &&
            IsOctalDigit(raw[i + 3])) {
            mountPoint.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
            i += 3;
        } else {
            mountPoint.push_back(raw[i]);
        }
    }
    return true;
}

bool IsMountPoint(const std::string& folder)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(folder.c_str(), nullptr), &std::free);
    if (!real)
        return false;
    const std::string target(real.get());
    std::ifstream table("/proc/self/mountinfo");
    std::string mountPoint;
    for (std::string line; std::getline(table, line);) {
        if (ParseMountInfoMountPoint(line, mountPoint) && mountPoint == target)
            return true;
    }
    return false;
}

} // namespace platform
