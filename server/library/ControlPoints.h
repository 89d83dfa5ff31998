#pragma once

#include "foundation/core/XStr.h"
#include "server/common/SettingsStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The control points (players and controllers) that send requests: how a
// request names one, which are let in, and the options each one gets.

// What the device hands over of a request to identify its control point.
struct ControlPointRequest {
    std::optional<std::string> userAgent;  // the "User-Agent" header's value, when sent
    std::optional<std::string> clientInfo; // the "X-AV-Client-Info" header's value, when sent
    std::string remoteAddress;             // the client's address as the HTTP kit prints it
};

// The longest control-point name kept, in characters.
inline constexpr size_t kMaxControlPointNameLength = 256;
// The most lines "KnownControlPoints.txt" keeps.
inline constexpr int64_t kMaxKnownControlPoints = 20;

// The name of a control point from a header's bytes: read as UTF-8 when
// valid, else as Windows-1252; control characters (TAB, CR and LF included)
// removed; cut to kMaxControlPointNameLength characters. The name is matched,
// listed and written in this form only, so a header cannot add lines or
// fields to the lists.
XStr CleanControlPointName(std::string_view headerValue);
// The address text used for the lists: an IPv4-mapped IPv6 address
// ("::ffff:192.168.1.20") as its dotted IPv4 form, any other text as given.
XStr ControlPointAddressText(std::string_view address);

// The options of one control point for one request.
struct ControlPointProfile {
    bool NoPrependTrackNum = false;
    bool NoTrackFrontArtist = false;
    bool NoTrackEndArtist = false;
    bool NoAlbumArtist = false;
    bool NoMultiDiscTrackTitle = false;
    bool NoAllTracksItems = false;
    bool NoAlbumPrependYear = false;
    bool SimpleArtist = false;
    uint32_t ForceAlbumArtSize = 0; // 0: no forced size
    uint32_t StreamMaxBits = 0;     // 0: no limit
    uint32_t StreamMaxChannels = 0;
    uint32_t StreamMaxRate = 0;
    bool SupportL24 = false;
    bool SimpleBrowse = false;
    bool NoBrowse = false;
    // "Stream-" and an upper-cased extension to the forced format ("WAVE",
    // "MP3", "DoP", "LPCM", "single"; empty: none).
    SettingsMap StreamFormats;
};

// Whether a change of settings alters what browsing shows: a setting that
// Browse answers read (kReadByBrowse in the settings table) changed, or a
// per-format stream setting.
bool HasBrowseSettingChanged(const SettingsMap& changed);
