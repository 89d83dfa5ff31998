#include "foundation/files/XFindFiles.h"

#include "foundation/files/XPath.h"
#include "platform/UniqueDir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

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

int64_t ToFileTime(const timespec& t)
{
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr int64_t kEpochDifference = 11644473600LL;
    return (static_cast<int64_t>(t.tv_sec) + kEpochDifference) * 10000000LL + t.tv_nsec / 100;
}

void Fill(const struct stat& st, uint32_t extra, XFindData& out)
{
    out.dwFileAttributes = extra;
    if (S_ISDIR(st.st_mode) && !(extra & XFindData::kReparsePoint))
        out.dwFileAttributes |= XFindData::kDirectory;
    if (!(st.st_mode & S_IWUSR))
        out.dwFileAttributes |= XFindData::kReadOnly;
    out.ftLastWriteTime = ToFileTime(st.st_mtim);
    out.ftCreationTime = out.ftLastWriteTime; // no portable birth time
    out.nFileSize = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// An entry met in a listing: symlinks are described without following them,
// except that a symlink to a regular file reads as that file.
bool DescribeListed(int dirFd, const char* name, XFindData& out)
{
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (fstatat(dirFd, name, &target, 0) == 0 && S_ISREG(target.st_mode))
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
    struct stat link {};
    if (fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    struct stat st {};
    if (!S_ISLNK(link.st_mode)) {
        Fill(link, 0, out);
    } else if (fstatat(AT_FDCWD, path, &st, 0) == 0) {
        Fill(st, XFindData::kReparsePoint, out);
        if (S_ISDIR(st.st_mode))
            out.dwFileAttributes |= XFindData::kDirectory;
    } else {
        Fill(link, XFindData::kReparsePoint, out); // a dangling symlink
    }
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

bool XFindFiles::Next()
{
    findData = XFindData();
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
            if (!DescribePath(path.GetUtf8(), findData))
                return false;
            findData.cFileName = namePattern_;
            SetNameFlags(findData);
            entryPath = path;
            return true;
        }
        pattern = folder;
        XStr open = folder.IsEmpty() ? XStr(u".") : folder;
        (void)platform::OpenFolderForListing(open.GetUtf8(), listing_->dir);
    }
    if (!listing_ || listing_->single || !listing_->dir)
        return false;
    DIR* dir = listing_->dir.Get();
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        XStr name(entry->d_name, true);
        if (!MatchesFindPattern(name.GetText(), namePattern_.GetText()))
            continue;
        XFindData data;
        if (!DescribeListed(dirfd(dir), entry->d_name, data))
            continue; // removed since it was listed
        data.cFileName = name;
        SetNameFlags(data);
        findData = data;
        entryPath = pattern;
        entryPath.Append(name.View());
        return true;
    }
    return false;
}
