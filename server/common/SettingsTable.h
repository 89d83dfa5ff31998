#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <span>
#include <string_view>

// Every setting of an instance's settings file, by name. The table in
// SettingsTable.cpp is the one place where a key is spelled: the options page,
// its callback, the settings store and every reader go through these names,
// so a setting added to the page is also one the callback accepts and the
// readers know.
enum class Setting : uint8_t {
    MainArtworkSize,
    BrowseArtworkSize,
    ArtworkFormat,
    TundoName,
    TundoContributeArtWithMain,
    TundoDynamicPlaylistCnt,
    TundoUPnPRPGactivedb,
    TundoUPnPRPGnonactivedb,
    TundoUPnPMp3BitRate,
    TundoHideAlbums,
    SortHandling,
    TundoGroupAtoZCount,
    TundoPrependTrackNumINV,
    TundoTrackWantFrontArtistINV,
    TundoTrackWantEndArtistINV,
    TundoAlbumArtistINV,
    TundoMultiDiscTrackTitle,
    TundoAllTracksINV,
    TundoNoUpStreamArt,
    TundoPreloadUserImages,
    MenuIconsBackGround,
    TundoSupportAlbumArtResizeINV,
    TundoRadioTimeUN,
    TundoRadioOpmlUrl,
    TundoRadioPartnerId,
    TundoRadioDirectoryHost,
    TundoUPnPRPGEnable,
    TundoUPnPRPGAlbumGain,
    TundoUPnPRPG24Bit,
    TundoUPnPMax16Bit,
    TundoUPnPMax48KHz,
    TundoUPnPMax2Chan,
    TundoL24,
    TundoDebug,
    WebConfigAllowRemote,
    TundoScanNewINV,
    TundoForcedRescanPeriodMinutes,
    TheHandling,
    TundoCombineArtistINV,
    TundoMultiDiscToAlbum,
    TundoAutoAlbumArtist,
    ArtistFromAlbumArtistINV,
    TundoUseAlbumFolderHashINV,
    TPE2OptionOverride,
};
inline constexpr size_t kSettingCount = static_cast<size_t>(Setting::TPE2OptionOverride) + 1;

// What a value holds. Readers stay lenient (a stored value that is no number
// reads as 0), so settings files written by earlier versions read as before;
// only values posted to the site are checked.
enum class SettingType : uint8_t {
    Text,    // any text, stored as posted
    Integer, // a decimal integer within the setting's range
    Decimal, // a decimal number with an optional fraction, within the range
    Flag,    // "1" or "0"; an inverted flag holds the opposite of its option
    Colour,  // a 0x00BBGGRR colour number in decimal
};

// When the settings store fills in a default at load.
enum class SettingFill : uint8_t {
    Never,
    WhenEmpty,      // the value is absent or empty
    WhenReadsAsZero // the value reads as the integer 0 (absent, empty, "0", no digits)
};

// Who reads a setting, as bits.
enum SettingReader : uint32_t {
    kReadByNobody = 0,
    kReadByScanner = 1u << 0,   // the scanner program
    kReadByBrowse = 1u << 1,    // the Browse and Search answers the server child builds and caches
    kReadByStreams = 1u << 2,   // the server child's streams
    kReadByServer = 1u << 3,    // the server child otherwise: device name, album art, user images, logs
    kReadByWebConfig = 1u << 4, // the web-configuration child
};

// What a changed value asks of the supervisor when the site stores it.
enum class SettingChange : uint8_t {
    Nothing,        // the readers pick the new value up themselves
    Rescan,         // the library is built from it: a full rescan
    RestartScanner, // the scanner reads it once at its start
    RestartServer,  // the device announces it: a restart of the server child
};

// Which page of the site writes a setting.
enum class SettingWriter : uint8_t {
    None,            // no page; kept as found in the file
    OptionsCallback, // the options page's controls through its callback
    DebugPage,       // the troubleshooting page's logging switch
};

struct SettingInfo {
    Setting id;
    const char16_t* key; // as stored in the settings file
    SettingType type;
    // Integer and Decimal: the values a post may store.
    int64_t minimum = 0;
    int64_t maximum = 0;
    SettingFill fill = SettingFill::Never;
    // The value filled in; null with a fill: the instance's default server name.
    const char16_t* fillValue = nullptr;
    uint32_t readers = kReadByNobody;
    SettingChange change = SettingChange::Nothing;
    SettingWriter writer = SettingWriter::None;
    // A Flag whose option is the opposite of its stored value.
    bool inverted = false;
    // Stored in instance 0's file for the whole site, whichever instance posts it.
    bool siteWide = false;
    // What the options page calls it: the row label, with the row's note after
    // a line feed. Refusals name the setting by the part before the line feed.
    const char16_t* label = u"";
};

// The entry of a setting.
const SettingInfo& InfoOf(Setting setting);
// The key of a setting as stored in the settings file.
const char16_t* SettingKey(Setting setting);
// Every entry, in the order of Setting.
std::span<const SettingInfo> AllSettings();
// The entry whose key equals key exactly (case-sensitive); null when none.
const SettingInfo* FindSetting(std::u16string_view key);
// The label of a setting up to its first line feed.
XStr SettingTitle(const SettingInfo& info);

// The per-format stream settings: this prefix and the extension with a to z
// upper-cased.
inline constexpr std::u16string_view kStreamSettingPrefix = u"Stream-";
// Whether key begins with kStreamSettingPrefix exactly.
bool IsStreamSettingKey(std::u16string_view key);

// The numbers a posted value may be: Integer or Decimal, from minimum to
// maximum.
struct NumberRange {
    SettingType type = SettingType::Integer;
    int64_t minimum = 0;
    int64_t maximum = 0;
};
// The range of an Integer or Decimal setting.
NumberRange RangeOf(const SettingInfo& info);

// The value a posted text stores for a number: an integer in its canonical
// decimal form, a decimal number without the blanks around it, or the empty
// text for an empty post (a setting then reads as on a fresh instance).
// False when the text is no number of the type (blanks, an optional sign,
// digits and, for Decimal, one optional fraction; at most 18 digits before
// the point), or lies outside the range.
[[nodiscard]] bool ReadPostedNumber(const NumberRange& range, const XStr& posted, XStr& stored);
// What a refused post is told: what the value was for (title), what was
// posted and what it takes.
XStr DescribeNumberRange(const XStr& title, const NumberRange& range, const XStr& posted);
