/*
 * Builds and tears down the state that one scanner process works on. The constructor reads the
 * settings first, since the debug log depends on them, then cleans the instance folder, loads the
 * field and name lists and opens the art store. Problems with the write lock or the art store are
 * logged and do not stop the start. The destructor works the other way round, beginning with the
 * thread that uses all of this.
 */
#include "scanner/LibraryContext.h"

#include "foundation/files/XPath.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/DatabaseOp.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/MainLoop.h"
#include "scanner/ScanDriver.h"
#include "scanner/TagReaderPool.h"
#include "server/common/DataFolder.h"
#include "server/common/MediaFolders.h"
#include "server/common/SettingsStore.h"

namespace {

// The collection number keeps the instances apart: collection 2 listens to
// "TundoEventClearLogsLibrary-2".
XStr ClearLogEventName()
{
    return XStr::Formatted(u"TundoEventClearLogsLibrary-%i", CurrentCollection.load());
}

// Removes what older versions of the scanner kept in the instance folder. A
// folder that is a symbolic link is never entered (DeleteFolderTree refuses
// it), and a file that is one loses only the link.
void DeleteOlderVersionFiles(const XStr& folder)
{
    static constexpr const char16_t* kFolders[] = {u"AlbumArt", u"AlbumArtv2", u"AlbumArtv3"};
    static constexpr const char16_t* kFiles[] = {
        u"FerndexMainDB.bin",      u"FerndexMainDBv2.bin",     u"FerndexMainDBv3",
        u"FerndexMainDBv4.bin",    u"AudioFilesIndB.bin",      u"AlbumArtIDXv4.bin",
        u"AlbumArtStorev4.bin",    u"AlbumArtUpStreamv4.bin",  u"MediaDatabaseFieldsv4.txt",
        u"ArtStorev5.bin",         u"MediaDatabaseFieldsv5.txt", u"FerndexMainDBv5.bin",
        u"FerndexMainDBv7a.bin",   u"FilenameHash.bin"};
    if (folder.IsEmpty())
        return;
    for (const char16_t* name : kFolders) {
        const XStr path = folder.JoinPath(name);
        // A failed deletion is ignored; what is left is tried again at the next start, because
        // each start runs this.
        if (PathExists(path))
            (void)DeleteFolderTree(path, true);
    }
    for (const char16_t* name : kFiles) {
        const XStr path = folder.JoinPath(name);
        if (PathExists(path))
            (void)DeleteFileByPath(path);
    }
}

void LogFreeSpace(const XStr& folder)
{
    uint64_t free = 0;
    if (GetDiskFreeSpace(folder, free))
        DebugPrint(u"Free space in profile folder: %s bytes.", XStr::FromUInt64(free));
    else
        DebugPrint(u"Could not determine free space in profile folder.");
}

} // namespace

void RefreshSettingsAndDebugLog(LibraryContext& context)
{
    // The settings come first, so that the log follows the value just read from the file.
    RefreshSettings();
    context.debugLog.Update(GetSettingInt(Setting::TundoDebug) != 0);
}

// Members are initialised in the order of their declaration, and services is declared first, so
// the others can be made from it. givenServices has been moved from by then and must not be used.
// A clock passed in is held by reference and has to outlive the context.
LibraryContext::LibraryContext(ScannerServices givenServices)
    : services(std::move(givenServices))
    , clock(services.clock ? *services.clock : SystemScannerClock())
    , shareCalls(services.userFileWaitLimit, services.shareOf)
    , audioExtensions(BuildAudioExtensionList(services.listDecoderExtensions))
    , debugLog(XStr(u"tundo-debug-lib.txt"), ClearLogEventName(),
               {u"Library debug log opened", u"Library debug log reopened", u"Library debug log closed"},
               LogStartupReport)
{
    tagReader.starter = &programStarter;
    warnings.ClearAll();
    RefreshSettingsAndDebugLog(*this);
    const XStr folder = GetCollectionFolder(CurrentCollection.load());
    LogFreeSpace(folder);
    if (!writeLock.IsAvailable())
        DebugPrint(u"The database write lock could not be made; writes run without it.");
    DeleteOlderVersionFiles(folder);
    // Must be found out before a database gets created, or the first run would go unnoticed. The
    // main loop clears the flag when it queues the rescan for it.
    firstRun = !PathExists(GetCollectionFilePath(kMediaDatabaseFileName));
    CreateMediaFoldersFile(GetCollectionFilePath(u"MediaFoldersWatch.txt"));
    LoadFieldList(*this);
    LoadUpStreamArtFields(*this);
    LoadRenameList(*this);
    LoadExclusionList(*this);
    const XStr artStorePath = GetCollectionFilePath(kArtStoreFileName);
    if (!artStore.OpenPath(artStorePath, XFile::kRead | XFile::kWrite, XFileDisposition::OpenAlways))
        DebugPrint(u"Could not open the art store %s", artStorePath);
    LogLibraryStatistics(*this);
    // Relies on the debug log having been opened above by RefreshSettingsAndDebugLog.
    if (GetDebugLogHandle() >= 0)
        tagReader.CreateDebugFile();
}

LibraryContext::~LibraryContext()
{
    // The scan thread uses the readers and the database, so it has to be joined before either goes
    // away. The write operation is abandoned last, while the connection and the art store still
    // exist.
    StopScanThread(*this);
    tagReaderPool.reset();
    AbandonDatabaseOp(*this);
}
