/*
 * Prepares the data folder and the folders of the instances. MigrateDataFolder copies the user's
 * files from the older data folder, and WriteDefaultConfigFiles then fills the gaps in one
 * instance folder and converts its older settings forms. The order matters: the migration does
 * nothing once the data folder exists, and WriteDefaultConfigFiles creates that folder when it is
 * missing. The migration copies the older settings forms unchanged, so converting them is left to
 * the second step. Failed copies and template writes are passed over, so one bad file does not
 * hold up the others.
 */
#include "server/common/DefaultFiles.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "platform/HostName.h"
#include "server/common/DataFolder.h"
#include "server/common/InstancesFile.h"
#include "server/common/LineListFile.h"
#include "server/common/MediaFolders.h"
#include "server/common/SettingsStore.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// The files of an instance folder that the migration copies, in this order.
constexpr const char16_t* kMigratedFiles[] = {
    u"TundoUPnPCollections.bin",
    u"TundoUPnPForceSingle.txt",
    u"TundoUPnPForceToLPCM.txt",
    u"TundoUPnPForceToMP3.txt",
    u"TundoUPnPForceToWave.txt",
    u"TundoUPnPForceDoP.txt",
    u"KnownControlPoints.txt",
    u"BlockedControlPoints.txt",
    u"AllowedControlPoints.txt",
    u"MediaExcludeExts.txt",
    u"MediaFoldersWatch.txt",
    u"PlaylistFoldersWatch.txt",
    u"TundoConfig.bin",
    u"TundoConfigV2.bin",
    u"UpStreamArtFor.txt",
    u"MediaDatabaseFieldsv7a.txt",
    u"TundoUPnPDefinedBrowseTreev7.txt",
    u"TundoUPnPExclusions.txt",
    u"TundoUPnPUserRenameList.txt",
};

// The older per-format lists and the stream form each one stands for; a later
// list wins for an extension that two of them name.
struct FormatList {
    const char16_t* fileName;
    const char16_t* streamForm;
};
constexpr FormatList kFormatLists[] = {
    {u"TundoUPnPForceSingle.txt", u"single"}, {u"TundoUPnPForceToLPCM.txt", u"LPCM"},
    {u"TundoUPnPForceToMP3.txt", u"MP3"},     {u"TundoUPnPForceToWave.txt", u"Wave"},
    {u"TundoUPnPForceDoP.txt", u"DoP"},
};

constexpr const char16_t* kExclusionsTemplate[] = {
    u"#  Specify exclusions, based on tag values. Exclusions work on inclusion, or exclusion principles.",
    u"#",
    u"#    For example to exclude the genres pop & techno and the artist Velorine type:",
    u"#      genre:=pop",
    u"#      genre:=techno",
    u"#      artist:=velorine",
    u"#",
    u"#To exclude every track and only include tracks which match the genre 'rock' type:",
    u"#      [excludeall]",
    u"#      genre:=rock",
    u"#",
    u"#  Note once this file is edited, save it, restart Tundo and trigger a 'Refresh All' rescan.",
    u"#  Additional matches items include [24bit] [32bit] [>44khz] [>48khz], type one per line.",
};

constexpr const char16_t* kRenameTemplate[] = {
    u"#  Specify tag or display mappings in this form:",
    u"#",
    u"#    To rename a shown text, such as 'Artist / Album' type onto a new line: display:=Artist / "
    u"Album:=Renamed Artist Text",
    u"#",
    u"#    To map a tag value such as the genre 'pop/rock' to 'pop': genre:=Pop/Rock:=Pop",
    u"#",
    u"#  Note adding a display change requires Tundo to be restarted, adding a tag mapping requires a "
    u"'Refresh All' rescan.",
};

// Each block starts with a line beginning with "=", followed by bracketed options and, for some of
// them, lines with "*" or an extension. An empty line separates two blocks, so a new block needs
// one before it.
constexpr const char16_t* kControlPointOverrides[] = {
    u"=Windows-Media-Player/12",
    u"[SimpleBrowse]",
    u"",
    u"=PLAYSTATION 3",
    u"[ForceToWAVE]",
    u"*",
    u"",
    u"=TundoControl",
    u"[NoTundoPrependTrackNum]",
    u"[NoTundoTrackWantFrontArtist]",
    u"[NoTundoTrackWantEndArtist]",
    u"[NoTundoAlbumArtist]",
    u"[NoTundoMultiDiscTrackTitle]",
    u"",
    u"={no-identification}",
    u"[NoTundoPrependTrackNum]",
    u"[NoTundoTrackWantFrontArtist]",
    u"[NoTundoTrackWantEndArtist]",
    u"[NoTundoAlbumArtist]",
    u"",
    u"=Xbox",
    u"[ForceToLPCM]",
    u"*",
    u"[NoForce]",
    u".mp3",
    u"",
    u"=ChorusDS",
    u"[NoTundoPrependTrackNum]",
    u"",
    u"=BDP-8",
    u"[ForceToLPCM]",
    u"*",
    u"",
    u"=WebOS",
    u"[NoBrowse]",
    u"",
    u"=Linn Kazoo",
    u"[ForceToWave]",
    u".mpc",
};

