/*
 * Builds the paths of the data and instance folders and reads and writes the line-list files kept
 * there. Paths grow in steps from root to data folder, instance folder and file name, and an empty
 * result is handed on at each step, so callers need only test the final path. A bare file name is
 * resolved through CurrentCollection at the time of the call, so that must be set first.
 */
#include "server/supervisor/DataFolder.h"

#include "foundation/XFindFiles.h"
#include "foundation/XPath.h"
#include "foundation/XStrList.h"
#include "foundation/XSystemFolders.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

std::atomic<int32_t> CurrentCollection {0};

namespace {

std::mutex appDataLock;
XStr appDataFolder;

// The folder of instance n, or empty when the data folder has no name.
XStr InstanceFolder(int32_t n)
{
    XStr folder = GetDataFolder();
    if (folder.IsEmpty() || n == 0)
        return folder;
    return folder.JoinPath(XStr::FromInt64(n).GetText());
}

XStr FileOfInstance(int32_t n, const char16_t* name)
{
    XStr folder = InstanceFolder(n);
    if (folder.IsEmpty())
        return folder;
    return folder.JoinPath(name);
}

void AppendUtf16Le(std::string& bytes, std::u16string_view text)
{
    // The low byte goes first whatever the machine's own byte order: U+20AC becomes AC 20.
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
}

} // namespace

XStr GetAppDataRoot()
{
    XStr root = GetSystemFolderPath(CSIDL_APPDATA);
    if (root.IsEmpty())
        return root;
    root.Append(u"Tonewright");
    return root;
}

void SetTonewrightAppDataFolder(const XStr& root)
{
    std::lock_guard guard(appDataLock);
    appDataFolder = root;
}

XStr GetTonewrightAppDataFolder()
{
    std::lock_guard guard(appDataLock);
    return appDataFolder;
}

XStr GetDataFolder()
{
    // Computed anew instead of taken from appDataFolder, so it also works before
    // SetTonewrightAppDataFolder has run.
    XStr root = GetAppDataRoot();
    if (root.IsEmpty())
        return root;
    return root.JoinPath(u"Ferndex-r8");
}

XStr GetCollectionFolder(int32_t n)
{
    return InstanceFolder(n);
}

XStr GetCollectionFilePath(const char16_t* name)
{
    return FileOfInstance(CurrentCollection.load(), name);
}

bool OpenTextFileRetry(XTextReader& reader, const XStr& path)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Reset on each attempt, so a reused reader does not keep the encoding of an earlier file
        // when the open fails.
        reader.wide = false;
        if (reader.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
            reader.wide = reader.HasUnicodeBom();
            return true;
        }
        // Only a file that is there but cannot be opened yet is waited for.
        if (path.IsEmpty() || !PathExists(path))
            return false;
        // No pause follows the last attempt, so giving up costs four pauses, 200 ms in all.
        if (attempt < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool OpenDataFileForReading(XTextReader& reader, const char16_t* name)
{
    return OpenTextFileRetry(reader, GetCollectionFilePath(name));
}

void ReadLineListFile(const XStr& pathOrName, XStrList& list, bool absolute)
{
    list.Clear();
    XTextReader reader;
    bool open = absolute ? OpenTextFileRetry(reader, pathOrName) : OpenDataFileForReading(reader, pathOrName.GetText());
    if (!open)
        return;
    XStr line;
    while (reader.ReadTextLine(line)) {
        // An empty entry does not survive a round trip: "a", "", "b" is written as three lines and
        // read back as two entries.
        if (!line.IsEmpty())
            list.Add(line.GetText());
    }
}

XStrList LoadLineList(const char16_t* name)
{
    XStrList list;
    ReadLineListFile(XStr(name), list, false);
    return list;
}

bool WriteLineListFile(const XStr& pathOrName, const XStrList& list, bool absolute)
{
    XStr target = absolute ? pathOrName : GetCollectionFilePath(pathOrName.GetText());
    if (target.IsEmpty())
        return false;
    // The whole file is built in memory first. A list holding only "a" gives FF FE 61 00 0D 00 0A
    // 00, an empty list just the mark.
    std::string bytes("\xFF\xFE", 2);
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        AppendUtf16Le(bytes, list.At(i).View());
        AppendUtf16Le(bytes, u"\r\n");
    }
    XFileRewrite rewrite;
    bool begun = false;
    for (int attempt = 0; attempt < 5 && !begun; ++attempt)
        begun = rewrite.Begin(target);
    if (!begun)
        return false;
    // The size is checked before the cast, which would otherwise cut it to 32 bits and write only
    // part of the list.
    if (bytes.size() > UINT32_MAX || !rewrite.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kCurrent)) {
        // Must be cleared before Finish, so that the incomplete contents do not replace the old
        // file.
        rewrite.commit = false;
        (void)rewrite.Finish();
        return false;
    }
    return rewrite.Finish();
}

bool WriteTextLine(XFile& file, const XStr& text)
{
    std::string bytes;
    AppendUtf16Le(bytes, text.View());
    AppendUtf16Le(bytes, u"\r\n");
    return bytes.size() <= UINT32_MAX && file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kEnd);
}

void ListPretendDecodeFiles(XStrList& list)
{
    list.Clear();
    XStr folder = GetCollectionFilePath(u"PretendDecode");
    bool isFolder = false;
    if (folder.IsEmpty() || !PathExists(folder, &isFolder) || !isFolder)
        return;
    XFindFiles find(XStr(u"*.*"), folder);
    while (find.Next()) {
        if (!find.findData.IsFolder())
            list.Add(find.entryPath.GetText());
    }
}

void DeleteInstanceDatabases(int32_t n)
{
    static const char16_t* const kDatabases[] = {u"FerndexMainDBv8.bin", u"ArtStorev7.bin", u"TundoCacheDatav2.bin"};
    for (const char16_t* name : kDatabases) {
        // Built from n and not from CurrentCollection, so the supervisor can wipe an instance
        // without switching to it.
        XStr path = FileOfInstance(n, name);
        if (!path.IsEmpty())
            (void)DeleteFileByPath(path);
    }
}
