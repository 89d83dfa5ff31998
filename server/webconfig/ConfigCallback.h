#pragma once

#include "server/webconfig/PageFramework.h"

class SettingsMap;

// "/config-callback": the receiving end of the options page's controls. Each
// posted field is stored in the instance's settings file (only the keys the
// page offers), the "Index file types" boxes keep "MediaExcludeExts.txt" in
// step, and the supervisor is asked to rescan ('S'), restart the scanner
// ('u') and restart the server child ('r') as the change needs, for an
// enabled instance. A file that cannot be saved answers 500 "Could not save
// <file>: <reason>" and nothing is posted. "WebConfigAllowRemote" opens the
// whole site, so it is taken only from a browser on this computer (else 403)
// and stored in instance 0's settings.
class clsConfigCallback : public clsRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;
};

// Stores a posted value under key when the options page offers the key: the
// 20 keys stored as posted, the 19 flags as "1" or "0" (inverted for an
// inverted key), and the colour "MenuIconsBackGround" ("#RRGGBB" back to the
// decimal 0x00BBGGRR). False, and the map unchanged, for any other key.
bool ApplyWhitelistedSetting(SettingsMap& settings, const XStr& key, const XStr& value);