// A template as UTF-16LE text with the mark FF FE and CR LF between lines,
// none after the last.
template <size_t N>
std::string TemplateBytes(const char16_t* const (&lines)[N])
{
    std::string bytes = "\xff\xfe";
    for (size_t i = 0; i < N; ++i) {
        std::u16string_view line = lines[i];
        // Writing the separator before every line but the first leaves none at the end: 13 lines
        // get 12 separators. The length 4 is needed because the literal contains zero bytes;
        // without it the append would stop after the first character.
        if (i > 0)
            bytes.append("\r\0\n\0", 4);
        AppendUtf16LE(bytes, line);
    }
    return bytes;
}

template <size_t N>
void WriteTemplateWhenEmpty(const XStr& path, const char16_t* const (&lines)[N])
{
    // A file with content is left alone, so the user's edits survive each start; a file the user
    // has emptied gets the template again.
    if (GetFileSizeOfPath(path) != 0)
        return;
    const std::string bytes = TemplateBytes(lines);
    // A template that cannot be written is tried again at the next start.
    (void)WriteWholeFile(path, bytes.data(), bytes.size());
}

// The older settings forms of one instance folder, as one map: the UTF-16LE
// tag block "TundoConfig.bin", then the per-format lists.
SettingsMap ReadOlderSettings(const XStr& folder)
{
    SettingsMap map;
    XBuffer content;
    // A missing, unreadable or empty block adds nothing, and the lists below are still read.
    // Without any older form the map stays empty, which is a valid result for a new instance.
    if (ReadWholeFile(folder.JoinPath(u"TundoConfig.bin"), content) && content.dataLength > 0) {
        XTagList items;
        ParseTagList(items, content.GetData(), static_cast<int64_t>(content.dataLength));
        for (int64_t i = 0; i < items.GetCount(); ++i)
            map.Set(items.At(i)->name, items.At(i)->value);
    }
    // The lists come after the tag block, so where both set the same key the list's stream form
    // stands. An extension named in both the first and the fourth list ends up as "Wave".
    for (const FormatList& list : kFormatLists) {
        XStrList extensions;
        ReadLineListFile(folder.JoinPath(list.fileName), extensions, true);
        for (int64_t i = 0; i < extensions.GetCount(); ++i)
            map.Set(MakeStreamSettingKey(extensions.At(i)), XStr(list.streamForm));
    }
    return map;
}

} // namespace

void MigrateDataFolder()
{
    const XStr dataFolder = GetDataFolder();
    // The existing folder is the mark that no migration is needed. Anything that creates the data
    // folder before this call therefore switches the migration off.
    if (dataFolder.IsEmpty() || PathExists(dataFolder))
        return;
    if (!CreateFolderTree(dataFolder))
        return;
    const XStr older = FindOlderDataFolder();
    if (older.IsEmpty())
        return;
    // Instance 0 goes first: its files include "TundoUPnPCollections.bin", and the list of
    // instances is loaded only after that copy.
    CopyDataFiles(older, dataFolder);
    XBuffer records;
    LoadCollections(records);
    for (int64_t i = 0; i < GetCollectionCount(records); ++i) {
        const int32_t id = GetCollectionRecord(records, i).id;
        // Instance 0 has its files in the data folder itself, and they were copied above.
        if (id == 0)
            continue;
        // Both trees name the sub-folder by the plain decimal id, so id 3 is copied from "3" in
        // the older folder to "3" in the new one. A listed instance without an older sub-folder
        // gets no folder here.
        const XStr number = XStr::Formatted(u"%d", id);
        const XStr source = older.JoinPath(number.GetText());
        if (!PathExists(source))
            continue;
        const XStr target = dataFolder.JoinPath(number.GetText());
        if (CreateFolderTree(target))
            CopyDataFiles(source, target);
    }
}

