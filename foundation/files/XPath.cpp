/*
 * Works on path text and on the file system behind it, mostly through POSIX calls.
 * CreateFolderTree takes a path apart with SplitLastPathComponent, then makes each level from the
 * root down. PathExists answers through XFindFiles, and DeleteFolderTree walks with it and calls
 * itself for real sub-folders. CopyFileByPath writes through an XFileRewrite, whose Finish ends
 * both the good and the failed copy. No state is kept between calls.
 */
#include "foundation/files/XPath.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "platform/MountPoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr mode_t kFolderMode = 0700;

// The 1-based position of the last '/', or 0 without one. As a 0-based index the same number
// points just past that '/': for /a/b it is 3, and substr(3) gives b.
int LastSlash(const XStr& path)
{
    auto at = path.View().find_last_of(u'/');
    return at == std::u16string_view::npos ? 0 : static_cast<int>(at) + 1;
}

bool IsOnlySlashes(const XStr& path)
{
    return !path.IsEmpty() && path.View().find_first_not_of(u'/') == std::u16string_view::npos;
}

} // namespace

XStr GetExtension(const XStr& path)
{
    auto dot = path.View().find_last_of(u'.');
    // Both sides are 1-based positions: in /a.b/c the dot is at 3 and the last '/' at 5, so the
    // dot belongs to a folder name.
    if (dot == std::u16string_view::npos || static_cast<int>(dot) + 1 < LastSlash(path))
        return XStr(u".");
    return XStr(path.View().substr(dot));
}

XStr GetExtensionUpper(const XStr& path)
{
    std::u16string extension(GetExtension(path).View());
    for (char16_t& c : extension)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return XStr(std::u16string_view(extension));
}

XStr GetFileName(const XStr& path)
{
    return XStr(path.View().substr(static_cast<size_t>(LastSlash(path))));
}

XStr GetFolder(const XStr& path)
{
    int slash = LastSlash(path);
    if (slash == 0)
        return path;
    return XStr(path.View().substr(0, static_cast<size_t>(slash)));
}

void AddTrailingBackslash(XStr& path)
{
    if (path.CharAt(XStr::kLastPosition) != u'/')
        path.AppendChar(u'/');
}

void StripTrailingBackslashes(XStr& path)
{
    while (path.CharAt(XStr::kLastPosition) == u'/')
        path.RemoveCharAt(XStr::kLastPosition);
}

void Quote(XStr& text)
{
    XStr quoted(u"\"");
    quoted += text;
    quoted.AppendChar(u'"');
    text = quoted;
}

int GetPathRootEnd(const XStr& path)
{
    return path.CharAt(1) == u'/' ? 2 : 1;
}

XStr SplitLastPathComponent(XStr& path)
{
    int rootEnd = GetPathRootEnd(path);
    if (rootEnd == 1 || rootEnd - 1 >= path.GetLength())
        return XStr();
    // The trailing '/' must go first, or the component of /a/b/ would come out empty, which
    // CreateFolderTree takes as the end of the path.
    StripTrailingBackslashes(path);
    int slash = LastSlash(path);
    XStr component(path.View().substr(static_cast<size_t>(slash)));
    path = XStr(path.View().substr(0, static_cast<size_t>(slash)));
    return component;
}

XStr PopLastComponent(XStr& path)
{
    return SplitLastPathComponent(path);
}

bool CreateFolderTree(const XStr& path)
{
    if (path.IsEmpty())
        return false;
    if (GetPathRootEnd(path) == 1) {
        // A relative path has no root to build from; it counts only when it
        // already names a folder.
        bool isFolder = false;
        return PathExists(path, &isFolder) && isFolder;
    }
    XStr rest = path;
    std::vector<std::u16string> components; // last component first
    for (;;) {
        XStr component = SplitLastPathComponent(rest);
        if (component.IsEmpty())
            break;
        components.emplace_back(component.View());
    }
    XStr walk = rest; // the root "/"
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        walk.Append(*it);
        // EEXIST is also what mkdir gives for a file of that name. A file in the middle makes the
        // next mkdir fail, and one at the end is caught by the final PathExists.
        if (mkdir(walk.GetUtf8(), kFolderMode) != 0 && errno != EEXIST)
            return false;
        walk.AppendChar(u'/');
    }
    bool isFolder = false;
    return PathExists(path, &isFolder) && isFolder;
}

