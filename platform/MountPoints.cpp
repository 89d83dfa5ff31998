/*
 * Answers questions about mounts by two routes: one statx call on a folder, or the text of
 * /proc/self/mountinfo. The line parsers split at blanks first and decode octal escapes
 * afterwards, so an escaped blank inside a path does not split it. ForEachMountPoint walks a table
 * text that the caller holds, and MountPointHoldingPath picks its match through it.
 * IsMountPointInTable streams the file itself and is the fallback of IsMountPoint.
 */
#include "platform/MountPoints.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace platform {

namespace {

bool IsOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

// Decodes the octal escapes ("\040") the kernel writes for blanks, tabs,
// line ends and backslashes.
std::string DecodeMountField(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash without three octal digits behind it is copied as it stands. "\040" gives 0
        // * 64 + 4 * 8 + 0 = 32, a blank.
        if (raw[i] == '\\' && i + 3 < raw.size() && IsOctalDigit(raw[i + 1]) && IsOctalDigit(raw[i + 2]) &&
            IsOctalDigit(raw[i + 3])) {
            out.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

// The blank-separated fields of a line.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    // With <=, a line that ends in a blank still yields its last, empty field, and an empty line
    // yields one empty field. The views point into the text of line and must not outlive it.
    while (start <= line.size()) {
        const size_t blank = line.find(' ', start);
        const size_t end = blank == std::string_view::npos ? line.size() : blank;
        fields.push_back(line.substr(start, end - start));
        if (blank == std::string_view::npos)
            break;
        start = blank + 1;
    }
    return fields;
}

#ifdef STATX_ATTR_MOUNT_ROOT
constexpr uint64_t kMountRootAttribute = STATX_ATTR_MOUNT_ROOT;
#else
constexpr uint64_t kMountRootAttribute = 0x00002000; // the kernel's value, for older headers
#endif

} // namespace

bool ParseMountInfoMountPoint(std::string_view line, std::string& mountPoint)
{
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 5 || fields[4].empty())
        return false;
    mountPoint = DecodeMountField(fields[4]);
    return true;
}

bool ParseMountInfoLine(std::string_view line, MountInfoEntry& entry)
{
    // ... mount point, options, optional fields, "-", type, source, super options.
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 5 || fields[4].empty())
        return false;
    // Fields 0 to 5 are always there in a full line, so the optional fields, of which there may be
    // none, start at 6. A line cut short leaves separator past the end and fails the next test.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-")
        ++separator;
    if (separator + 1 >= fields.size() || fields[separator + 1].empty())
        return false;
    // The entry is written only after the checks above, so a refused line leaves it unchanged.
    entry.mountPoint = DecodeMountField(fields[4]);
    entry.fileSystemType = DecodeMountField(fields[separator + 1]);
    entry.source = separator + 2 < fields.size() ? DecodeMountField(fields[separator + 2]) : std::string();
    return true;
}

std::string ReadMountTable()
{
    std::ifstream table("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(table), std::istreambuf_iterator<char>());
}

void ForEachMountPoint(std::string_view table, const std::function<void(const std::string& mountPoint)>& each)
{
    std::string mountPoint;
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos)
            end = table.size();
        const std::string_view line = table.substr(start, end - start);
        start = end + 1;
        if (ParseMountInfoMountPoint(line, mountPoint))
            each(mountPoint);
    }
}

std::string MountPointHoldingPath(std::string_view table, std::string_view path)
{
    // A mount point must be longer than the best so far, so "/" itself never gets through and the
    // character after a match can be tested for '/' without a special case.
    std::string best = "/";
    ForEachMountPoint(table, [&](const std::string& mountPoint) {
        const bool holds = mountPoint.size() > best.size() && path.starts_with(mountPoint) &&
                           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
        if (holds)
            best = mountPoint;
    });
    return best;
}

bool IsMountPointInTable(const std::string& folder)
{
    // The table lists real paths, so symlinks in folder are resolved before the comparison.
    // realpath allocates the result with malloc when given no buffer, hence free as the deleter.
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

bool IsMountPoint(const std::string& folder)
{
    // The kernel says whether a path is the root of a mount (Linux 5.8 and
    // later) with one statx, where the table is a text of every mount formatted
    // anew for each read: a walk asks this of every empty folder.
    struct statx attributes {};
    if (statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT, 0, &attributes) != 0)
        return false;
    // The mask says whether the attribute is reported at all. Without this test, a clear bit could
    // mean "not a mount root" or "not known", and older kernels would answer false for every
    // mount.
    if ((attributes.stx_attributes_mask & kMountRootAttribute) != 0)
        return (attributes.stx_attributes & kMountRootAttribute) != 0;
    return IsMountPointInTable(folder);
}

} // namespace platform
