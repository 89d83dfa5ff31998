/*
 * Turns the stored settings into one ScanOptions value, so that a scan keeps the same options even
 * if a setting changes while it runs.
 */
#include "scanner/ScanOptions.h"

#include "server/common/SettingsStore.h"

namespace {

// Keeps the low half of the 64-bit value: 4294967297 (2^32 + 1) gives 1.
int32_t Option(Setting setting)
{
    // The low 32 bits, as a setting beyond the range wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(GetSettingInt(setting)));
}

} // namespace

ScanOptions ReadScanOptions()
{
    ScanOptions options;
    options.TheHandling = Option(Setting::TheHandling);
    // The INV settings are stored inverted, so an absent key, read as 0, leaves the option on.
    options.CombineArtist = Option(Setting::TundoCombineArtistINV) == 0;
    options.MultiDiscToAlbum = Option(Setting::TundoMultiDiscToAlbum);
    options.AutoAlbumArtist = Option(Setting::TundoAutoAlbumArtist) != 0;
    options.ArtistFromAlbumArtist = Option(Setting::ArtistFromAlbumArtistINV) == 0;
    options.UseAlbumFolderHashINV = Option(Setting::TundoUseAlbumFolderHashINV);
    options.MainArtworkSize = Option(Setting::MainArtworkSize);
    options.BrowseArtworkSize = Option(Setting::BrowseArtworkSize);
    const XStr format = GetSettingText(Setting::ArtworkFormat);
    options.ArtworkFormat = EqualsNoCase(format.GetText(), u"webp") ? 21 : 3;
    return options;
}
