#include "server/common/MediaFolders.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XRegistry.h"
#include "foundation/files/XSystemFolders.h"
#include "foundation/files/XTextFile.h"
#include "server/common/DataFolder.h"

namespace {

// Whether a file below a Program Files folder exists; never when the folder
// kind has no place on this system.
bool ProgramFileExists(int folderKind, const char16_t* relativePath)
{
    const XStr folder = GetSystemFolderPath(folderKind);
    if (folder.IsEmpty())
        return false;
    return PathExists(folder.JoinPath(relativePath));
}

} // namespace

void CreateMediaFoldersFile(const XStr& path)
{
    if (PathExists(path))
        return;
    XFileRewrite rewrite;
    bool begun = false;
    for (int attempt = 0; attempt < 5 && !begun; ++attempt)
        begun = rewrite.Begin(path);
    if (!begun)
        return;
    static constexpr uint8_t kMark[] = {0xff, 0xfe};
    rewrite.commit = rewrite.Write(kMark, sizeof kMark, XFile::kCurrent);
    if (rewrite.commit)
        WriteDefaultMediaFolders(rewrite);
    // A file that cannot be written stays missing; the next instance start
    // tries again.
    (void)rewrite.Finish();
}

XStr ChooseShareMusicFolder(const XStr& shareRoot)
{
    static constexpr const char16_t* kMusicFolderNames[] = {u"Music", u"Musique", u"Musik",
                                                           u"m\u00fasica", u"musica", u"muzyka"};
    XStr chosen = shareRoot.JoinPath(kMusicFolderNames[0]);
    for (const char16_t* name : kMusicFolderNames) {
        const XStr candidate = shareRoot.JoinPath(name);
        bool isFolder = false;
        if (PathExists(candidate, &isFolder) && isFolder) {
            chosen = candidate;
            break;
        }
    }
    AddTrailingBackslash(chosen);
    return chosen;
}

void WriteDefaultMediaFolders(XFile& file)
{
    XStr folder;
    if (IsWindowsHomeServer()) {
        folder = ChooseShareMusicFolder(XStr(u"d:/Shares/"));
    } else if (IsWindowsServerEssentials()) {
        folder = GetMediaStreamingFolder();
        if (folder.IsEmpty())
            folder = ChooseShareMusicFolder(XStr(u"d:/ServerFolders/"));
        else
            AddTrailingBackslash(folder);
    } else {
        // A Linux machine that runs the server is the home's media server:
        // the user's music folder takes the place of the server's music share.
        folder = GetSystemFolderPath(CSIDL_MYMUSIC);
        if (folder.IsEmpty())
            return;
    }
    (void)WriteTextLine(file, folder);
}

bool IsWindowsHomeServer()
{
    return ProgramFileExists(kFolderProgramFiles, u"Windows Home Server/HomeServerConsole.exe");
}

bool IsWindowsServerEssentials()
{
    return ProgramFileExists(kFolderProgramFiles64, u"Windows Server/Bin/Dashboard.exe");
}

XStr GetMediaStreamingFolder()
{
    return ReadRegistryString(u"{28222b79-3ccc-4798-b5c7-1aaa2c74daf0}", XRegistryRoot::LocalMachine,
                              u"SOFTWARE\\Microsoft\\Windows Server\\Media Streaming\\Folders");
}
