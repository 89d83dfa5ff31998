#include "server/library/clsDBInterface.h"

#include "foundation/files/XPath.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/image/XImage.h"
#include "resources/BuiltInResources.h"
#include "server/common/DataFolder.h"
#include "server/common/InstanceFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"

#include <algorithm>
#include <ctime>

BrowseLock BrowseMutex;
std::atomic<clsDBInterface*> TheDBInterface{nullptr};

namespace {

XStr ClearLogEventName()
{
    return XStr::Formatted(u"TundoEventClearLogsUPnP-%i", CurrentCollection.load());
}

XStr LocalDateText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return XStr::Formatted(u"%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// "%u <what> folders specified:" and one indented line per folder, or "No
// <what> folders specified".
void ReportFolderList(const char16_t* fileName, const char16_t* what)
{
    const XStrList folders = LoadLineList(fileName);
    if (folders.GetCount() == 0) {
        DebugPrint(u"No %s folders specified", what);
        return;
    }
    DebugPrint(u"%u %s folders specified:", static_cast<uint32_t>(folders.GetCount()), what);
    for (int64_t i = 0; i < folders.GetCount(); ++i)
        DebugPrint(u"  %s", folders.At(i));
}

} // namespace

int32_t AtoZGroupCountFor(int64_t setting)
{
    // Computed before the clamp so that a huge setting cannot wrap around.
    const int64_t count = setting < INT64_MAX ? setting + 1 : setting;
    return static_cast<int32_t>(std::clamp<int64_t>(count, 1, 26));
}

clsDBInterface::clsDBInterface(LibraryServices services)
    : DebugLog(XStr(u"tundo-debug-tundo.txt"), ClearLogEventName(),
               {u"UPnP debug log opened", u"UPnP debug log reopened", u"UPnP debug log closed"},
               [this] { WriteStartupReport(); })
    , Services(std::move(services))
{
    // 1. The empty record every bad index answers with, and the 256 buckets.
    EmptyContainer.ParentIndex = -1;
    for (auto& bucket : ContainerBuckets)
        bucket = std::make_unique<STContainerCacheInt>();
    // 2.
    AtoZGroupCount = AtoZGroupCountFor(GetSettingInt(Setting::TundoGroupAtoZCount));
    // 3. The write lock shared with the scanner is made with the member; one
    // that cannot be made is made again at its next use.
    if (!DBWriteLock.IsAvailable())
        DebugPrint(u"The database write lock could not be made; it is tried again when play counts are written.");
    // 4. The debug log, sort tables and job pool are members.
    // 5. The instance folder (mode 0700), with every missing parent.
    const XStr folder = GetCollectionFolder(CurrentCollection.load());
    if (folder.IsEmpty() || !CreateFolderTree(folder))
        DebugPrint(u"Could not create the data folder %s", folder);
    // 6. The art store is read, never written, here (the scanner appends to
    // it); the Art rows are read on a connection of their own.
    ArtStore.Open(GetCollectionFilePath(kArtStoreFileName));
    ArtRows.SetDatabasePath(GetCollectionFilePath(kMediaDatabaseFileName));
    ListPretendDecodeFiles(PretendDecodeFiles);
    LoadUserImages();
    // 7.
    ReadLineListFile(XStr(u"BlockedControlPoints.txt"), BlockedControlPoints, false);
    ReadLineListFile(XStr(u"AllowedControlPoints.txt"), AllowedControlPoints, false);
    // 8.
    UpdateDebugLog();
    // 9. The root is the first container of the process.
    RootContainer = static_cast<int32_t>(
        ContainerAddToCache({.parent = -1, .path = u"0\\"}));
    // 10.
    ReadLineListFile(XStr(u"KnownControlPoints.txt"), KnownControlPoints, false);
    // 11.
    LoadDefinedAudioTypes();
    if (Services.loadBrowseDefinitions)
        Services.loadBrowseDefinitions(*this);
    LoadControlPointOverrides();
    if (Services.listDecoderExtensions)
        Services.listDecoderExtensions(DecoderExtensions);
    {
        std::lock_guard lock(BrowseMutex);
        BrowseMutex.SetGuardedConnection(&MainDB);
    }
    // 12. Published only now that every member is ready.
    TheDBInterface.store(this);
}

clsDBInterface::~clsDBInterface()
{
    // A running play-count job finishes; queued ones are deleted unrun, and
    // the pool takes no new ones from the stream threads.
    JobPool.StopAll();
    TheDBInterface.store(nullptr);
    {
        std::lock_guard lock(BrowseMutex);
        // Short ids and rows written outside a request (station rows) would
        // otherwise be lost with the open transaction.
        FlushContainerIds();
        UpdateIdStatement.reset();
        for (auto& statement : ListedTrackStatements)
            statement.reset();
        MainDB.Close();
        if (BrowseMutex.GetGuardedConnection() == &MainDB)
            BrowseMutex.SetGuardedConnection(nullptr);
    }
}

void clsDBInterface::UpdateDebugLog()
{
    DebugLog.Update(GetSettingInt(Setting::TundoDebug) != 0);
}

void clsDBInterface::WriteStartupReport()
{
    DebugPrint(u"Date: %s", LocalDateText());
    LogStartupReport();
    ReportFolderList(u"MediaFoldersWatch.txt", u"media");
    ReportFolderList(u"PlaylistFoldersWatch.txt", u"playlist");
}

void clsDBInterface::LoadUserImages()
{
    const XStr background = GetSettingText(Setting::MenuIconsBackGround);
    MenuIconsBackground = background.IsEmpty() ? 0 : static_cast<int32_t>(ParseInt64(background));
    const bool preload = GetSettingInt(Setting::TundoPreloadUserImages) != 0;

    auto images = std::make_shared<clManualBrowseArt>();
    images->Load(GetFolder(GetProgramFilePath()).JoinPath(u"TundoImages"),
                 static_cast<uint32_t>(MenuIconsBackground), preload);
    auto upstream = std::make_shared<clManualBrowseArt>();
    upstream->Load(GetCollectionFolder(CurrentCollection.load()).JoinPath(u"TundoUserUpstreamImages"),
                   clManualBrowseArt::kNoRecolour, preload);
    // Replaced whole: an art request that holds the old list keeps it.
    UserImages.store(std::move(images));
    UserUpstreamImages.store(std::move(upstream));
}

void clsDBInterface::MakeServerIcons(std::array<XBuffer, 4>& icons) const
{
    const std::span<const uint8_t> logo = BuiltInLogoPng();
    MakeServerIconsFrom(logo.data(), logo.size(), static_cast<uint32_t>(MenuIconsBackground), icons);
}

void MakeServerIconsFrom(const uint8_t* logo, size_t length, uint32_t backgroundColour,
                         std::array<XBuffer, 4>& icons)
{
    for (XBuffer& icon : icons)
        icon = XBuffer();
    XBuffer source;
    if (!logo || length == 0 || !source.Assign(logo, length))
        return;
    RecolourImageBackground(source, backgroundColour, XImage::TypeBmp);
    struct Icon {
        int32_t size;
        int32_t type;
        int32_t quality;
    };
    static constexpr Icon kIcons[4] = {
        {48, XImage::TypeJpeg, 90}, {120, XImage::TypeJpeg, 90}, {48, XImage::TypePng, 80}, {120, XImage::TypePng, 80}};
    for (size_t i = 0; i < icons.size(); ++i) {
        if (!icons[i].Assign(source.GetData(), source.GetSize()))
            continue;
        // An icon that cannot be made is left empty rather than sent as a
        // picture of the wrong size or type.
        if (!ResizeImageBuffer(icons[i], kIcons[i].size, kIcons[i].type, kIcons[i].quality))
            icons[i] = XBuffer();
    }
}
