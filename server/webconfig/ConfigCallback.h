#pragma once

#include "server/webconfig/PageFramework.h"

class SettingsMap;

// "/config-callback": the receiving end of the options page's controls. Each
// posted field is stored in the instance's settings file (only the settings
// the table gives to this callback), the "Index file types" boxes keep
// "MediaExcludeExts.txt" in step, and the supervisor is asked to rescan ('S'),
// restart the scanner ('u') and restart the server child ('r') as the
// table's SettingChange of a changed setting says, for an enabled instance.
// A number (a setting of type Integer or Decimal, or a stream-format index)
// that is no number of its range refuses the whole post: 400 with one line
// per refused field, which the options page shows in its problem box, and
// nothing is stored or posted. A file that cannot be saved answers 500
// "Could not save <file>: <reason>" and nothing is posted. A site-wide
// setting (WebConfigAllowRemote opens the whole site) is taken only from a
// browser on this computer (else 403) and stored in instance 0's settings.
class clsConfigCallback : public clsRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;
};

// Stores a posted value under key when the callback stores the setting: a
// text as posted, a number as ReadPostedNumber reads it, a flag as "1" or
// "0" (inverted for an inverted flag), and a colour "#RRGGBB" as the decimal
// 0x00BBGGRR. False, and the map unchanged, for any other key and for a
// number out of its range.
bool ApplyWhitelistedSetting(SettingsMap& settings, const XStr& key, const XStr& value);