XStr FindOlderDataFolder()
{
    const XStr root = GetAppDataRoot();
    if (root.IsEmpty())
        return XStr();
    const XStr older = root.JoinPath(u"Ferndex");
    return PathExists(older) ? older : XStr();
}

bool CopyDataFiles(const XStr& sourceFolder, const XStr& targetFolder)
{
    // Each file is copied on its own, so one that is missing or cannot be copied does not stop the
    // rest. The return value tells only about the image sub-folder, not about these copies.
    for (const char16_t* name : kMigratedFiles)
        (void)CopyFileByPath(sourceFolder.JoinPath(name), targetFolder.JoinPath(name));
    return CopyFolderFiles(sourceFolder, targetFolder, u"TundoUserUpstreamImages");
}

bool CopyFolderFiles(const XStr& sourceFolder, const XStr& targetFolder, const char16_t* subFolder)
{
    const XStr source = sourceFolder.JoinPath(subFolder);
    bool isFolder = false;
    if (!PathExists(source, &isFolder) || !isFolder)
        return false;
    const XStr target = targetFolder.JoinPath(subFolder);
    // The result speaks of the source, so it is true even when the target cannot be made and
    // nothing is copied.
    if (!CreateFolderTree(target))
        return true;
    XFindFiles find(u"*.*", source);
    while (find.Next()) {
        // Only the files directly in the folder are copied; nested folders are skipped and not
        // descended into.
        if (find.findData.IsFolder())
            continue;
        (void)CopyFileByPath(find.entryPath, target.JoinPath(find.findData.cFileName.GetText()));
    }
    return true;
}

void WriteDefaultConfigFiles(int32_t n, DefaultBrowseTreeSource defaultBrowseTree)
{
    if (n < 0 || n > kMaxCollectionId)
        return;
    const XStr folder = GetCollectionFolder(n);
    if (folder.IsEmpty())
        return;
    if (!PathExists(folder))
        (void)CreateFolderTree(folder);

    CreateMediaFoldersFile(folder.JoinPath(u"MediaFoldersWatch.txt"));
    WriteTemplateWhenEmpty(folder.JoinPath(u"TundoUPnPExclusions.txt"), kExclusionsTemplate);
    WriteTemplateWhenEmpty(folder.JoinPath(u"TundoUPnPUserRenameList.txt"), kRenameTemplate);

    const XStr browseTree = folder.JoinPath(u"TundoUPnPDefinedBrowseTreev7.txt");
    // A null source leaves the file as it is. Otherwise the source is asked for its lines only
    // when the file has no content, so a tree the user has edited is kept.
    if (defaultBrowseTree && GetFileSizeOfPath(browseTree) == 0) {
        XStrList lines;
        defaultBrowseTree(lines);
        (void)WriteLineListFile(browseTree, lines, true);
    }

    // The older settings forms of this instance become "TundoConfigV2.bin"
    // once; they are deleted only after that file exists, so a failed save
    // loses nothing and is tried again at the next start.
    const XStr settings = folder.JoinPath(u"TundoConfigV2.bin");
    // When the newer file already exists, the older forms are not read but still deleted below.
    // Its settings therefore win over leftovers, and a deletion that failed earlier is tried
    // again. A new instance gets a file from an empty map, so the conversion does not run again
    // for it.
    if (!PathExists(settings)) {
        const SettingsMap older = ReadOlderSettings(folder);
        if (!SaveSettingsFileAt(settings, older))
            return;
    }
    (void)DeleteFileByPath(folder.JoinPath(u"TundoConfig.bin"));
    for (const FormatList& list : kFormatLists)
        (void)DeleteFileByPath(folder.JoinPath(list.fileName));
}

XStr DefaultServerName(int32_t n, const XStr& computerName)
{
    // With n = 2 and the computer name "attic" the result is "Tundo UPnP: attic #2"; with a name
    // of 15 characters it is "Tundo UPnP #2". Instance 0 carries no number.
    XStr name(u"Tundo UPnP");
    // The name had room for 15 characters with its terminator: a longer one
    // did not fit and was left out.
    if (computerName.GetLength() >= 1 && computerName.GetLength() <= 14) {
        name.Append(u": ");
        name.Append(computerName.View());
    }
    if (n > 0)
        name.Append(XStr::Formatted(u" #%d", n).View());
    return name;
}

XStr DefaultServerName(int32_t n)
{
    return DefaultServerName(n, XStr(platform::HostName().c_str(), true));
}

void DefaultControlPointOverrides(XStrList& lines)
{
    // The empty lines are added as well, since they separate the blocks.
    for (const char16_t* line : kControlPointOverrides)
        lines.Add(line, 0);
}