uint64_t GetFileSizeOfPath(const XStr& path)
{
    if (path.IsEmpty())
        return 0;
    XFile file;
    if (!file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return 0;
    return file.GetSize();
}

uint64_t GetFileSizeWithoutOpening(const XStr& path)
{
    if (path.IsEmpty())
        return 0;
    XStr copy = path;
    struct stat info {};
    if (stat(copy.GetUtf8(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

bool GetRealPath(const XStr& path, XStr& real)
{
    if (path.IsEmpty()) {
        errno = ENOENT;
        return false;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.ToUtf8().c_str(), nullptr), &std::free);
    if (!resolved)
        return false;
    real = XStr(resolved.get(), true);
    return true;
}

bool PathExists(const XStr& path, bool* isFolderOut)
{
    bool isFolder = false;
    bool exists = false;
    if (!path.IsEmpty()) {
        XFindFiles find(path);
        if (find.Next()) {
            exists = true;
            isFolder = find.findData.IsFolder();
        } else if (IsOnlySlashes(path)) {
            // The finder searches without the trailing '/', which can leave it nothing to look up
            // for the root, so the text itself decides here.
            exists = isFolder = true;
        }
    }
    if (isFolderOut)
        *isFolderOut = isFolder;
    return exists;
}

XPathTarget FindPathTarget(const XStr& path, XStr& targetPath)
{
    // This empties targetPath before path is read, so a caller must not pass the same object for
    // both.
    targetPath = XStr();
    if (path.IsEmpty())
        return XPathTarget::Missing;
    XStr copy = path;
    const char* bytes = copy.GetUtf8();
    struct stat link {};
    // lstat looks at the entry itself, which tells a missing path from a link that leads nowhere:
    // such a link passes here and fails in stat below, giving Other.
    if (lstat(bytes, &link) != 0)
        return errno == ENOENT || errno == ENOTDIR ? XPathTarget::Missing : XPathTarget::Other;
    struct stat target {};
    if (stat(bytes, &target) != 0 || !S_ISREG(target.st_mode))
        return XPathTarget::Other;
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(bytes, nullptr), &std::free);
    if (!resolved)
        return XPathTarget::Other;
    targetPath = XStr(resolved.get(), true);
    return XPathTarget::RegularFile;
}

bool CopyFileByPath(const XStr& source, const XStr& destination)
{
    if (source.IsEmpty() || destination.IsEmpty())
        return false;
    XFile in;
    if (!in.OpenPath(source, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    XFileRewrite out;
    if (!out.Begin(destination))
        return false;
    static constexpr uint32_t kBlock = 65536;
    auto block = std::make_unique<uint8_t[]>(kBlock);
    for (;;) {
        bool error = false;
        uint32_t n = in.Read(block.get(), kBlock, &error);
        // A block shorter than 65536 bytes ends the loop: 100000 bytes take reads of 65536 and
        // 34464. A length that is an exact multiple takes one more read that gives 0 bytes, and
        // then nothing is written.
        if (error || (n > 0 && !out.Write(block.get(), n, XFile::kCurrent))) {
            out.commit = false;
            (void)out.Finish();
            return false;
        }
        if (n < kBlock)
            break;
    }
    // The copy keeps the source's last-write time, as the folder listings of
    // the scanner compare it.
    struct stat st {};
    // The times are set after the last Write, since a later write would change the last-write time
    // again, and before Finish, so that a failure here can still drop the copy.
    bool timesKept = fstat(in.GetHandle(), &st) == 0;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (!timesKept || futimens(out.GetHandle(), times) != 0) {
        out.commit = false;
        (void)out.Finish();
        return false;
    }
    return out.Finish();
}

bool MoveFileReplacing(const XStr& source, const XStr& destination)
{
    if (source.IsEmpty() || destination.IsEmpty())
        return false;
    return rename(source.ToUtf8().c_str(), destination.ToUtf8().c_str()) == 0;
}

bool DeleteFileByPath(const XStr& path, bool noRetry)
{
    if (path.IsEmpty())
        return false;
    return unlink(path.ToUtf8().c_str()) == 0;
}

bool DeleteFolderTree(const XStr& folder, bool removeFolder, const char16_t* pattern)
{
    if (folder.GetLength() <= 2 || IsOnlySlashes(folder))
        return false;
    XStr bare = folder;
    // With a trailing '/' lstat would follow a symlink to its folder, and the check below would
    // let the walk enter it.
    StripTrailingBackslashes(bare);
    struct stat st {};
    if (lstat(bare.GetUtf8(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false; // missing, a file, or a symlink that must not be entered
    bool ok = true;
    XFindFiles find(XStr(pattern ? pattern : u"*.*"), bare);
    while (find.Next()) {
        if (find.findData.IsFolder()) {
            if (!DeleteFolderTree(find.entryPath, true, pattern))
                ok = false;
        } else if (!DeleteFileByPath(find.entryPath)) {
            ok = false;
        }
    }
    // rmdir takes only an empty folder. With a pattern such as *.tmp, entries that did not match
    // keep the folder in place, and ok stays true because the result of rmdir is not looked at.
    if (removeFolder && ok)
        rmdir(bare.GetUtf8());
    return ok;
}

bool IsMountPoint(const XStr& folder)
{
    return platform::IsMountPoint(folder.ToUtf8());
}

bool GetDiskFreeSpace(const XStr& path, uint64_t& freeBytes)
{
    struct statvfs info {};
    if (path.IsEmpty() || ::statvfs(path.ToUtf8().c_str(), &info) != 0)
        return false;
    // f_bfree counts units of f_frsize. The product needs 64 bits: 2000000 units of 4096 bytes are
    // already 8192000000.
    freeBytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

bool IsSkippedSystemFolder(const XStr& path)
{
    static const char16_t* const kSkipped[] = {u"@Recycle", u"#recycle", u"$RECYCLE.BIN", u"@tmp", u"@eaDir"};
    // GetFileName gives an empty text for /share/@tmp/, which matches no entry, so path must come
    // without a trailing '/'.
    XStr name = GetFileName(path);
    for (const char16_t* skipped : kSkipped) {
        if (EqualsNoCase(name.GetText(), skipped))
            return true;
    }
    return false;
}
