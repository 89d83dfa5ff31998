#include "scanner/ScanOptions.h"

#include "foundation/threads/XCriticalSection.h"
#include "server/common/SettingsStore.h"

namespace {

int32_t Option(const char16_t* key)
{
    // The low 32 bits, as a setting beyond the range wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(GetSettingInt(key)));
}

} // namespace

ScanOptions ReadScanOptions()
{
    ScanOptions options;
    options.TheHandling = Option(u"TheHandling");
    options.CombineArtist = Option(u"TundoCombineArtistINV") == 0;
    options.MultiDiscToAlbum = Option(u"TundoMultiDiscToAlbum");
    options.AutoAlbumArtist = Option(u"TundoAutoAlbumArtist") != 0;
    options.ArtistFromAlbumArtist = Option(u"ArtistFromAlbumArtistINV") == 0;
    options.UseAlbumFolderHashINV = Option(u"TundoUseAlbumFolderHashINV");
    options.MainArtworkSize = Option(u"MainArtworkSize");
    options.BrowseArtworkSize = Option(u"BrowseArtworkSize");
    XStr format;
    {
        XCriticalSectionLock lock(&SettingsLock());
        EnsureSettingsLoaded();
        format = CurrentSettings().Get(u"ArtworkFormat");
    }
    options.ArtworkFormat = EqualsNoCase(format.GetText(), u"webp") ? 21 : 3;
    return options;
}
