#include "foundation/files/XFindFiles.h"

#include "foundation/files/XPath.h"
#include "platform/UniqueDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

struct XFindFiles::Listing {
    platform::UniqueDir dir;
    bool single = false;
};

namespace {

char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool MatchFrom(const char16_t* name, const char16_t* pattern)
{
    // Iterative wildcard match with one back-track point for the last '*'.
    const char16_t* starPattern = nullptr;
    const char16_t* starName = nullptr;
    while (*name) {
        if (*pattern == u'*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern && (*pattern == u'?' || FoldAscii(*pattern) == FoldAscii(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == u'*')
        ++pattern;
    return *pattern == 0;
}

bool HasWildcard(std::u16string_view text)
{
    return text.find_first_of(u"*?") != std::u16string_view::npos;
}

int64_t ToFileTime(int64_t seconds, uint32_t nanoseconds)
{
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr int64_t kEpochDifference = 11644473600LL;
    return (seconds + kEpochDifference) * 10000000LL + nanoseconds / 100;
}

// What a look-up tells of one entry.
struct EntryStat {
    mode_t mode = 0;
    uint64_t size = 0;
    int64_t lastWrite = 0;
    int64_t birth = 0; // the last-write time where the file system keeps no birth time
};

bool StatEntry(int dirFd, const char* name, bool followSymlink, EntryStat& out)
{
    struct statx st {};
    const int flags = AT_NO_AUTOMOUNT | (followSymlink ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    out.mode = st.stx_mode;
    out.size = st.stx_size;
    out.lastWrite = ToFileTime(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    out.birth = (st.stx_mask & STATX_BTIME) ? ToFileTime(st.stx_btime.tv_sec, st.stx_btime.tv_nsec) : out.lastWrite;
    return true;
}

void Fill(const EntryStat& st, uint32_t extra, XFindData& out)
{
    out.dwFileAttributes = extra;
    if (S_ISDIR(st.mode) && !(extra & XFindData::kReparsePoint))
        out.dwFileAttributes |= XFindData::kDirectory;
    else if (!S_ISREG(st.mode))
        out.dwFileAttributes |= XFindData::kNotAFile;
    if (!(st.mode & S_IWUSR))
        out.dwFileAttributes |= XFindData::kReadOnly;
    out.ftLastWriteTime = st.lastWrite;
    out.ftCreationTime = st.birth;
    out.nFileSize = S_ISREG(st.mode) ? st.size : 0;
}

// An entry met in a listing: symlinks are described without following them,
// except that a symlink to a regular file reads as that file.
bool DescribeListed(int dirFd, const char* name, XFindData& out)
{
    EntryStat st;
    if (!StatEntry(dirFd, name, false, st))
        return false;
    if (S_ISLNK(st.mode)) {
        EntryStat target;
        if (StatEntry(dirFd, name, true, target) && S_ISREG(target.mode))
            st = target;
        Fill(st, XFindData::kReparsePoint, out);
        return true;
    }
    Fill(st, 0, out);
    return true;
}

// A path named by the caller: followed through a symlink.
bool DescribePath(const char* path, XFindData& out)
{
    EntryStat link;
    if (!StatEntry(AT_FDCWD, path, false, link))
        return false;
    EntryStat st;
    if (!S_ISLNK(link.mode)) {
        Fill(link, 0, out);
    } else if (StatEntry(AT_FDCWD, path, true, st)) {
        Fill(st, XFindData::kReparsePoint, out);
        if (S_ISDIR(st.mode)) {
            out.dwFileAttributes |= XFindData::kDirectory;
            out.dwFileAttributes &= ~XFindData::kNotAFile;
        }
    } else {
        Fill(link, XFindData::kReparsePoint, out); // a dangling symlink
    }
    return true;
}

// A mount point of another file system, from what the folder's listing says
// of it (its d_type), with nothing asked of the entry itself.
void DescribeFromListing(unsigned char type, XFindData& out)
{
    out.dwFileAttributes = XFindData::kOtherMount;
    if (type == DT_DIR)
        out.dwFileAttributes |= XFindData::kDirectory;
    else if (type != DT_REG)
        out.dwFileAttributes |= XFindData::kNotAFile;
}

// The target text of the link name in the folder dirFd; false when it
// cannot be read (or would not fit a path).
bool ReadLinkTarget(int dirFd, const char* name, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(dirFd, name, buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer)
        return false;
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

void SetNameFlags(XFindData& data)
{
    if (data.cFileName.CharAt(1) == u'.')
        data.dwFileAttributes |= XFindData::kHidden;
}

} // namespace

bool MatchesFindPattern(const char16_t* name, const char16_t* pattern)
{
    if (!name || !pattern)
        return false;
    if (MatchFrom(name, pattern))
        return true;
    // A trailing ".*" also matches a name that has no dot at all.
    std::u16string_view view(pattern);
    if (view.size() >= 2 && view.substr(view.size() - 2) == u".*") {
        std::u16string shorter(view.substr(0, view.size() - 2));
        std::u16string_view nameView(name);
        return nameView.find(u'.') == std::u16string_view::npos && MatchFrom(name, shorter.c_str());
    }
    return false;
}

XFindFiles::XFindFiles(const XStr& searchPattern, const XStr& folder) : pattern(folder)
{
    AddTrailingBackslash(pattern);
    pattern.Append(searchPattern.View());
}

XFindFiles::XFindFiles(const XStr& patternPath) : pattern(patternPath), literalFirst_(true)
{
    StripTrailingBackslashes(pattern);
}

XFindFiles::~XFindFiles() = default;

void XFindFiles::SetOtherMounts(std::vector<std::string> names)
{
    otherMounts_ = std::move(names);
}

bool XFindFiles::Next()
{
    findData = XFindData();
    linkTarget.clear();
    if (!started_) {
        started_ = true;
        if (pattern.IsEmpty())
            return false;
        listing_ = std::make_unique<Listing>();
        namePattern_ = GetFileName(pattern);
        XStr folder = pattern.FindChar(u'/') ? GetFolder(pattern) : XStr();
        // Linux names may hold '*' and '?': a path that exists as written is
        // that entry, not a pattern.
        struct stat literal {};
        bool single = !HasWildcard(namePattern_.View())
            || (literalFirst_ && fstatat(AT_FDCWD, pattern.GetUtf8(), &literal, AT_SYMLINK_NOFOLLOW) == 0);
        if (single) {
            listing_->single = true;
            XStr path = pattern;
            pattern = folder;
            if (!DescribePath(path.GetUtf8(), findData)) {
                listingError_ = errno;
                return false;
            }
            findData.cFileName = namePattern_;
            SetNameFlags(findData);
            entryPath = path;
            return true;
        }
        pattern = folder;
        XStr open = folder.IsEmpty() ? XStr(u".") : folder;
        if (!platform::OpenFolderForListing(open.GetUtf8(), listing_->dir))
            listingError_ = errno;
    }
    if (!listing_ || listing_->single || !listing_->dir)
        return false;
    DIR* dir = listing_->dir.Get();
    for (;;) {
        // readdir reports a failure only through errno.
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            listingError_ = errno;
            listing_->dir.Reset();
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        XStr name(entry->d_name, true);
        if (!MatchesFindPattern(name.GetText(), namePattern_.GetText()))
            continue;
        XFindData data;
        // A listing that does not say an entry's kind says nothing of a
        // link either: a look-up of the entry itself (not of its target)
        // tells.
        bool link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN && (linksWorthFollowing_ || linksLeadingElsewhere_)) {
            struct stat own {};
            link = fstatat(dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        }
        std::string target;
        if (std::find(otherMounts_.begin(), otherMounts_.end(), std::string_view(entry->d_name)) != otherMounts_.end())
            DescribeFromListing(entry->d_type, data);
        else if (link && linksWorthFollowing_ && !linksWorthFollowing_(name))
            data.dwFileAttributes = XFindData::kReparsePoint | XFindData::kNotAFile;
        else if (link && linksLeadingElsewhere_ && !ReadLinkTarget(dirfd(dir), entry->d_name, target))
            data.dwFileAttributes = XFindData::kReparsePoint | XFindData::kNotAFile;
        else if (link && linksLeadingElsewhere_ && linksLeadingElsewhere_(target)) {
            data.dwFileAttributes = XFindData::kReparsePoint | XFindData::kOtherMount | XFindData::kNotAFile;
            linkTarget = std::move(target);
        } else if (kindsFromListing_ && (entry->d_type == DT_DIR || entry->d_type == DT_REG))
            data.dwFileAttributes = entry->d_type == DT_DIR ? XFindData::kDirectory : 0;
        else if (!DescribeListed(dirfd(dir), entry->d_name, data))
            continue; // removed since it was listed
        data.cFileName = name;
        SetNameFlags(data);
        findData = data;
        entryPath = pattern;
        entryPath.Append(name.View());
        return true;
    }
}

bool FolderHoldsAnEntry(const XStr& folder)
{
    platform::UniqueDir dir;
    if (folder.IsEmpty() || !platform::OpenFolderForListing(folder.ToUtf8().c_str(), dir))
        return false;
    while (const dirent* entry = readdir(dir.Get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return true;
    }
    return false;
}
