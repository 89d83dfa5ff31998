/*
 * Writes the latest status message to the instance's status file and finds the program's version
 * text. The version passes through three layers: ReadVersionText reads the file, GetVersionText
 * falls back to the build date, and GetVersionTextCached keeps the first result.
 */
#include "server/common/StatusFile.h"

#include "foundation/files/XFile.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"

#include <cstring>
#include <string_view>

void WriteStatusFile(const XStr& message)
{
    DebugPrint(u"%s", message);
    XStr text(message);
    const char* bytes = text.GetAnsi();
    // A failed write keeps the previous message; nobody is told.
    (void)WriteWholeFile(GetStatusFilePath(), bytes, std::strlen(bytes));
}

XStr GetStatusFilePath()
{
    return GetCollectionFilePath(u"TundoStatus.bin");
}

XStr GetStatusFilePathOf(int32_t n)
{
    XStr folder = GetCollectionFolder(n);
    // An empty folder is passed on as an empty path; joining it would yield a bare file name.
    if (folder.IsEmpty())
        return folder;
    return folder.JoinPath(u"TundoStatus.bin");
}

XStr ReadVersionText(const XStr& programFilePath)
{
    const std::u16string_view program = programFilePath.View();
    const size_t slash = program.rfind(u'/');
    // Keeps the slash; a program path without one gives an empty folder and so a relative path.
    XStr path(program.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1));
    path.Append(u"Versions/Tundo-UPnP.txt");
    XFile file;
    XStr line;
    if (file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
        const bool wide = file.HasUnicodeBom();
        if (!file.ReadLine(line, wide, false))
            line = u"";
    }
    return line;
}

XStr ReadVersionText()
{
    return ReadVersionText(GetProgramFilePath());
}

XStr GetVersionText(const XStr& programFilePath)
{
    XStr line = ReadVersionText(programFilePath);
    if (!line.IsEmpty())
        return line;
    XStr built(u"Built on ");
    built.Append(XStr(__DATE__, false).View());
    return built;
}

XStr GetVersionText()
{
    return GetVersionText(GetProgramFilePath());
}

XStr GetVersionTextCached()
{
    // Initialized on the first call, so a version file changed later shows only after a restart.
    static const XStr version = GetVersionText();
    return XStr(version.View());
}
